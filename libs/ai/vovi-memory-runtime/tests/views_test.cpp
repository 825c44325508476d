// The catalogue, configuration and the read-only views of a memory: message
// usage, what it has learned and where a claim came from.
#include <gtest/gtest.h>

#include <limits>

#include <memory_domain/dag/payload.hpp>

#include "runtime_fixture.hpp"

namespace vovi_memory_runtime::testing_fixture {
namespace {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
using commands::enum_str;
using memory_domain::state::MemoryState;

// An opened profile and its default memory.
struct ViewWorld {
  // The runtime is opened from the profile and its default memory's id is kept, so later helpers
  // address the memory by id. Both results are dereferenced without a check, so the fixture relies
  // on a profile that opens with a default memory.
  ViewWorld() {
    runtime = profile.opened();
    memory_id = *runtime->default_id(none());
  }
  // Looks the memory up by id on each call rather than caching a handle. The result is
  // dereferenced directly, so the id must still be known to the runtime; a test that forgets the
  // default memory must not call this afterwards.
  Memory memory() const { return *runtime->get(memory_id, none()); }
  template <class P>
  platform::json::Value commit(P change) const {
    // A failed commit is reported with its message but does not stop the test, because EXPECT is
    // non-fatal. The caller then receives a default JSON value, so a later failure in the same
    // test may only be a consequence of this one.
    auto folded = memory().commit(std::move(change));
    EXPECT_TRUE(folded) << (folded ? "" : folded.error().message());
    return folded ? folded->value : platform::json::Value();
  }
  // A conversation's id.
  std::string conversation() const {
    // Starting a conversation yields a JSON object whose "id" member names it; that id is what
    // later messages refer to.
    return commit(payload::ConversationStarted{"Notes", "import", std::nullopt, std::nullopt}).find("id")->string();
  }
  // Commits the text as a user message and returns its id. The id is read back as the last message
  // in the state instead of from the commit's value, so this holds only while nothing else appends
  // messages in between. By default each message opens a new turn.
  std::string message(const std::string& conversation, std::string text, bool new_turn = true) const {
    commit(payload::Message{conversation, models::Speaker::kUser, std::move(text), std::nullopt, new_turn});
    return memory().state().read([](const MemoryState& s) { return s.messages.back().id; });
  }

  // Declared before the runtime so that it is built first and destroyed last: members are
  // destroyed in reverse order, which releases this fixture's hold on the runtime before the
  // profile goes away.
  Profile profile;
  Runtime runtime;
  std::string memory_id;
};

// Builds one wiki edit with a fixed reason. Only page creation gets a title, derived from the
// slug, so "a" becomes "Title of a"; the content test checks that text.
models::WikiOp page_op(models::WikiOpType type, std::string slug, std::optional<std::string> text = std::nullopt) {
  models::WikiOp op;
  op.op = type;
  op.page_slug = std::move(slug);
  op.text = std::move(text);
  op.reason = "test";
  if (type == models::WikiOpType::kCreatePage) op.title = "Title of " + op.page_slug;
  return op;
}

TEST(Views, EnumStrGivesEveryEnumerationItsWrittenName) {
  EXPECT_EQ(enum_str(models::ClaimStatus::kSuperseded), "superseded");
  EXPECT_EQ(enum_str(models::ClaimStatus::kDeleted), "deleted");
  EXPECT_EQ(enum_str(models::ObservationStatus::kDiscarded), "discarded");
  EXPECT_EQ(enum_str(models::EntityKind::kOrg), "org");
  EXPECT_EQ(enum_str(models::ObservationKind::kConfirmation), "confirmation");
  EXPECT_EQ(enum_str(models::Speaker::kTool), "tool");
  EXPECT_EQ(enum_str(models::ReflectionStatus::kRejected), "rejected");
  // A value outside the enumeration cannot be written: the empty text.
  EXPECT_EQ(enum_str(static_cast<models::Speaker>(77)), "");
}

TEST(Views, CatalogueListsEveryMemoryWithTheSelection) {
  ViewWorld world;
  // Creating a memory also selects it but leaves the default alone, which is why the two ids
  // expected below differ.
  auto work = world.runtime->create_memory("Work", none());
  ASSERT_TRUE(work) << work.error();
  auto listed = world.runtime->catalogue(none());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->default_memory, world.memory_id);
  EXPECT_EQ(listed->selected_memory, *work);
  auto ids = world.runtime->local_memory_ids(none());
  ASSERT_TRUE(ids);
  ASSERT_EQ(listed->memories.size(), ids->size());
  // Compares position by position, so the catalogue must keep the same order as the id list, not
  // just the same members.
  for (std::size_t i = 0; i < ids->size(); ++i) EXPECT_EQ(listed->memories[i].id, (*ids)[i]);
}

TEST(Views, CatalogueRefusesASelectionOfMemoriesThatAreNotListed) {
  struct Case {
    std::string_view name;
    bool drop_default;  // else the selected memory
  };
  const Case cases[] = {{"default memory deleted in the store", true}, {"selected memory deleted in the store", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own world, because forgetting a memory leaves the selection broken for
    // every later catalogue call.
    ViewWorld world;
    auto work = world.runtime->create_memory("Work", none());
    ASSERT_TRUE(work);
    // The store loses the memory behind the selection's back.
    ASSERT_TRUE(world.runtime->service()->forget(c.drop_default ? world.memory_id : *work));
    // The whole catalogue fails rather than leaving out the lost memory, and the text is the same
    // whether the default or the selected one is gone.
    auto listed = world.runtime->catalogue(none());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Memory selection references missing data");
  }
}

TEST(Views, ConfigureTakesOnlyTheRuntimesProvider) {
  struct Case {
    std::string_view name;
    std::string llm;
    std::string_view expected;  // "" for success
  };
  // The provider name is compared exactly: "ostrel" is accepted, while "Ostrel" is refused with
  // the same text as an unrelated name.
  const Case cases[] = {
      {"the runtime's provider", "ostrel", ""},
      {"letter case differs", "Ostrel", "Use the injected Vovi provider"},
      {"another provider", "openai", "Use the injected Vovi provider"},
  };
  ViewWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = test_config();
    config.llm = c.llm;
    auto configured = world.runtime->configure(world.memory_id, config, none());
    if (c.expected.empty()) {
      ASSERT_TRUE(configured) << configured.error();
      // Reads the configuration back through a newly fetched memory, so the change must have
      // reached the memory itself and not only the call's result.
      EXPECT_EQ(world.memory().config(), config);
    } else {
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error(), c.expected);
    }
  }
  auto unknown = world.runtime->configure("mem_missing", test_config(), none());
  EXPECT_FALSE(unknown);
}

// Totals are unsigned sums, which wrap modulo 2^64. In the last case the input is kMax + 2 = 1 and
// the output is 1 + kMax = 0.
TEST(Views, MessageDebugTotalsWrapAt64Bits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    std::vector<commands::StageUsage> usage;
    std::uint64_t input;
    std::uint64_t output;
  };
  const Case cases[] = {
      {"no usage", {}, 0, 0},
      {"one stage", {{"observer", 10, 3, 1}}, 10, 3},
      {"two stages", {{"observer", 10, 3, 1}, {"reflector", 5, 4, 2}}, 15, 7},
      {"wraps", {{"observer", kMax, 1, 1}, {"reflector", 2, kMax, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::MessageDebug debug;
    debug.usage = c.usage;
    EXPECT_EQ(debug.total_input(), c.input);
    EXPECT_EQ(debug.total_output(), c.output);
  }
}

TEST(Views, MessageDebugCoversEveryConversationsMessages) {
  ViewWorld world;
  const std::string first = world.conversation();
  const std::string bare = world.message(first, "no usage at all");
  const std::string charged = world.message(first, "charged twice");
  const std::string second = world.conversation();
  const std::string elsewhere = world.message(second, "in another conversation");
  payload::MessageNotes notes;
  // This first note for the charged message also carries its context size and lookups; the next
  // note for the same message carries neither.
  notes.notes.push_back({charged, payload::NoteCharge{"observer", 100, 20, 1}, 4096, std::vector<std::string>{"a"}});
  notes.notes.push_back({charged, payload::NoteCharge{"reflector", 50, 5, 2}, std::nullopt, std::nullopt});
  notes.notes.push_back({elsewhere, payload::NoteCharge{"responder", 7, 8, 1}, std::nullopt, std::nullopt});
  world.commit(notes);

  auto debug = world.runtime->message_debug(world.memory_id, none());
  ASSERT_TRUE(debug) << debug.error();
  // Two messages from the first conversation and one from the second, gathered into a single map
  // keyed by message id.
  ASSERT_EQ(debug->size(), 3u);
  // A message without notes still has an entry, equal to a default-built one, so callers can look
  // up any message id.
  EXPECT_EQ(debug->at(bare), commands::MessageDebug{});
  const commands::MessageDebug& two = debug->at(charged);
  // Charges for one message accumulate in commit order instead of replacing each other: 100 + 50
  // gives the input total of 150 checked below.
  EXPECT_EQ(two.usage, (std::vector<commands::StageUsage>{{"observer", 100, 20, 1}, {"reflector", 50, 5, 2}}));
  // The second note's empty context size and lookups leave the first note's values in place.
  EXPECT_EQ(two.context_tokens, 4096u);
  EXPECT_EQ(two.lookups, std::vector<std::string>{"a"});
  EXPECT_EQ(two.total_input(), 150u);
  EXPECT_EQ(debug->at(elsewhere).total_output(), 8u);
}

TEST(Views, ContentOfAnEmptyMemoryIsThreeEmptyLists) {
  ViewWorld world;
  auto content = world.runtime->content(world.memory_id, none());
  ASSERT_TRUE(content) << content.error();
  EXPECT_TRUE(content->observations.empty());
  EXPECT_TRUE(content->reflections.empty());
  EXPECT_TRUE(content->pages.empty());
  auto unknown = world.runtime->content("mem_missing", none());
  EXPECT_FALSE(unknown);
}

// A memory with two observations (one discarded), two reflections (one
// rejected), and four pages: "a" and "b" made in the first turn, "c" and "d"
// in the second.
struct Learned : ViewWorld {
  // The commits build on one another and their order matters: the message feeds the observations,
  // these feed the reflections, and a reflection backs the claim. Each step needs ids that exist
  // only once the previous commit has been applied.
  Learned() {
    const std::string chat = conversation();
    const std::string said = message(chat, "I moved to Oslo");
    payload::Observations observed;
    observed.batch = {said};
    observed.drafts = {{"Lives in Oslo", models::ObservationKind::kFact, models::Speaker::kUser, 0.9, {said}},
                       {"Likes rain", models::ObservationKind::kPreference, models::Speaker::kAssistant, 0.2, {said}}};
    commit(observed);
    // Ids are assigned during the commit, so they are read back from the state; index 0 is the
    // Oslo draft and index 1 the rain draft.
    const auto observation_ids = memory().state().read([](const MemoryState& s) {
      return std::vector<std::string>{s.observations[0].id, s.observations[1].id};
    });
    payload::Reflections reflected;
    reflected.batch = observation_ids;
    // Both reflections cite the first observation only. The second observation is discarded in the
    // same commit, so it backs no reflection.
    reflected.drafts = {{"Lives in Oslo", models::ObservationKind::kFact, {observation_ids[0]}, 0.8, true, "stated"},
                        {"Maybe likes rain", models::ObservationKind::kPreference, {observation_ids[0]}, 0.1, false,
                         "weak"}};
    reflected.discard = {observation_ids[1]};
    commit(reflected);
    reflection_ids = memory().state().read([](const MemoryState& s) {
      return std::vector<std::string>{s.reflections[0].id, s.reflections[1].id};
    });
    payload::Promotion promoted;
    // Only the second reflection is decided, and it is refused. The first is left undecided, which
    // is why the content test expects it to be "pending" although its promote flag is set.
    promoted.decisions = {{reflection_ids[1], false, "too weak"}};
    commit(promoted);

    payload::Garden early;
    early.ops = {page_op(models::WikiOpType::kCreatePage, "a"), page_op(models::WikiOpType::kCreatePage, "b")};
    auto claim = page_op(models::WikiOpType::kAddClaim, "a", "Lives in Oslo");
    // This link is what lets the trace test walk from the claim back to the first reflection.
    claim.reflection_ids = {reflection_ids[0]};
    early.ops.push_back(claim);
    commit(early);
    // Opens a second turn before the next wiki commit. Without it all four pages would belong to
    // the same turn and the latest-first order could not be told apart from the wiki's own order.
    message(chat, "next turn");
    payload::Garden late;
    late.ops = {page_op(models::WikiOpType::kCreatePage, "c"), page_op(models::WikiOpType::kCreatePage, "d")};
    commit(late);
    claim_id = memory().state().read([](const MemoryState& s) { return s.wiki.page("a")->claims[0].id; });
  }
  std::vector<std::string> reflection_ids;
  std::string claim_id;
};

TEST(Views, ContentListsEverythingInStateOrderAndPagesLatestFirst) {
  Learned world;
  auto content = world.runtime->content(world.memory_id, none());
  ASSERT_TRUE(content) << content.error();

  ASSERT_EQ(content->observations.size(), 2u);
  EXPECT_EQ(content->observations[0].text, "Lives in Oslo");
  EXPECT_EQ(content->observations[0].status, "reflected");
  EXPECT_EQ(content->observations[1].kind, "preference");
  EXPECT_EQ(content->observations[1].speaker, "assistant");
  EXPECT_EQ(content->observations[1].status, "discarded");
  EXPECT_DOUBLE_EQ(content->observations[1].certainty, 0.2);

  ASSERT_EQ(content->reflections.size(), 2u);
  EXPECT_EQ(content->reflections[0].status, "pending");
  EXPECT_TRUE(content->reflections[0].promote);
  EXPECT_EQ(content->reflections[1].status, "rejected");

  std::vector<std::string> order;
  for (const auto& page : content->pages) order.push_back(page.slug);
  // Turn 2's pages first; within a turn the wiki's order.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "a", "b"}));
  // Index 2 is page "a" in the order just checked, the only page that was given a claim.
  const commands::WikiPageView& a = content->pages[2];
  EXPECT_EQ(a.title, "Title of a");
  ASSERT_EQ(a.claims.size(), 1u);
  EXPECT_EQ(a.claims[0].text, "Lives in Oslo");
  EXPECT_EQ(a.claims[0].status, "active");
  EXPECT_FALSE(a.kind);
  // The expected markdown is rendered from the state itself. A missing page would give empty text
  // here, so the search for the claim's text that follows makes sure two empty strings cannot pass
  // as a match.
  const std::string markdown = world.memory().state().read(
      [](const MemoryState& s) { return s.wiki.to_markdown("a").value_or(""); });
  EXPECT_EQ(a.markdown, markdown);
  EXPECT_NE(a.markdown.find("Lives in Oslo"), std::string::npos);
}

TEST(Views, TraceFollowsAClaimBackToItsMessages) {
  Learned world;
  // The walk goes from the claim to its one reflection, then to that reflection's observation,
  // then to the message it was drawn from. The rain entries and the "next turn" message are not on
  // this path and must not appear.
  auto traced = world.runtime->trace(world.memory_id, world.claim_id, none());
  ASSERT_TRUE(traced) << traced.error();
  EXPECT_EQ(traced->reflections, std::vector<std::string>{"Lives in Oslo"});
  EXPECT_EQ(traced->observations, std::vector<std::string>{"Lives in Oslo"});
  ASSERT_EQ(traced->messages.size(), 1u);
  EXPECT_EQ(traced->messages[0], (commands::TraceMessage{"user", "I moved to Oslo"}));

  auto unknown = world.runtime->trace(world.memory_id, "clm_unknown", none());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Fact not found");
  auto no_memory = world.runtime->trace("mem_missing", world.claim_id, none());
  ASSERT_FALSE(no_memory);
  // An unknown memory must fail with a different text from an unknown claim, so the two cases stay
  // distinguishable.
  EXPECT_NE(no_memory.error(), "Fact not found");
}

// Feeds parsed JSON straight to trace_view, without a memory. Wrongly typed messages are kept with
// empty fields, so three elements give three entries, while observations and reflections without a
// string text are dropped, so four observations give just "kept".
TEST(Views, TraceMembersOfTheWrongTypeAreReadLeniently) {
  struct Case {
    std::string_view name;
    std::string_view trace;
    commands::TraceView expected;
  };
  const Case cases[] = {
      {"not an object", R"([1, 2])", {}},
      {"members missing", R"({"page": "a"})", {}},
      {"members not arrays", R"({"messages": {}, "observations": "x", "reflections": 3})", {}},
      {"role and content of the wrong type",
       R"({"messages": [{"content": "hi"}, {"role": 1, "content": null}, 7]})",
       {{{"", "hi"}, {"", ""}, {"", ""}}, {}, {}}},
      {"elements without a string text",
       R"({"observations": [{"text": "kept"}, {"text": 2}, "bare", {}], "reflections": [null, {"text": "r"}]})",
       {{}, {"kept"}, {"r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = platform::json::parse(c.trace);
    // Each case must be valid JSON; only its shape is wrong, so a parse failure here would mean a
    // broken test case.
    ASSERT_TRUE(value);
    EXPECT_EQ(commands::trace_view(*value), c.expected);
  }
}

}  // namespace
}  // namespace vovi_memory_runtime::testing_fixture
