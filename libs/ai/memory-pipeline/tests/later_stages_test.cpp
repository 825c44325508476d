// The promoter, splitter and gardener over a real memory folder and ledger,
// against the scripted model server through the real provider: triggers,
// what each request carries, what is committed, the summaries the fold's
// counts produce, and the default stage list.

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_fixture.hpp"
#include "memory_pipeline/gardener.hpp"
#include "memory_pipeline/observer.hpp"
#include "memory_pipeline/prompts.hpp"
#include "memory_pipeline/promoter.hpp"
#include "memory_pipeline/reflector.hpp"
#include "memory_pipeline/runner.hpp"
#include "memory_pipeline/splitter.hpp"
#include "memory_pipeline/wiki_ops.hpp"

namespace memory_pipeline {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
namespace pl = memory_domain::dag::payload;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::models::EntityKind;
using memory_domain::models::ObservationKind;
using memory_domain::models::ReflectionStatus;
using memory_domain::models::Speaker;
using memory_domain::models::WikiOp;
using memory_domain::models::WikiOpType;
using memory_domain::state::MemoryState;
using testing_support::model_server::RecordedRequest;

// Reports text that does not parse as a failed expectation and hands back an empty value, so the
// test runs on and a later check may fail as well.
json::Value later_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Keeps the order of the object, so tests that compare the result with a fixed list pin the order
// in which a request writes its fields, not just which fields it has.
std::vector<std::string> later_keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.push_back(m.key());
  return out;
}

// Wraps the ops in the same {"ops": [...]} shape as the literal answers in the tests. Each op goes
// through the domain's own JSON writer, so a test can compare what was committed with the very ops
// it put in.
std::string ops_answer(const std::vector<WikiOp>& ops) {
  json::Array list;
  for (const WikiOp& op : ops) list.push_back(json::write_value(op));
  json::Object out;
  out.insert_or_assign("ops", std::move(list));
  return json::to_text(out);
}

// Sets no slug: the fold derives it from kind and title, so the tests address "Ann Lee" as
// people/ann-lee. A qualifier lets two people of the same name exist side by side, which is how
// the gardener tests get duplicates.
WikiOp entity_op(std::string name, std::optional<std::string> qualifier = std::nullopt,
                 EntityKind kind = EntityKind::kPerson) {
  WikiOp op;
  op.op = WikiOpType::kCreateEntity;
  op.kind = kind;
  op.title = std::move(name);
  op.qualifier = std::move(qualifier);
  return op;
}
// Without a section the claim stands on the page unsectioned. The slug must name a page that
// exists when the op is applied, otherwise the fold rejects the op.
WikiOp claim_op(std::string slug, std::string text, std::optional<std::string> section = std::nullopt,
                std::vector<std::string> reflections = {}) {
  WikiOp op;
  op.op = WikiOpType::kAddClaim;
  op.page_slug = std::move(slug);
  op.text = std::move(text);
  op.section = std::move(section);
  op.reflection_ids = std::move(reflections);
  return op;
}
WikiOp defer_op(std::string mention, std::vector<std::string> candidates) {
  WikiOp op;
  op.op = WikiOpType::kDeferMention;
  // Copied, not moved, because the next line still reads it.
  op.mention = mention;
  op.text = "a claim about " + mention;
  op.candidates = std::move(candidates);
  return op;
}

// The claim ids a rendered page shows, in order.
std::vector<std::string> claim_ids_in(std::string_view page) {
  std::vector<std::string> out;
  for (std::size_t at = page.find("(clm_"); at != std::string_view::npos; at = page.find("(clm_", at + 1)) {
    // Skips the opening bracket and stops before the closing one: with "(clm_7)" found at 10 the
    // bracket closes at 16, and substr(11, 5) gives "clm_7".
    const std::size_t end = page.find(')', at);
    out.emplace_back(page.substr(at + 1, end - at - 1));
  }
  return out;
}

// Ranks with BM25 and keeps every query it was asked.
class QueryRecorder final : public memory_retrieval::base::Retriever {
 public:
  memory_retrieval::base::RetrievalResult retrieve(std::string_view query, const MemoryState& state,
                                                   std::size_t top_k) const override {
    queries.emplace_back(query);
    return inner_.retrieve(query, state, top_k);
  }
  // Mutable because the retriever interface declares retrieve() const, yet the call has to leave a
  // trace.
  mutable std::vector<std::string> queries;

 private:
  memory_retrieval::bm25::Bm25Retriever inner_;
};

// The defaults describe a reflection that passes the promotion policy (the user's own words,
// confidence 0.9, promote set), so a test spells out only what should differ. The constructor is
// not explicit, which allows the brace lists in the tests, and its defaults allow a vector of 200
// plain seeds.
struct ReflectionSeed {
  ReflectionSeed(Speaker s = Speaker::kUser, double c = 0.9, bool p = true, std::string t = {})
      : speaker(s), confidence(c), promote(p), text(std::move(t)) {}
  Speaker speaker;
  double confidence;
  bool promote;
  std::string text;
};

// Gives each test a real memory folder, a scripted model server and the three later stages. A test
// seeds the memory by committing nodes straight to the ledger, queues the model's answers, runs a
// stage with a fresh context, then looks at three places: the recorded requests, the stored nodes
// and the events in the sink.
class LaterStages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started once per test and kept across reopen() and fresh(), so queued answers and recorded
    // requests carry over from one memory to the next.
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    reopen();
  }

  // Opens the current folder and builds a provider for the server, with a context window if one is
  // given. Contexts and ids taken from the earlier memory should not be used afterwards.
  void reopen(std::optional<std::uint64_t> window = std::nullopt) {
    // The old memory goes first, so the same folder is never held open twice by this fixture.
    memory_.reset();
    auto opened = testing::OpenMemory::open(dir_.path() / folder_);
    ASSERT_TRUE(opened) << opened.error();
    memory_.emplace(std::move(*opened));
    provider_ = testing::server_provider(server_->base_url(), window);
    ASSERT_TRUE(provider_);
  }

  // The same settings as the "default" mode of the crash child: the entity wiki switched on and
  // the page "me" pinned.
  static MemoryConfig entity_config() {
    MemoryConfig c = testing::test_config();
    c.wiki.entities = true;
    c.retrieval.pinned_pages = {"me"};
    return c;
  }

  // Built anew for each run from the current memory, provider and sink, so it has to be called
  // after reopen(). Events of successive runs gather in the one shared sink.
  stage::StageContext context(MemoryConfig config = testing::test_config()) const {
    return stage::StageContext(std::move(config), std::nullopt, *memory_->state, memory_->ledger, provider_, sink_);
  }

  // Runs the function inside the state's read and returns its result by value. Callers copy out
  // ids, counts or text and keep no pointer into the state once the read is over.
  template <class F>
  auto state(F&& f) const {
    return memory_->state->read(std::forward<F>(f));
  }

  // Seeds the wiki through a Garden node with no reviewed pairs or mentions, without running a
  // stage. Such nodes also turn up in nodes_of<pl::Garden>(), which is why the gardener tests look
  // at the last one.
  void garden(std::vector<WikiOp> ops) {
    auto c = memory_->ledger->commit(pl::Garden{std::move(ops), {}, {}});
    ASSERT_TRUE(c) << c.error().message();
    // The commit succeeds even when the fold rejects single ops, so the count of failed ops is
    // checked too; a seed that was partly refused would make the later expectations meaningless.
    ASSERT_EQ(c->value.find("failed")->as_u64().value(), 0u) << json::to_text(c->value);
  }

  // One message, one observation per seed and one pending reflection per
  // seed citing it; the reflections' ids in order.
  std::vector<std::string> reflections(const std::vector<ReflectionSeed>& seeds) {
    // A new conversation on each call, so a test may seed several times; the ids are read back
    // from the end of the state's lists.
    auto conv = memory_->ledger->commit(pl::ConversationStarted{"Tea", "live", std::nullopt, std::nullopt});
    EXPECT_TRUE(conv);
    const std::string conv_id = state([](const MemoryState& s) { return s.conversations.back().id; });
    EXPECT_TRUE(memory_->ledger->commit(pl::Message{conv_id, Speaker::kUser, "hello", std::nullopt, true}));
    const std::string message = state([](const MemoryState& s) { return s.messages.back().id; });
    std::vector<pl::ObservationDraft> drafts;
    for (std::size_t i = 0; i < seeds.size(); ++i)
      drafts.push_back(pl::ObservationDraft{"observed " + std::to_string(i), ObservationKind::kFact, seeds[i].speaker,
                                            0.5, {message}});
    EXPECT_TRUE(memory_->ledger->commit(pl::Observations{{message}, std::move(drafts)}));
    // Taken before the reflections are committed, so that the ids returned at the end leave out
    // those of earlier calls.
    const std::size_t before = state([](const MemoryState& s) { return s.reflections.size(); });
    const std::vector<std::string> observations = state([&](const MemoryState& s) {
      std::vector<std::string> ids;
      // The new observations are the last ones in the list, in the order of the drafts: with 33 in
      // the state and 30 seeds the loop starts at 3. This pairs observation i with seed i.
      for (std::size_t i = s.observations.size() - seeds.size(); i < s.observations.size(); ++i)
        ids.push_back(s.observations[i].id);
      return ids;
    });
    std::vector<pl::ReflectionDraft> refs;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      pl::ReflectionDraft d;
      d.text = seeds[i].text.empty() ? "reflection number " + std::to_string(i) : seeds[i].text;
      d.kind = ObservationKind::kFact;
      // One observation per reflection, so the speaker given in the seed is the only support the
      // promoter's policy finds for it.
      d.observation_ids = {observations[i]};
      d.confidence = seeds[i].confidence;
      d.promote = seeds[i].promote;
      // Comes back in the policy's decision when promote is false, as "reflector: said so".
      d.reason = "said so";
      refs.push_back(std::move(d));
    }
    EXPECT_TRUE(memory_->ledger->commit(pl::Reflections{observations, std::move(refs), {}}));
    return state([&](const MemoryState& s) {
      std::vector<std::string> ids;
      for (std::size_t i = before; i < s.reflections.size(); ++i) ids.push_back(s.reflections[i].id);
      return ids;
    });
  }

  // Queues answers that are worked out when the request arrives, from the input the stage sent.
  // That is needed where an answer must name ids the test does not know beforehand, such as the
  // claim ids of a page. Each queued answer holds its own copy of the function.
  void answer_with(std::function<std::string(const json::Value&)> fn, int count = 1) {
    for (int i = 0; i < count; ++i)
      server_->enqueue_chat([fn](const RecordedRequest& r) {
        return answers::text_reply(fn(testing::stage_input(json::parse(r.body).value())));
      });
  }
  void answer_text(std::string text) { server_->enqueue_chat(answers::text_reply(text)); }

  // The chat requests since the test began, oldest first, over all runs and memories; requests to
  // other paths are left out. Counts in the tests are therefore running totals.
  std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server_->requests())
      if (r.path.find("chat/completions") != std::string::npos) out.push_back(later_parse(r.body));
    return out;
  }

  // Reads the nodes back from the store, not from the folded state, so a test sees what was really
  // written, including ops the fold rejected. Payloads of other kinds are passed over and the
  // matches come in the order the store loads them.
  template <class P>
  std::vector<P> nodes_of() const {
    std::vector<P> out;
    auto nodes = memory_->store->load_nodes();
    EXPECT_TRUE(nodes);
    for (const auto& n : *nodes)
      if (const P* p = std::get_if<P>(&n.payload)) out.push_back(*p);
    return out;
  }
  // Compared before and after a run to show that it wrote nothing. A failed load counts as 0.
  std::size_t node_count() const {
    auto nodes = memory_->store->load_nodes();
    return nodes ? nodes->size() : 0;
  }
  std::vector<std::string> pending() const {
    return state([](const MemoryState& s) {
      std::vector<std::string> ids;
      for (const auto* r : s.pending_reflections_in(std::nullopt)) ids.push_back(r->id);
      return ids;
    });
  }

  // Opens a fresh memory in a new folder.
  void fresh() {
    // "mem" becomes "memx", then "memxx", so no call finds a folder used earlier in the test. The
    // server, the sink and the temporary directory stay.
    folder_ += "x";
    reopen();
  }

  // Declared first and so destroyed last: the memory and the server are gone before the directory
  // that holds the folders.
  testing_support::TempDir dir_;
  std::string folder_ = "mem";
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  // Optional so that reopen() can close one memory before it opens the next.
  std::optional<testing::OpenMemory> memory_;
  memory_llm::LlmProviderHandle provider_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  // Shows at most four relevant pages, the same number the default stage list uses.
  promoter::Promoter promoter_{std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 4};
  splitter::Splitter splitter_;
  gardener::Gardener gardener_;
};

// ---- the promoter ---------------------------------------------------------------

TEST_F(LaterStages, PromoterWithNothingEligibleCommitsEveryDecisionWithoutACall) {
  // No pending reflection at all: an empty node.
  auto out = promoter_.run(context());
  // Even with no reflections the run commits a node, with an empty list of decisions, and counts
  // as having run.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (stage::StageOutcome{"promoter", true, "nothing eligible (0 rejected by policy)"}));
  ASSERT_EQ(nodes_of<pl::Promotion>().size(), 1u);
  EXPECT_TRUE(nodes_of<pl::Promotion>()[0].decisions.empty());

  // One seed for each ground of refusal: the reflector did not want it promoted, its confidence is
  // too low, or only the assistant said it.
  const auto ids = reflections({{Speaker::kUser, 0.9, false}, {Speaker::kUser, 0.3}, {Speaker::kAssistant, 0.9}});
  EXPECT_TRUE(state([&](const MemoryState& s) { return promoter_.should_run(s, testing::test_config(), false); }));
  // Drops the first run's events, so the three status events counted below belong to the second
  // run.
  sink_->clear();
  out = promoter_.run(context());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "nothing eligible (3 rejected by policy)");
  // Neither run asked the model: no answer was queued, and the policy alone settled the three
  // reflections.
  EXPECT_TRUE(bodies().empty());
  const auto node = nodes_of<pl::Promotion>().back();
  EXPECT_EQ(node.decisions,
            (std::vector<pl::PolicyDecision>{{ids[0], false, "reflector: said so"},
                                             {ids[1], false, "confidence 0.30 below threshold"},
                                             {ids[2], false, "only supported by the assistant's own statements"}}));
  EXPECT_TRUE(node.ops.empty());
  // A refusal is a decision too: the rejected reflections leave the pending list, so they are not
  // considered again.
  EXPECT_TRUE(pending().empty());
  // Forcing a pass does not help when nothing is pending.
  EXPECT_FALSE(state([&](const MemoryState& s) { return promoter_.should_run(s, testing::test_config(), true); }));
  // The fold's status events went out after the commit.
  const auto kinds = sink_->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "reflection.status"), 3);
}

TEST_F(LaterStages, PromoterDecidesAFewOrManyReflectionsAlike) {
  // A run with a few lookups scans the state for ids, one with many indexes
  // them: both decide by the cited observation's speaker and show the passing.
  const Speaker speakers[] = {Speaker::kUser, Speaker::kAssistant, Speaker::kTool};
  // Both rounds use the same memory. The first leaves nothing pending, so the second node must
  // hold exactly the 30 new reflections.
  for (std::size_t count : {3u, 30u}) {
    SCOPED_TRACE(std::to_string(count) + " reflections");
    std::vector<ReflectionSeed> seeds;
    // The speakers take turns, so a third of the reflections rests on the assistant alone.
    for (std::size_t i = 0; i < count; ++i) seeds.emplace_back(speakers[i % 3]);
    const auto ids = reflections(seeds);
    answer_text(R"({"ops":[]})");
    auto out = promoter_.run(context());
    ASSERT_TRUE(out) << out.error().message();
    const auto node = nodes_of<pl::Promotion>().back();
    ASSERT_EQ(node.decisions.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(node.decisions[i].id, ids[i]);
      // Remainder 1 is the assistant. Statements from the user and from tools pass.
      EXPECT_EQ(node.decisions[i].promote, i % 3 != 1) << i;
    }
    const json::Value input = testing::stage_input(bodies().back());
    // Only the passing ones are sent: 3 - 1 = 2 in the first round, 30 - 10 = 20 in the second.
    EXPECT_EQ(input.find("reflections")->array().size(), count - count / 3);
    EXPECT_TRUE(pending().empty());
  }
}

TEST_F(LaterStages, PromoterShowsThePassingReflectionsAndCommitsTheOpsUnchanged) {
  // An entity page exists, but the settings leave the entity wiki off. The plain prompt and the
  // payload without mentions expected below show that the settings decide, not the content of the
  // wiki.
  garden({entity_op("Tea Shop", std::nullopt, EntityKind::kOrg)});
  const auto ids = reflections({{Speaker::kUser, 0.9, true, "likes green tea"},
                                {Speaker::kTool, 0.2},
                                {Speaker::kTool, 0.8, true, "buys tea weekly"}});
  // The first op creates the page the next two write to, so their order matters. The last one
  // names a page that does not exist and is there to be rejected by the fold.
  std::vector<WikiOp> ops = {
      [&] {
        WikiOp op;
        op.op = WikiOpType::kCreatePage;
        op.page_slug = "topics/tea";
        op.title = "Tea";
        op.reflection_ids = {ids[0]};
        return op;
      }(),
      claim_op("topics/tea", "likes green tea", std::nullopt, {ids[0]}),
      claim_op("topics/tea", "buys tea weekly", std::nullopt, {ids[2]}),
      claim_op("topics/missing", "goes nowhere", std::nullopt, {ids[2]}),
  };
  answer_text(ops_answer(ops));
  // Clears the sink so that the first event checked below is the run's own model call and the
  // counts cover this run alone.
  sink_->clear();
  const auto recorder = std::make_shared<QueryRecorder>();
  const promoter::Promoter promoter(recorder, 4);
  auto out = promoter.run(context());
  ASSERT_TRUE(out) << out.error().message();
  // Four ops went in: the page and its two claims are applied, the claim for topics/missing is
  // rejected. The blocked one is the tool reflection with confidence 0.20.
  EXPECT_EQ(out->summary, "2 reflections -> 3 ops applied, 1 rejected; 1 blocked by policy");
  // Only the passing texts, in decision order, one space apart.
  EXPECT_EQ(recorder->queries, std::vector<std::string>{"likes green tea buys tea weekly"});

  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(testing::contents_of(b[0], "system"), std::vector<std::string>{std::string(*prompts::load("promoter"))});
  EXPECT_EQ(b[0].find("response_format")->find("json_schema")->find("name")->string(), "wiki_ops");
  // The schema offers only the kinds of op the plain promoter may use. The flag is false here and
  // true for the entity wiki.
  EXPECT_EQ(*b[0].find("response_format")->find("json_schema")->find("schema"),
            wiki_ops::op_schema(wiki_ops::promoter_kinds(), false));
  const json::Value input = testing::stage_input(b[0]);
  EXPECT_EQ(later_keys(input.object()), (std::vector<std::string>{"reflections", "wiki_index", "relevant_pages"}));
  const json::Array& shown = input.find("reflections")->array();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].find("id")->string(), ids[0]);
  // The refused reflection in the middle is left out of the request, though the node still records
  // the decision about it.
  EXPECT_EQ(shown[1].find("id")->string(), ids[2]);
  EXPECT_EQ(later_keys(shown[0].object()), (std::vector<std::string>{"id", "text", "kind", "confidence"}));

  const auto node = nodes_of<pl::Promotion>().back();
  ASSERT_EQ(node.decisions.size(), 3u);
  EXPECT_EQ(node.decisions[1], (pl::PolicyDecision{ids[1], false, "confidence 0.20 below threshold"}));
  // The node keeps the model's ops as they came, including the one that is rejected. Whether an op
  // takes effect is settled by the fold, not by the stage.
  EXPECT_EQ(node.ops, ops);
  EXPECT_TRUE(pending().empty());
  // Commit first, then the fold's events, among them each op's outcome.
  const auto kinds = sink_->kinds();
  EXPECT_EQ(kinds.front(), "llm.call");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "wiki.op_applied"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "wiki.op_rejected"), 1);
}

TEST_F(LaterStages, PromoterOnAnEntityWikiUsesTheEntityPromptAndPayload) {
  // Gives the name in the first reflection a page to match. The second reflection has the default
  // text, "reflection number 1", which names nobody, so just one mention is expected.
  garden({entity_op("Ann Lee")});
  const auto ids = reflections({{Speaker::kUser, 0.9, true, "Ann Lee drinks oolong"}, {Speaker::kUser, 0.9}});
  answer_text(R"({"ops":[]})");
  auto out = promoter_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  // With nothing refused by the policy, the summary ends without the part about blocked
  // reflections.
  EXPECT_EQ(out->summary, "2 reflections -> 0 ops applied, 0 rejected");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(testing::contents_of(b[0], "system"),
            std::vector<std::string>{std::string(*prompts::load("promoter_entities"))});
  EXPECT_EQ(*b[0].find("response_format")->find("json_schema")->find("schema"),
            wiki_ops::op_schema(wiki_ops::promoter_entity_kinds(), true));
  const json::Value input = testing::stage_input(b[0]);
  EXPECT_EQ(later_keys(input.object()),
            (std::vector<std::string>{"reflections", "mentions", "me_exists", "wiki_index", "relevant_pages"}));
  // The name is matched in lower case. One candidate page makes it unambiguous, and the full name
  // was used, so first_name_only is false.
  EXPECT_EQ(json::to_text(*input.find("mentions")),
            R"([{"mention":"ann lee","candidates":["people/ann-lee"],"ambiguous":false,"first_name_only":false}])");
  // The query is the passing texts joined with single spaces.
  EXPECT_EQ(input.find("relevant_pages")->array().front().string(),
            state([](const MemoryState& s) { return *s.wiki.render_page("people/ann-lee"); }));
  // Nothing the model changed: both rejected by the fold, none left pending.
  EXPECT_TRUE(pending().empty());
  (void)ids;
}

TEST_F(LaterStages, PromoterAnswerThatDoesNotReadCommitsNothing) {
  reflections({{Speaker::kUser, 0.9}});
  const std::size_t before = node_count();
  // Both replies are valid JSON of the wrong shape: an object without "ops", and a bare string.
  for (const std::string reply : {R"({"operations":[]})", R"("ops")"}) {
    SCOPED_TRACE(reply);
    answer_text(reply);
    auto out = promoter_.run(context());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), PipelineError::Kind::kInvalid);
    EXPECT_TRUE(out.error().message().starts_with("promoter returned invalid output: ")) << out.error().message();
    // The policy's decisions are not committed on their own when the answer cannot be read. The
    // reflection stays pending, which also lets the next round of the loop meet the same one.
    EXPECT_EQ(node_count(), before);
    EXPECT_EQ(pending().size(), 1u);
  }
  // For an answer that is not an object at all, the message names the structure that was expected.
  answer_text("\"x\"");
  auto out = promoter_.run(context());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("struct PromoterOutput"), std::string::npos) << out.error().message();
}

TEST_F(LaterStages, PromoterWorksOffALargeBacklogUnderASmallWindow) {
  // A window of 4000 tokens leaves a budget of 3000 for a request, as worked out below, so 200
  // reflections cannot go out at once.
  reopen(4000);
  std::vector<ReflectionSeed> seeds(200);
  seeds[0].text = std::string(30000, 'w');  // alone larger than the budget: cut, still decided
  for (std::size_t i = 1; i < seeds.size(); ++i) {
    seeds[i].text = "the user keeps a small note number " + std::to_string(i) + " about tea and kayaks";
    if (i % 10 == 0) seeds[i].promote = false;  // decided by policy between passing ones
  }
  const auto ids = reflections(seeds);
  answer_text(R"({"ops":[]})");
  // With the one above, 41 answers are queued, more than the 40 runs the loop allows, so a run
  // does not go without an answer.
  answer_with([](const json::Value&) { return std::string(R"({"ops":[]})"); }, 40);
  int runs = 0;
  // The cap ends the test if a run stops making progress; the check after the loop then fails on
  // what is still pending.
  while (!pending().empty() && runs < 40) {
    auto out = promoter_.run(context());
    ASSERT_TRUE(out) << out.error().message();
    ++runs;
  }
  EXPECT_TRUE(pending().empty());
  EXPECT_GT(runs, 2);

  const auto nodes = nodes_of<pl::Promotion>();
  const auto b = bodies();
  // One request per node, so node n and body n belong to the same run and can be compared by
  // index.
  ASSERT_EQ(nodes.size(), b.size());
  std::vector<std::string> decided;
  // A quarter of the window is kept back: 4000 - 1000 = 3000 tokens for system prompt, user
  // message and schema together.
  const std::uint64_t budget = 4000 - 4000 / 4;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const json::Value input = testing::stage_input(b[n]);
    // Each request fits the budget (the cut first one too), and shows the
    // passing reflections of its node's decisions.
    const std::uint64_t chars =
        testing::contents_of(b[n], "system")[0].size() + testing::contents_of(b[n], "user")[0].size() +
        json::to_text(*b[n].find("response_format")->find("json_schema")->find("schema")).size();
    EXPECT_LE(stage::tokens_of(chars), budget) << n;
    std::vector<std::string> shown;
    for (const auto& r : input.find("reflections")->array()) shown.push_back(r.find("id")->string());
    std::vector<std::string> passing;
    for (const auto& d : nodes[n].decisions) {
      decided.push_back(d.id);
      if (d.promote) passing.push_back(d.id);
    }
    // Equality in both directions: no passing reflection is decided without having been shown, and
    // none is shown whose decision is left for a later run.
    EXPECT_EQ(shown, passing) << n;
    // A node ends just before a passing reflection, or with the list.
  }
  // Strung together, the decisions of the nodes give the seeded list again. This includes the 19
  // refused by policy (numbers 10, 20 and so on up to 190), which must not be lost or repeated
  // where one run ends and the next begins.
  EXPECT_EQ(decided, ids);  // each once, in order
  const auto first = testing::stage_input(b[0]).find("reflections")->array()[0].find("text")->string();
  EXPECT_LT(first.size(), seeds[0].text.size());
  EXPECT_GE(first.size(), 1000u);  // a cut keeps at least 1000 characters
}

// ---- the splitter ---------------------------------------------------------------

class SplitterRuns : public LaterStages {
 protected:
  // An entity page of `claims` distinct claims of about 100 characters.
  void big_page(const std::string& name, int claims, std::optional<std::string> section_every = std::nullopt) {
    // Built with the domain's own kebab function, so the claims address the page that the first op
    // of the same node creates.
    const std::string slug = "people/" + memory_domain::wiki::entity::kebab(name);
    std::vector<WikiOp> ops = {entity_op(name)};
    for (int i = 0; i < claims; ++i) {
      std::optional<std::string> section;
      // Even claims go to one section and odd ones to the other: "Area " gives "Area 0" and "Area
      // 1", each with half of the claims. Without a prefix the page has no sections and the
      // splitter must ask the model.
      if (section_every) section = *section_every + std::to_string(i % 2);
      ops.push_back(claim_op(slug, name + " remembers a long and detailed fact, number " + std::to_string(i) +
                                       ", about rivers, lakes, kayaks and mountain tea",
                             section));
    }
    garden(std::move(ops));
  }
  // Three thirds of the page's claims, and one id of no claim of the page.
  static std::string thirds(const json::Value& input) {
    // The ids are known only from the page in the request, so the plan is made when the request
    // arrives.
    const std::vector<std::string> ids = claim_ids_in(input.find("page")->string());
    json::Array lists[3];
    // Divides the claims in page order: of 50 claims, 0 to 16 go to the first part, 17 to 33 to
    // the second and 34 to 49 to the third. A page without claims never reaches the division.
    for (std::size_t i = 0; i < ids.size(); ++i) lists[i * 3 / ids.size()].emplace_back(ids[i]);
    // A stray id, as a model might invent. The stage is expected to leave it out of the committed
    // plan while keeping the rest of the part.
    lists[0].emplace_back("clm_not_on_this_page");
    json::Array parts;
    for (int p = 0; p < 3; ++p) {
      json::Object part;
      part.insert_or_assign("name", "Part " + std::to_string(p + 1));
      part.insert_or_assign("summary", "facts of part " + std::to_string(p + 1));
      part.insert_or_assign("sensitive", false);
      part.insert_or_assign("claim_ids", std::move(lists[p]));
      parts.push_back(std::move(part));
    }
    json::Object out;
    out.insert_or_assign("parts", std::move(parts));
    return json::to_text(out);
  }
};

// The pages are created out of order of size, so the order of the splits can come only from
// comparing sizes. A run takes three pages at most: those with 65, 60 and 55 claims first, then
// those with 50 and 45.
TEST_F(SplitterRuns, FiveOversizedPagesOverTwoRunsLargestFirst) {
  big_page("Ann Lee", 45);
  big_page("Bob Stone", 65);
  big_page("Cara Dune", 50);
  big_page("Dan Frost", 60);
  big_page("Eve Moss", 55);
  // With the entity wiki off the splitter does not run, even when forced and with five oversized
  // pages.
  EXPECT_FALSE(state([&](const MemoryState& s) { return splitter_.should_run(s, testing::test_config(), true); }));
  ASSERT_TRUE(state([&](const MemoryState& s) { return splitter_.should_run(s, entity_config(), false); }));
  // Enough answers for both runs; the third run must not need one.
  answer_with(&SplitterRuns::thirds, 5);

  auto out = splitter_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      out->summary,
      "people/bob-stone -> 3 parts (model); people/dan-frost -> 3 parts (model); people/eve-moss -> 3 parts (model)");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].find("response_format")->find("json_schema")->find("name")->string(), "wiki_split");
  EXPECT_EQ(*b[0].find("response_format")->find("json_schema")->find("schema"), splitter::schema());
  EXPECT_EQ(testing::contents_of(b[0], "system"), std::vector<std::string>{std::string(*prompts::load("splitter"))});
  EXPECT_EQ(later_keys(testing::stage_input(b[0]).object()),
            (std::vector<std::string>{"page", "existing_parts", "limit_chars"}));
  EXPECT_EQ(b[0].find("tools"), nullptr);

  const auto splits = nodes_of<pl::Split>();
  ASSERT_EQ(splits.size(), 3u);
  for (const auto& s : splits) {
    EXPECT_EQ(s.by, "model");
    ASSERT_EQ(s.parts.size(), 3u);
    // The other two lists had no stray id, so checking the first part is enough.
    for (const auto& id : s.parts[0].claim_ids) EXPECT_NE(id, "clm_not_on_this_page");
  }
  // Each page's events went out before the next page's call.
  std::vector<std::string> order;
  for (const auto& kind : sink_->kinds())
    if (kind == "llm.call" || kind == "wiki.page_split") order.push_back(kind);
  EXPECT_EQ(order, (std::vector<std::string>{"llm.call", "wiki.page_split", "llm.call", "wiki.page_split", "llm.call",
                                             "wiki.page_split"}));

  out = splitter_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "people/cara-dune -> 3 parts (model); people/ann-lee -> 3 parts (model)");
  // Five splits later no page is over the limit, so forcing finds no work, and the new part pages
  // are not split again.
  EXPECT_FALSE(state([&](const MemoryState& s) { return splitter_.should_run(s, entity_config(), true); }));
  // Nothing left: ran, with an empty summary.
  out = splitter_.run(context(entity_config()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (stage::StageOutcome{"splitter", true, ""}));
  // Three requests from the first run and two from the second; the third run asked nothing.
  EXPECT_EQ(bodies().size(), 5u);
}

// Covers the two ways a plan comes about. A page with usable sections is split along them, without
// a request. A page without sections goes to the model, and a plan that leaves no usable part is
// still committed, so that the refusal is on record.
TEST_F(SplitterRuns, SectionsSplitWithoutAModelAndARefusedPlanIsCommitted) {
  big_page("Ann Lee", 50, "Area ");
  big_page("Bob Stone", 45);
  // Every part of this plan names only claims of another page.
  answer_with([](const json::Value&) {
    return std::string(R"({"parts":[{"name":"A","summary":"s","sensitive":false,"claim_ids":["clm_x"]},)"
                       R"({"name":"B","summary":"t","sensitive":true,"claim_ids":[]}]})");
  });
  auto out = splitter_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  // Ann Lee comes first with 50 claims against 45. For the refused plan the summary counts the
  // parts that came of it, 0, not the two the model proposed.
  EXPECT_EQ(out->summary, "people/ann-lee -> 2 parts (sections); people/bob-stone -> 0 parts (model)");
  EXPECT_EQ(bodies().size(), 1u);
  const auto splits = nodes_of<pl::Split>();
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].by, "sections");
  EXPECT_EQ(splits[1].by, "model");
  // The unknown id has been taken out, which leaves the part empty, yet the part itself stays in
  // the node with its name and flags.
  EXPECT_TRUE(splits[1].parts[0].claim_ids.empty());
  EXPECT_TRUE(splits[1].parts[1].sensitive);
  const auto kinds = sink_->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "wiki.split_failed"), 1);
  // The refused page waits until it has grown by a quarter.
  EXPECT_FALSE(state([&](const MemoryState& s) { return splitter_.should_run(s, entity_config(), true); }));
}

TEST_F(SplitterRuns, AnUnreadableAnswerEndsTheRunKeepingEarlierPages) {
  // The larger page, so it is split first, with the good answer; the unreadable one then falls to
  // Bob Stone.
  big_page("Ann Lee", 60);
  big_page("Bob Stone", 50);
  answer_with(&SplitterRuns::thirds);
  // A part without a name makes the whole answer unreadable.
  answer_text(R"({"parts":[{"summary":"no name"}]})");
  auto out = splitter_.run(context(entity_config()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), PipelineError::Kind::kInvalid);
  EXPECT_TRUE(out.error().message().starts_with("splitter returned invalid output: ")) << out.error().message();
  // Each page is committed before the next is asked about, so the error does not undo the first
  // split.
  ASSERT_EQ(nodes_of<pl::Split>().size(), 1u);
  EXPECT_EQ(nodes_of<pl::Split>()[0].slug, "people/ann-lee");
  // The second run comes back to Bob Stone, whose page was left as it was, and gets a list where
  // an object is expected.
  answer_text("[]");
  out = splitter_.run(context(entity_config()));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("struct SplitterOutput"), std::string::npos) << out.error().message();
}

// ---- the gardener ---------------------------------------------------------------

class GardenerRuns : public LaterStages {
 protected:
  // `pairs` pairs of same-named people and `mentions` deferred mentions.
  void seed(int pairs, int mentions) {
    // Ten names, so `pairs` must not go beyond 10.
    static const char* kNames[] = {"Ann Lee",   "Bob Stone", "Cara Dune", "Dan Frost", "Eve Moss",
                                   "Finn Hale", "Gus Reed",  "Hal Vance", "Ida Crane", "Jon Wolfe"};
    std::vector<WikiOp> ops;
    for (int i = 0; i < pairs; ++i) {
      // Same name, different qualifier: two pages that together make one duplicate candidate.
      // Names differ between pairs, so `pairs` is also the number of candidates.
      ops.push_back(entity_op(kNames[i], "north"));
      ops.push_back(entity_op(kNames[i], "south"));
    }
    // The page that the deferred mentions point to. It has no namesake and so adds no candidate.
    ops.push_back(entity_op("Zed Quill"));
    for (int i = 0; i < mentions; ++i) ops.push_back(defer_op("someone " + std::to_string(i), {"people/zed-quill"}));
    garden(std::move(ops));
  }
  // What the gardener still has to review: candidate pairs plus mentions not yet marked. A
  // reviewed pair drops out of the candidate list, while a reviewed mention stays in its list with
  // a flag, hence the two ways of counting.
  std::size_t waiting() const {
    return state([](const MemoryState& s) {
      std::size_t n = s.wiki.duplicate_candidates().size();
      for (const auto& m : s.wiki.unresolved) n += m.reviewed ? 0 : 1;
      return n;
    });
  }
};

TEST_F(GardenerRuns, Trigger) {
  // An ordinary pass needs four items waiting, pairs and mentions added together: 2 + 1 is too
  // few, 2 + 2 is enough. A forced pass runs with fewer, but not with none, and the entity wiki
  // must be on in either case.
  const struct {
    std::string_view name;
    int pairs, mentions;
    bool entities, force, runs;
  } cases[] = {
      {"entity wiki off", 9, 0, false, true, false},
      {"three waiting, ordinary pass", 2, 1, true, false, false},
      {"three waiting, flush", 2, 1, true, true, true},
      {"four waiting", 2, 2, true, false, true},
      {"nothing waiting, flush", 0, 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new memory per case, since the seeds of one case would otherwise count towards the next.
    fresh();
    seed(c.pairs, c.mentions);
    MemoryConfig config = c.entities ? entity_config() : testing::test_config();
    EXPECT_EQ(state([&](const MemoryState& s) { return gardener_.should_run(s, config, c.force); }), c.runs);
  }
  // A reviewed mention no longer counts.
  fresh();
  seed(2, 2);
  const std::string first = state([](const MemoryState& s) { return s.wiki.unresolved[0].id; });
  // Marks one mention as reviewed through a node without ops. The count falls from four to three,
  // just under the trigger.
  ASSERT_TRUE(memory_->ledger->commit(pl::Garden{{}, {}, {first}}));
  EXPECT_FALSE(state([&](const MemoryState& s) { return gardener_.should_run(s, entity_config(), false); }));
}

TEST_F(GardenerRuns, NineCandidatesAndTwelveMentionsOverTwoRuns) {
  seed(9, 12);
  ASSERT_EQ(state([](const MemoryState& s) { return s.wiki.duplicate_candidates().size(); }), 9u);
  // Read before the run, because reviewed pairs no longer appear in the list afterwards.
  const auto candidates = state([](const MemoryState& s) { return s.wiki.duplicate_candidates(); });
  const auto mentions = state([](const MemoryState& s) {
    std::vector<std::string> ids;
    for (const auto& m : s.wiki.unresolved) ids.push_back(m.id);
    return ids;
  });
  // One empty answer for each of the two runs.
  answer_text(R"({"ops":[]})");
  answer_text(R"({"ops":[]})");
  auto out = gardener_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  // A run takes at most 6 pairs and 8 mentions, so 9 and 12 leave 3 and 4 for the second run.
  EXPECT_EQ(out->summary, "6 pairs, 8 unresolved -> 0 ops applied, 0 rejected");

  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(testing::contents_of(b[0], "system"), std::vector<std::string>{std::string(*prompts::load("gardener"))});
  EXPECT_EQ(*b[0].find("response_format")->find("json_schema")->find("schema"),
            wiki_ops::op_schema(wiki_ops::gardener_kinds(), true));
  EXPECT_EQ(b[0].find("tools"), nullptr);
  const json::Value input = testing::stage_input(b[0]);
  EXPECT_EQ(later_keys(input.object()), (std::vector<std::string>{"pairs", "unresolved", "wiki_index"}));
  ASSERT_EQ(input.find("pairs")->array().size(), 6u);
  EXPECT_EQ(input.find("pairs")->array()[0].find("a")->string(), candidates[0].first);
  ASSERT_EQ(input.find("unresolved")->array().size(), 8u);
  // The index: one entity line per entity page.
  const auto lines = state([](const MemoryState& s) {
    std::vector<std::string> out;
    // The seeded wiki holds only entity pages, 9 × 2 + 1 = 19, so the index should have one line
    // for each page, in the order of the wiki's own page list.
    for (const auto& p : s.wiki.pages) out.push_back(s.wiki.entity_line(p.second));
    return out;
  });
  std::vector<std::string> index;
  for (const auto& l : input.find("wiki_index")->array()) index.push_back(l.string());
  EXPECT_EQ(index, lines);

  const auto node = nodes_of<pl::Garden>().back();
  ASSERT_EQ(node.pairs.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(node.pairs[i], (pl::SlugPair{candidates[i].first, candidates[i].second}));
  // The first eight in the order they were deferred, so older mentions are not held back by newer
  // ones.
  EXPECT_EQ(node.mentions, std::vector<std::string>(mentions.begin(), mentions.begin() + 8));
  EXPECT_EQ(waiting(), 3u + 4u);

  out = gardener_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "3 pairs, 4 unresolved -> 0 ops applied, 0 rejected");
  // The second run goes on at the ninth mention, with nothing shown twice.
  EXPECT_EQ(nodes_of<pl::Garden>().back().mentions, std::vector<std::string>(mentions.begin() + 8, mentions.end()));
  EXPECT_EQ(waiting(), 0u);

  // Run without its trigger: nothing to review, no node, no call.
  const std::size_t before = node_count();
  out = gardener_.run(context(entity_config()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (stage::StageOutcome{"gardener", true, "nothing to review"}));
  EXPECT_EQ(node_count(), before);
  EXPECT_EQ(bodies().size(), 2u);
}

TEST_F(GardenerRuns, OperationsNotOfferedAreDroppedBeforeTheCommit) {
  seed(1, 0);
  const auto pair = state([](const MemoryState& s) { return s.wiki.duplicate_candidates().at(0); });
  WikiOp merge;
  merge.op = WikiOpType::kMergeEntities;
  // The page named by page_slug is merged into target_slug, so the first of the pair remains and
  // the second goes.
  merge.page_slug = pair.second;
  merge.target_slug = pair.first;
  WikiOp create;
  create.op = WikiOpType::kCreatePage;
  create.page_slug = "topics/new";
  create.title = "New";
  // Creating a plain page is not among the kinds offered to the gardener, so only the merge may
  // reach the ledger.
  answer_text(ops_answer({merge, create}));
  auto out = gardener_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  // The dropped op is not counted as rejected either: that number covers only ops the fold has
  // seen.
  EXPECT_EQ(out->summary, "1 pairs, 0 unresolved -> 1 ops applied, 0 rejected");
  const auto node = nodes_of<pl::Garden>().back();
  // The filter works before the commit, unlike the promoter's handling of an op for a missing
  // page, which stays in the node.
  EXPECT_EQ(node.ops, std::vector<WikiOp>{merge});
  EXPECT_FALSE(state([](const MemoryState& s) { return s.wiki.page("topics/new") != nullptr; }));
  // The merged page can no longer be looked up under its old slug.
  EXPECT_FALSE(state([&](const MemoryState& s) { return s.wiki.page(pair.second) != nullptr; }));
}

TEST_F(GardenerRuns, AnEmptyAnswerStillMarksWhatWasShownReviewed) {
  seed(1, 1);
  // The extra "note" field does not make the answer unreadable.
  answer_text(R"({"ops":[],"note":"nothing"})");
  auto out = gardener_.run(context(entity_config()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "1 pairs, 1 unresolved -> 0 ops applied, 0 rejected");
  // Deciding to change nothing counts as a review. Otherwise the same pair and mention would come
  // up again in each run.
  EXPECT_EQ(waiting(), 0u);

  // An unreadable answer commits nothing and shows the same items again.
  fresh();
  seed(1, 1);
  const std::size_t before = node_count();
  answer_text(R"(["not", "ops"])");
  out = gardener_.run(context(entity_config()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), PipelineError::Kind::kInvalid);
  answer_text("7");
  out = gardener_.run(context(entity_config()));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("struct GardenerOutput"), std::string::npos) << out.error().message();
  EXPECT_EQ(node_count(), before);
  // The pair and the mention both still wait after two failed runs.
  EXPECT_EQ(waiting(), 2u);
}

// ---- the default list -------------------------------------------------------------

TEST(DefaultStages, FiveStagesInOrderWithTheirOwnRetrievers) {
  // Two lists, both alive to the end of the test, so that their retrievers can be compared by
  // address.
  const auto a = runner::default_stages();
  const auto b = runner::default_stages();
  std::vector<std::string_view> names;
  for (const auto& s : a) names.push_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"observer", "reflector", "promoter", "splitter", "gardener"}));
  ASSERT_EQ(b.size(), 5u);
  // The name alone would not show that the right class stands behind it, so the type of each stage
  // is checked as well.
  EXPECT_NE(dynamic_cast<const observer::Observer*>(a[0].get()), nullptr);
  const auto* reflector = dynamic_cast<const reflector::Reflector*>(a[1].get());
  ASSERT_NE(reflector, nullptr);
  EXPECT_EQ(reflector->top_k(), 3u);
  const auto* promoter = dynamic_cast<const promoter::Promoter*>(a[2].get());
  ASSERT_NE(promoter, nullptr);
  EXPECT_NE(dynamic_cast<const splitter::Splitter*>(a[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<const gardener::Gardener*>(a[4].get()), nullptr);
  EXPECT_EQ(promoter->top_k(), 4u);
  const auto* other = dynamic_cast<const promoter::Promoter*>(b[2].get());
  // Retrievers are shared neither between two lists nor, as the next line checks, between the
  // promoter and the reflector of one list.
  EXPECT_NE(promoter->retriever().get(), other->retriever().get());
  EXPECT_NE(promoter->retriever().get(), reflector->retriever().get());
  const auto* bm25 = dynamic_cast<const memory_retrieval::bm25::Bm25Retriever*>(promoter->retriever().get());
  ASSERT_NE(bm25, nullptr);
  // Exact comparison works here because the values are set from constants, not calculated.
  EXPECT_EQ(bm25->k1(), 1.4);
  EXPECT_EQ(bm25->b(), 0.75);
  EXPECT_EQ(bm25->title_repeat(), 2u);

  const runner::PipelineRunner runner = runner::PipelineRunner::default_runner();
  EXPECT_EQ(runner.stages().size(), 5u);
  // find() returns the runner's own stage, not a copy, and null for a name it does not have.
  EXPECT_EQ(runner.find("promoter"), runner.stages()[2].get());
  EXPECT_EQ(runner.find("nope"), nullptr);
}

}  // namespace
}  // namespace memory_pipeline
