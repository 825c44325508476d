// Crash and resume: a child runs the stages and the summariser over a
// memory folder and is killed with SIGKILL inside a stage's model call,
// just before or after a node is stored, or between two summary groups; a
// fresh child then runs to the end. The result must equal an uninterrupted
// run: the same content, one batch per message, the same nodes per kind,
// and one more request exactly when a call's commit was lost. The default
// five stages run over an entity wiki too: each reflection is decided in
// one promotion node, each page split once, each shown pair and mention
// reviewed once, and the wiki's pages equal by content.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/wiki/entity.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_fixture.hpp"

namespace memory_pipeline {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
namespace fs = std::filesystem;
namespace pl = memory_domain::dag::payload;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// The crash child, in its own process group.
class Child : public testing_support::Child {
 public:
  // The path of the child program is a compile-time macro, so the build has to define it.
  explicit Child(std::vector<std::string> args) : testing_support::Child(MEMORY_PIPELINE_CRASH_CHILD, std::move(args)) {}
  void kill_group() { (void)kill(); }
};

// What a finished memory holds, compared by content (ids of derived records
// carry their node's stamp, so they differ between runs).
struct Outcome {
  // Vectors compare in order, so a resumed run must also produce its observations in the same
  // sequence.
  std::vector<std::string> observations;  // text|kind|sources|status
  std::vector<std::string> reflections;   // text|cited|status
  std::vector<std::pair<std::string, std::string>> summaries;
  // Number of stored nodes per payload kind. A stage that stored its result twice, or not at all,
  // shows up here even if the folded state looks the same.
  std::map<std::string, int> kinds;
  // Message ids are safe keys because the messages come from the seed, and each run starts from a
  // copy of that folder.
  std::map<std::string, int> batches_per_message;
  std::map<std::string, int> decisions_per_reflection;  // by reflection text
  std::map<std::string, int> splits_per_page;
  // The slugs and mention ids come from the seed as well, so they match between runs.
  std::map<std::string, int> reviews_per_item;  // "a|b" pairs and mention ids
  std::vector<std::string> pages;  // slug|title|kind|part_of, aliases, relations, active claims
  // The defaulted comparison covers each field, so a new field takes part in the check without
  // further code.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads the folder back from disk, validates and folds its nodes, then counts from the nodes and
// describes the folded state. ASSERT macros need a void function, so failures are recorded with
// EXPECT and whatever was gathered so far is returned, which then differs from a complete
// reference.
Outcome outcome_of(const fs::path& folder) {
  Outcome out;
  auto store = memory_storage::store::FsMemoryStore::open(folder);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  auto nodes = (*store)->load_nodes();
  EXPECT_TRUE(nodes);
  auto checked = memory_domain::dag::integrity::validate_and_fold(*nodes);
  EXPECT_TRUE(checked) << checked.error().message();
  if (!checked) return out;
  const MemoryState& s = checked->state;
  for (const auto& n : *nodes) {
    // Counted from the raw nodes and not from the state, because folding could hide a stage that
    // ran twice.
    ++out.kinds[std::string(pl::kind(n.payload))];
    if (const auto* o = std::get_if<pl::Observations>(&n.payload))
      for (const auto& id : o->batch) ++out.batches_per_message[id];
    if (const auto* p = std::get_if<pl::Promotion>(&n.payload))
      for (const auto& d : p->decisions) {
        // The id of a reflection differs between runs, so the decision is filed under the
        // reflection's text. An id that the state does not know gets a key of its own.
        const auto* r = s.reflection(d.id);
        ++out.decisions_per_reflection[r ? r->text : "unknown " + d.id];
      }
    if (const auto* p = std::get_if<pl::Split>(&n.payload)) ++out.splits_per_page[p->slug];
    if (const auto* g = std::get_if<pl::Garden>(&n.payload)) {
      for (const auto& pair : g->pairs) ++out.reviews_per_item[pair.first + "|" + pair.second];
      for (const auto& id : g->mentions) ++out.reviews_per_item[id];
    }
  }
  // Reflections without a decision enter with 0, since a missing key would escape the loops that
  // expect exactly one. An existing count is left alone.
  for (const auto& r : s.reflections) out.decisions_per_reflection.try_emplace(r.text, 0);
  for (const auto& [slug, page] : s.wiki.pages) {
    // A missing kind or parent is written as "-", so that it cannot be confused with an empty
    // value.
    std::string line = slug + "|" + page.title + "|" +
                       (page.kind ? json::to_text(json::write_value(*page.kind)) : std::string("-")) + "|" +
                       page.part_of.value_or("-");
    for (const auto& alias : page.aliases) line += "|alias " + alias;
    for (const auto& rel : page.relations) line += "|rel " + rel.rel + " " + rel.target;
    // Claims are listed by text and without their ids, and those that are no longer active are
    // skipped.
    for (const auto& claim : page.claims)
      if (claim.status == memory_domain::models::ClaimStatus::kActive) line += "|claim " + claim.text;
    out.pages.push_back(std::move(line));
  }
  // The same for messages that no observer batch covered: they appear with 0 and do not vanish
  // from the comparison.
  for (const auto& m : s.messages) out.batches_per_message.try_emplace(m.id, 0);
  for (const auto& o : s.observations) {
    std::string sources;
    for (const auto& id : o.source_message_ids) sources += id + ",";
    out.observations.push_back(o.text + "|" + json::to_text(json::write_value(o.kind)) + "|" + sources + "|" +
                               json::to_text(json::write_value(o.status)));
  }
  // Cited observations are given as a number, because their ids carry the stamp of the run that
  // made them.
  for (const auto& r : s.reflections)
    out.reflections.push_back(r.text + "|" + std::to_string(r.observation_ids.size()) + "|" +
                              json::to_text(json::write_value(r.status)));
  for (const auto& [key, summary] : s.turn_summaries) out.summaries.emplace_back(key, summary);
  return out;
}

// Answers each request from its own input, so a resumed run gets the same
// answers; stalls the first call of one schema when asked.
class Answers {
 public:
  explicit Answers(testing_support::model_server::ModelServer& server) : server_(server) {}

  // Each queued handler works out its reply when the request arrives, so it does not matter which
  // stage uses which handler. Handlers left over from one run can serve the next for the same
  // reason. They hold a pointer to this object, which must exist for as long as requests come in.
  void queue(int count) {
    for (int i = 0; i < count; ++i)
      server_.enqueue_chat([this](const RecordedRequest& r) { return answer(r); });
  }
  // Stalls the next request of this label: the schema name, with the
  // stage after a colon for "wiki_ops" ("wiki_ops:promoter").
  void stall_next(std::string label) {
    // The label is set by the test and read while requests are being answered, so both sides take
    // the lock.
    const std::lock_guard lock(mutex_);
    stall_ = std::move(label);
  }

 private:
  // Finds out which stage is asking, stalls if that stage was chosen, and otherwise builds the
  // reply from the request's input alone. No counter or random value may enter a reply, or a
  // repeated call would get another answer and the outcomes would differ.
  Reply answer(const RecordedRequest& r) {
    const json::Value body = json::parse(r.body).value();
    const std::string schema = body.find("response_format")->find("json_schema")->find("name")->string();
    const json::Value input = testing::stage_input(body);
    std::string label = schema;
    // The promoter and the gardener share one schema name. Only the promoter's input has a
    // "reflections" member, which is what tells them apart.
    if (schema == "wiki_ops") label += input.find("reflections") ? ":promoter" : ":gardener";
    {
      const std::lock_guard lock(mutex_);
      if (stall_ && *stall_ == label) {
        // Cleared before the reply goes out, so the stall happens once and the resumed child's
        // repeat of the same request is answered.
        stall_.reset();
        Reply stalled = Reply::event_stream({});
        stalled.end = Reply::End::kStall;
        return stalled;
      }
    }
    json::Object out;
    if (label == "wiki_ops:promoter") {
      // A claim on the user's page per reflection shown.
      json::Array ops;
      for (const json::Value& ref : input.find("reflections")->array()) {
        memory_domain::models::WikiOp op;
        op.op = memory_domain::models::WikiOpType::kAddClaim;
        // The slug of the user's page, which the seed creates before any stage runs.
        op.page_slug = "me";
        op.text = "noted " + ref.find("text")->string();
        op.reflection_ids = {ref.find("id")->string()};
        ops.push_back(json::write_value(op));
      }
      out.insert_or_assign("ops", std::move(ops));
    } else if (label == "wiki_ops:gardener") {
      // Each pair merged into its first page, each mention resolved.
      json::Array ops;
      for (const json::Value& pair : input.find("pairs")->array()) {
        memory_domain::models::WikiOp op;
        op.op = memory_domain::models::WikiOpType::kMergeEntities;
        // Page b is merged into page a, so a is the slug that remains as the target.
        op.page_slug = pair.find("b")->string();
        op.target_slug = pair.find("a")->string();
        ops.push_back(json::write_value(op));
      }
      for (const json::Value& mention : input.find("unresolved")->array()) {
        memory_domain::models::WikiOp op;
        op.op = memory_domain::models::WikiOpType::kResolveMention;
        op.claim_id = mention.find("id")->string();
        ops.push_back(json::write_value(op));
      }
      out.insert_or_assign("ops", std::move(ops));
    } else if (schema == "wiki_split") {
      // The page's claims in three parts, in order.
      const std::string page = input.find("page")->string();
      std::vector<std::string> ids;
      // Collects the claim ids from the page's text, where each stands in parentheses. The
      // substring starts after the bracket and stops before the closing one: for "(clm_9)" found
      // at 0 the bracket closes at 6, so 6 - 0 - 1 = 5 characters, "clm_9".
      for (std::size_t at = page.find("(clm_"); at != std::string::npos; at = page.find("(clm_", at + 1))
        ids.push_back(page.substr(at + 1, page.find(')', at) - at - 1));
      json::Array parts;
      for (std::size_t p = 0; p < 3; ++p) {
        json::Array claim_ids;
        // Integer division deals the ids out in three consecutive runs that differ by at most one
        // in length, with each id in exactly one part. With 55 ids, i * 3 / 55 is 0 for i up to
        // 18, 1 up to 36 and 2 after that, giving 19, 18 and 18.
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (i * 3 / ids.size() == p) claim_ids.emplace_back(ids[i]);
        json::Object part;
        part.insert_or_assign("name", "Part " + std::to_string(p + 1));
        part.insert_or_assign("summary", "part " + std::to_string(p + 1));
        part.insert_or_assign("sensitive", false);
        part.insert_or_assign("claim_ids", std::move(claim_ids));
        parts.push_back(std::move(part));
      }
      out.insert_or_assign("parts", std::move(parts));
    } else if (schema == "observations") {
      json::Array list;
      // One observation per message, citing just that message, so the outcome shows which messages
      // were in the batch.
      for (const json::Value& m : input.find("messages")->array()) {
        json::Object o;
        o.insert_or_assign("text", "about " + m.find("content")->string());
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (schema == "reflections") {
      json::Array ids;
      for (const json::Value& o : input.find("observations")->array()) ids.push_back(*o.find("id"));
      json::Object r;
      // The text holds the number of observations shown. If a resumed run gave the reflector a
      // different batch, the text would change and the comparison would fail.
      r.insert_or_assign("text", "reflected " + std::to_string(ids.size()));
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", std::move(ids));
      r.insert_or_assign("confidence", 0.75);
      r.insert_or_assign("promote", true);
      r.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(r))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    } else {
      // Any schema not named above is answered as the summariser's, so a new stage needs its own
      // branch before this one.
      json::Array list;
      for (const json::Value& t : input.find("turns")->array()) {
        json::Object s;
        s.insert_or_assign("turn", *t.find("turn"));
        s.insert_or_assign("summary", "asked " + t.find("user")->string());
        list.push_back(std::move(s));
      }
      out.insert_or_assign("summaries", std::move(list));
    }
    return answers::text_reply(json::to_text(out));
  }

  testing_support::model_server::ModelServer& server_;
  std::mutex mutex_;
  // Label of the request to stall, empty when none is waiting. Guarded by mutex_.
  std::optional<std::string> stall_;
};

class CrashResume : public ::testing::Test {
 protected:
  // The default five stages over an entity wiki, instead of the observer
  // and reflector alone.
  virtual bool all_stages() const { return false; }

  // Writes the seed folder, runs a copy of it without interruption, and keeps that run's outcome
  // and number of requests as the reference. The checks on the reference make sure that the stages
  // really ran, since a run that did nothing would equal another one that did nothing.
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    answers_ = std::make_unique<Answers>(*server_);
    // 14 answered turns: one observer batch, one reflector batch, two
    // summary groups.
    auto seeded = testing::OpenMemory::open(seed());
    ASSERT_TRUE(seeded) << seeded.error();
    ASSERT_TRUE(seeded->ledger->commit(pl::ConversationStarted{"Trip", "live", std::nullopt, std::nullopt}));
    // The id is read back from the state after the commit, because the messages below have to
    // carry it.
    const std::string conv = seeded->state->read([](const MemoryState& s) { return s.conversations.back().id; });
    for (int t = 1; t <= 14; ++t) {
      ASSERT_TRUE(seeded->ledger->commit(pl::Message{conv, Speaker::kUser, "q" + std::to_string(t), {}, true}));
      ASSERT_TRUE(seeded->ledger->commit(pl::Message{conv, Speaker::kAssistant, "a" + std::to_string(t), {}, false}));
    }
    if (all_stages()) seed_entity_wiki(*seeded->ledger);
    const fs::path ref = copy_seed("reference");
    // The server's list of requests keeps growing over the whole test, so a run's requests are
    // counted as a difference.
    const std::size_t before = requests();
    run_to_end(ref);
    reference_requests_ = requests() - before;
    reference_ = outcome_of(ref);
    ASSERT_EQ(reference_.kinds["observations"], 1);
    ASSERT_EQ(reference_.kinds["reflections"], 1);
    ASSERT_EQ(reference_.kinds["turn_summaries"], 2);
    if (!all_stages()) {
      // One call each for the observer and the reflector, and two for the summary groups.
      ASSERT_EQ(reference_requests_, 4u);
      return;
    }
    // One forced pass ran all five stages.
    ASSERT_EQ(reference_.kinds["promotion"], 1);
    // One split for each of the two large pages in the seed.
    ASSERT_EQ(reference_.kinds["split"], 2);
    ASSERT_EQ(reference_.kinds["garden"], 2);  // the seed's and the gardener's
    // Keeps call_order in step with the real run; the stall logic depends on its positions.
    ASSERT_EQ(reference_requests_, call_order().size());
    for (const auto& [text, count] : reference_.decisions_per_reflection) ASSERT_EQ(count, 1) << text;
  }

  // The seed's entity wiki: the user's page, two pages too large to read
  // whole, two pairs of same-named people and one deferred mention.
  static void seed_entity_wiki(testing::Ledger& ledger) {
    using memory_domain::models::WikiOp;
    using memory_domain::models::WikiOpType;
    auto entity = [](std::string name, std::optional<std::string> qualifier, memory_domain::models::EntityKind kind) {
      WikiOp op;
      op.op = WikiOpType::kCreateEntity;
      op.kind = kind;
      op.title = std::move(name);
      op.qualifier = std::move(qualifier);
      return op;
    };
    const auto person = memory_domain::models::EntityKind::kPerson;
    // The list is ordered so that a page is created before any op that names its slug.
    std::vector<WikiOp> ops = {entity("Me", std::nullopt, memory_domain::models::EntityKind::kMe)};
    for (const auto& [name, claims] : std::vector<std::pair<std::string, int>>{{"Ann Lee", 55}, {"Bob Stone", 50}}) {
      ops.push_back(entity(name, std::nullopt, person));
      for (int i = 0; i < claims; ++i) {
        WikiOp claim;
        claim.op = WikiOpType::kAddClaim;
        // Has to give the same slug that the creation above produced, or the claim would have no
        // page to go to.
        claim.page_slug = "people/" + memory_domain::wiki::entity::kebab(name);
        claim.text = name + " remembers a long and detailed fact, number " + std::to_string(i) +
                     ", about rivers, lakes, kayaks and mountain tea";
        ops.push_back(std::move(claim));
      }
    }
    // The qualifier separates two people of the same name, so each name yields two pages, and one
    // pair for the gardener to review.
    for (const char* name : {"Kim Park", "Lou Reyes"}) {
      ops.push_back(entity(name, "north", person));
      ops.push_back(entity(name, "south", person));
    }
    ops.push_back(entity("Zed Quill", std::nullopt, person));
    WikiOp defer;
    defer.op = WikiOpType::kDeferMention;
    defer.mention = "the neighbour";
    defer.text = "the neighbour plays cello";
    // The candidate is the page created just above for this purpose.
    defer.candidates = {"people/zed-quill"};
    ops.push_back(std::move(defer));
    // The pair and mention lists are empty, so this node adds nothing to the review counts.
    auto committed = ledger.commit(pl::Garden{std::move(ops), {}, {}});
    ASSERT_TRUE(committed) << committed.error().message();
    // The commit's result reports ops that failed in a count of its own, so a successful commit
    // alone does not prove that the wiki is complete.
    ASSERT_EQ(committed->value.find("failed")->as_u64().value(), 0u);
  }

  // The labels of the reference run's requests, in order.
  std::vector<std::string> call_order() const {
    if (!all_stages()) return {"observations", "reflections", "turn_summaries", "turn_summaries"};
    return {"observations", "reflections",       "wiki_ops:promoter", "wiki_split",
            "wiki_split",   "wiki_ops:gardener", "turn_summaries",    "turn_summaries"};
  }
  // Lets go of any reply that is still held open before the server is destroyed.
  void TearDown() override { server_->release_stalls(); }

  fs::path seed() const { return dir_.path() / "seed"; }
  // Every run works on its own copy, so the seed stays as SetUp left it.
  fs::path copy_seed(const std::string& name) const {
    const fs::path to = dir_.path() / name;
    fs::copy(seed(), to, fs::copy_options::recursive);
    return to;
  }
  std::size_t requests() const { return server_->requests().size(); }

  std::vector<std::string> child_args(const fs::path& folder, std::string mode, std::string kind, int nth) const {
    std::vector<std::string> args = {folder.string(), server_->base_url(), std::move(mode), std::move(kind),
                                     std::to_string(nth)};
    // The extra argument asks the child for the default stages; without it, the observer and
    // reflector run alone before the summariser.
    if (all_stages()) args.emplace_back("default");
    return args;
  }

  void run_to_end(const fs::path& folder) {
    // Twice as many answers as an uninterrupted run needs, so that a run making too many calls
    // still gets replies and fails on the request count.
    answers_->queue(static_cast<int>(call_order().size()) * 2);
    // With mode "none" the child has no stopping point, so kind and number are placeholders.
    Child child(child_args(folder, "none", "-", 0));
    // Reads until the child's output ends. The last line must be "done", so a child that dies
    // halfway fails here.
    std::optional<std::string> last;
    while (auto l = child.line()) last = l;
    EXPECT_EQ(last, "done");
  }

  // Kills the child at the point, resumes, and checks against the reference.
  void crash_and_resume(const std::string& name, const std::string& mode, const std::string& kind, int nth,
                        std::optional<std::string> stall, bool lost_call, bool cut_last_line = false,
                        std::mt19937* random = nullptr) {
    SCOPED_TRACE(name);
    // The name is also the folder's name. It must be unique within a test and differ from "seed"
    // and "reference", because the copy does not overwrite existing files.
    const fs::path folder = copy_seed(name);
    const std::size_t before = requests();
    answers_->queue(static_cast<int>(call_order().size()) * 2);
    {
      // Set before the child starts, so that its request cannot arrive ahead of the stall.
      if (stall) answers_->stall_next(*stall);
      Child child(child_args(folder, stall ? "none" : mode, kind, nth));
      if (stall) {
        // The stalled request has arrived once the server saw it.
        const auto order = call_order();
        // The position in the call order is the number of calls answered before the stalled one.
        // For "reflections" that is 1, so the wait is for two requests beyond those counted
        // earlier.
        const std::size_t calls_before_stall =
            static_cast<std::size_t>(std::find(order.begin(), order.end(), *stall) - order.begin());
        // A label that is not in the call order would make find return the end, and the wait below
        // would never be met.
        ASSERT_LT(calls_before_stall, order.size());
        ASSERT_TRUE(server_->wait_for_requests(before + calls_before_stall + 1));
      } else {
        // The child reports that it has reached the chosen point, so the kill lands there and not
        // at a moment decided by timing.
        ASSERT_EQ(child.line(), "stopped");
      }
      child.kill_group();
    }
    // Done after the kill, when the child can no longer write to the file. A caller that asks for
    // the cut must also pass the random generator.
    if (cut_last_line) cut_torn(folder / "dag.jsonl", *random);
    run_to_end(folder);
    EXPECT_EQ(outcome_of(folder), reference_);
    const Outcome resumed = outcome_of(folder);
    // Equality with the reference would miss a fault that both runs share, so the single counts
    // are checked on their own.
    for (const auto& [id, count] : resumed.batches_per_message) EXPECT_EQ(count, 1) << id;
    // Without the promoter stage each reflection has a count of 0, so this holds just for the
    // default stages.
    if (all_stages()) {
      for (const auto& [text, count] : resumed.decisions_per_reflection) EXPECT_EQ(count, 1) << text;
    }
    for (const auto& [slug, count] : resumed.splits_per_page) EXPECT_EQ(count, 1) << slug;
    for (const auto& [item, count] : resumed.reviews_per_item) EXPECT_EQ(count, 1) << item;
    // The first child's calls and the resumed child's calls together make up the reference number.
    // A call whose result was not stored is made twice: for a kill inside the observer's call of
    // the short run that is 5 instead of 4.
    EXPECT_EQ(requests() - before, reference_requests_ + (lost_call ? 1 : 0));
  }

  // Cuts the file's last line at a random byte inside it (its line feed and
  // at least one byte of its text go).
  static void cut_torn(const fs::path& file, std::mt19937& random) {
    const std::uintmax_t size = fs::file_size(file);
    std::string text(size, '\0');
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(text.data(), 1, size, f), size);
    std::fclose(f);
    // The search starts at size - 2 to skip the file's final line feed and find the one before the
    // last line. With a single line there is no match, and npos + 1 wraps to 0, the start of the
    // file.
    const std::size_t start = text.rfind('\n', size - 2) + 1;
    // Both ends are included. For "ab\ncd\n" the size is 6 and the start 3, so the new size is 3
    // or 4: the last line goes completely or "c" is left.
    std::uniform_int_distribution<std::size_t> at(start, size - 2);
    fs::resize_file(file, at(random));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  std::unique_ptr<Answers> answers_;
  // Outcome and request count of the uninterrupted run. Each test has its own fixture object, so
  // they are made anew for each test.
  Outcome reference_;
  std::size_t reference_requests_ = 0;
};

TEST_F(CrashResume, AtEachKillPointTheResumedRunEqualsTheReference) {
  const struct {
    std::string name, mode, kind;
    int nth;
    std::optional<std::string> stall;
    // True when the kill comes before the call's node is stored, whether or not the answer had
    // arrived. In cases with a stall the mode is not used.
    bool lost_call;
  } cases[] = {
      {"inside the observer's call", "", "-", 0, "observations", true},
      {"inside the reflector's call", "", "-", 0, "reflections", true},
      {"inside a summariser call", "", "-", 0, "turn_summaries", true},
      {"before the observer's node", "before", "observations", 1, std::nullopt, true},
      {"after the observer's node", "after", "observations", 1, std::nullopt, false},
      {"before the reflector's node", "before", "reflections", 1, std::nullopt, true},
      {"after the reflector's node", "after", "reflections", 1, std::nullopt, false},
      {"between two summary groups", "after", "turn_summaries", 1, std::nullopt, false},
  };
  // The cases share one reference, and each starts from a fresh copy of the seed.
  for (const auto& c : cases) crash_and_resume(c.name, c.mode, c.kind, c.nth, c.stall, c.lost_call);
}

TEST_F(CrashResume, RandomKillPointsAndTornLastLines) {
  // A fixed seed makes the generator give the same numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 random(20261216);
  const std::pair<std::string, int> nodes[] = {
      {"observations", 1}, {"reflections", 1}, {"turn_summaries", 1}, {"turn_summaries", 2}};
  for (int round = 0; round < 25; ++round) {
    const auto& [kind, nth] = nodes[random() % std::size(nodes)];
    // Rounds 0 to 19 kill at a node boundary, and rounds 20 to 24 also damage the file.
    const bool torn = round >= 20;
    // A torn last line loses the node it held, and its call is made again.
    const bool after = torn || random() % 2 == 0;
    // The call is lost if the kill came before the node was stored, or if the stored node was then
    // cut.
    crash_and_resume("round " + std::to_string(round), after ? "after" : "before", kind, nth, std::nullopt,
                     !after || torn, torn, &random);
  }
}

}  // namespace
}  // namespace memory_pipeline

namespace memory_pipeline {
namespace {

// Reuses the whole fixture with the larger set of stages.
class DefaultCrashResume : public CrashResume {
 protected:
  // This one switch changes the seed, the expected call order, the child's arguments and the extra
  // checks on the outcome.
  bool all_stages() const override { return true; }
};

TEST_F(DefaultCrashResume, AtEachKillPointTheResumedRunEqualsTheReference) {
  // Items the seed's garden node shows nothing of; the gardener's own node
  // shows each pair and mention once.
  for (const auto& [item, count] : reference_.reviews_per_item) EXPECT_EQ(count, 1) << item;
  // Two pairs of people with the same name and one deferred mention.
  EXPECT_EQ(reference_.reviews_per_item.size(), 3u);
  EXPECT_EQ(reference_.splits_per_page.size(), 2u);
  const struct {
    std::string name, mode, kind;
    // Counts nodes the child stores itself: "garden" with 1 means the gardener's node, although
    // the seed already holds one of that kind.
    int nth;
    std::optional<std::string> stall;
    bool lost_call;
  } cases[] = {
      {"inside the promoter's call", "", "-", 0, "wiki_ops:promoter", true},
      {"before the promoter's node", "before", "promotion", 1, std::nullopt, true},
      {"after the promoter's node", "after", "promotion", 1, std::nullopt, false},
      {"after the first page's split node", "after", "split", 1, std::nullopt, false},
      {"before the second page's split node", "before", "split", 2, std::nullopt, true},
      {"inside the gardener's call", "", "-", 0, "wiki_ops:gardener", true},
      {"after the gardener's node", "after", "garden", 1, std::nullopt, false},
  };
  // After the first split node four of the eight calls are stored, and the resumed child makes the
  // other four. Before the second split node five calls were made but four stored, so the total is
  // nine.
  for (const auto& c : cases) crash_and_resume(c.name, c.mode, c.kind, c.nth, c.stall, c.lost_call);
}

}  // namespace
}  // namespace memory_pipeline
