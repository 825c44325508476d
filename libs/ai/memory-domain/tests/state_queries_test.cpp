// Lookups, the consolidation selections, viewer notes and layer sizes, as
// tables over one fixture state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_domain/state.hpp"
#include "state_support.hpp"

namespace memory_domain {
namespace {

using models::ObservationStatus;
using models::ReflectionStatus;
using models::Speaker;
using state::MemoryState;
using Ids = std::vector<std::string>;

// Conversations A (twice, the second a duplicate id) and B, an unnamed one
// with an empty id; messages of A, of B, one without a conversation, and a
// later message of B reusing an id of A.
MemoryState fixture() {
  // Later tests address these records by position as well as by id, for example observations[5]
  // for o_free and reflections[4] for r_b, so inserting or reordering entries changes what they
  // check.
  MemoryState s;
  s.turn = 4;
  s.conversations = {testing::conversation("conv_a", "first A"), testing::conversation("conv_b"),
                     testing::conversation("conv_a", "second A"), testing::conversation("", "no id")};
  s.messages = {
      testing::message("m_a1", "conv_a", Speaker::kUser, "hello"),                 // 5 chars
      testing::message("m_a2", "conv_a", Speaker::kAssistant, "\u00e5\u00e6\u00f8", true),  // 3 chars, 6 bytes
      testing::message("m_b1", "conv_b", Speaker::kUser, "b"),
      testing::message("m_free", std::nullopt, Speaker::kSystem, "free"),
      testing::message("m_shared", "conv_a", Speaker::kUser, "x", true),
      testing::message("m_shared", "conv_b", Speaker::kUser, "y", true),
  };
  // An observation belongs to the conversation of its first source message that the index knows.
  // The list covers an unknown first source, a message id used twice, a message with no
  // conversation, no sources at all, and a second o_a that points to B.
  s.observations = {
      testing::observation("o_a", {"m_a1"}),
      testing::observation("o_unknown_then_a", {"m_gone", "m_a2"}),
      testing::observation("o_b", {"m_b1"}),
      testing::observation("o_a_discarded", {"m_a1"}, ObservationStatus::kDiscarded),
      testing::observation("o_shared", {"m_shared"}),
      testing::observation("o_free", {"m_free"}),
      testing::observation("o_none", {}),
      testing::observation("o_a", {"m_b1"}),
  };
  // r_ab draws on both conversations and is expected under each. r_discarded_a reaches A through a
  // discarded observation, so the status of the source does not matter there.
  s.reflections = {
      testing::reflection("r_ab", {"o_a", "o_b"}),
      testing::reflection("r_discarded_a", {"o_a_discarded"}),
      testing::reflection("r_promoted_a", {"o_a"}, ReflectionStatus::kPromoted),
      testing::reflection("r_empty", {}),
      testing::reflection("r_b", {"o_b"}),
  };
  // The first two notes concern the same viewer under different spellings. They differ in status,
  // so a lookup that returns n1 without n2 shows that a note awaiting the host is left out.
  audience::ViewerNote approved{"n1", "@Sam", "Brother", audience::NoteStatus::kApproved, std::nullopt, 1};
  audience::ViewerNote waiting{"n2", "sam", "Waiting", audience::NoteStatus::kAwaitingHost, std::nullopt, 1};
  audience::ViewerNote other{"n3", "alex", "Friend", audience::NoteStatus::kApproved, std::nullopt, 2};
  s.viewer_notes = {approved, waiting, other};
  return s;
}

// Keeps order and duplicates, so comparing the ids also checks the sequence of a selection and
// both records named o_a.
template <class T>
Ids ids_of(const std::vector<const T*>& records) {
  Ids out;
  for (const T* r : records) out.push_back(r->id);
  return out;
}

TEST(MemoryStateQueries, Lookups) {
  const MemoryState s = fixture();
  EXPECT_EQ(s.conversation(std::nullopt), nullptr) << "no id finds nothing, not even the empty id";
  ASSERT_NE(s.conversation(""), nullptr);
  EXPECT_EQ(s.conversation("")->title, "no id");
  ASSERT_NE(s.conversation("conv_a"), nullptr);
  // With two conversations of the same id, the lookup returns the first.
  EXPECT_EQ(s.conversation("conv_a")->title, "first A");
  EXPECT_EQ(s.conversation("CONV_A"), nullptr);
  EXPECT_EQ(s.conversation("conv_a "), nullptr);

  ASSERT_NE(s.message("m_shared"), nullptr);
  // The lookup by id takes the first m_shared, from A, whereas the message index used by the
  // selections keeps the later one, from B.
  EXPECT_EQ(s.message("m_shared")->content, "x");
  EXPECT_EQ(s.message("m_gone"), nullptr);
  ASSERT_NE(s.observation("o_a"), nullptr);
  EXPECT_EQ(s.observation("o_a")->source_message_ids, Ids{"m_a1"});
  // Compares addresses: the result points into the state and is not a copy.
  EXPECT_EQ(s.reflection("r_b"), &s.reflections[4]);
  EXPECT_EQ(s.reflection("r_"), nullptr);
}

TEST(MemoryStateQueries, Selections) {
  const MemoryState s = fixture();
  const struct {
    std::string_view name;
    // No value selects the whole memory. An empty id is a real filter and selects nothing here,
    // because no message belongs to that conversation.
    std::optional<std::string_view> conversation;
    Ids unobserved, open, pending;
  } cases[] = {
      {"whole memory", std::nullopt, {"m_a1", "m_b1", "m_free"},
       {"o_a", "o_unknown_then_a", "o_b", "o_shared", "o_free", "o_none", "o_a"},
       {"r_ab", "r_discarded_a", "r_empty", "r_b"}},
      // The later duplicate of m_shared (conversation B) wins in the index; an
      // unknown first source is passed over.
      {"A", "conv_a", {"m_a1"}, {"o_a", "o_unknown_then_a"}, {"r_ab", "r_discarded_a"}},
      {"B", "conv_b", {"m_b1"}, {"o_b", "o_shared", "o_a"}, {"r_ab", "r_b"}},
      {"unknown", "conv_x", {}, {}, {}},
      {"the empty id", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(s.unobserved_in(c.conversation)), c.unobserved);
    EXPECT_EQ(ids_of(s.open_observations_in(c.conversation)), c.open);
    EXPECT_EQ(ids_of(s.pending_reflections_in(c.conversation)), c.pending);
  }
}

TEST(MemoryStateQueries, ObservationConversationReadsOnlyTheIndex) {
  const MemoryState s = fixture();
  const state::MessageIndex index = s.message_index();
  EXPECT_EQ(index.at("m_shared"), "conv_b");
  // A message without a conversation gets no entry, so an observation that cites it alone has no
  // conversation either.
  EXPECT_FALSE(index.contains("m_free"));
  EXPECT_EQ(MemoryState::observation_conversation(s.observations[1], index), "conv_a");
  EXPECT_EQ(MemoryState::observation_conversation(s.observations[5], index), std::nullopt);
  EXPECT_EQ(MemoryState::observation_conversation(s.observations[6], index), std::nullopt);
  EXPECT_EQ(MemoryState::observation_conversation(s.observations[0], {}), std::nullopt);
  // Gives m_free a conversation that the fixture's message lacks. Getting conv_z back shows that
  // the answer comes from the index passed in.
  const state::MessageIndex made_up{{"m_free", "conv_z"}};
  EXPECT_EQ(MemoryState::observation_conversation(s.observations[5], made_up), "conv_z");
}

TEST(MemoryStateQueries, NotesFor) {
  const MemoryState s = fixture();
  const struct {
    std::string_view name;
    // Separates a scope with no viewer list from one whose list is empty; neither yields notes.
    bool has_list;
    Ids handles;
    // Expected in the order the state stores them, not that of the handles: asking for alex and
    // then sam still gives n1 before n3.
    Ids notes;
  } cases[] = {
      {"no list", false, {}, {}},
      {"empty list", true, {}, {}},
      {"same viewer, other text; awaiting notes never", true, {"SAM2"}, {"n1"}},
      {"second handle matches", true, {"nobody", "alex"}, {"n3"}},
      {"both", true, {"alex", "sam"}, {"n1", "n3"}},
      {"too short to match", true, {"al"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audience::Scope scope;
    if (c.has_list) scope.viewers = c.handles;
    scope.withheld = c.handles.empty();
    EXPECT_EQ(ids_of(s.notes_for(scope)), c.notes);
  }
}

TEST(MemoryStateStats, Layers) {
  using state::LayerStats;
  MemoryState with_wiki = fixture();
  testing::add_page(with_wiki.wiki, "people/ann", {testing::claim("clm_1", {})});
  testing::add_page(with_wiki.wiki, "people/bo", {});
  const std::uint64_t wiki_chars = with_wiki.wiki.total_chars();
  // Keeps the wiki check below from passing on a count of zero.
  ASSERT_GT(wiki_chars, 0u);

  // A layer is written as items, characters, tokens, where tokens are a quarter of the characters
  // rounded up: 15 give 4 and 10 give 3. The largest context is written as UINT64_MAX / 4 + 1
  // because adding 3 first would wrap round to 2 and give 0.
  const struct {
    std::string_view name;
    MemoryState state;
    std::optional<std::uint64_t> context;
    state::CompactionStats expected;
  } cases[] = {
      {"default", MemoryState{}, std::nullopt, {}},
      {"context of 0", MemoryState{}, 0, {0, {}, {}, {}, {}, {}, LayerStats{1, 0, 0}}},
      {"largest context", MemoryState{}, UINT64_MAX,
       {0, {}, {}, {}, {}, {}, LayerStats{1, UINT64_MAX, UINT64_MAX / 4 + 1}}},
      // Messages: 5 + 3 + 1 + 4 + 1 + 1 characters; unobserved 5 + 1 + 4.
      // Seven open observations of "seen in <id>", four pending reflections.
      {"fixture", fixture(), 9,
       {4,
        {6, 15, 4},
        {3, 10, 3},
        {7, 8 * 7 + 3 + 16 + 3 + 8 + 6 + 6 + 3, 0},
        {4, 4 * 10 + 4 + 13 + 7 + 3, 0},
        {},
        LayerStats{1, 9, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the rows are const and leave two token counts at 0. For the fixture, the
    // observations come to 56 + 45 = 101 characters and 26 tokens, the reflections to 40 + 27 = 67
    // characters and 17 tokens.
    state::CompactionStats expected = c.expected;
    // Token estimates of the sums above.
    for (LayerStats* l : {&expected.open_observations, &expected.pending_reflections})
      l->tokens = (l->chars + 3) / 4;
    EXPECT_EQ(c.state.stats(c.context), expected);
  }
  const state::CompactionStats stats = with_wiki.stats();
  EXPECT_EQ(stats.wiki, (LayerStats{2, wiki_chars, (wiki_chars + 3) / 4}));
  // Fixes the member names and their order. Empty layers are written out with zeros, while a
  // missing context becomes null and is not dropped.
  EXPECT_EQ(platform::json::write_text(MemoryState{}.stats()),
            R"({"turn":0,"transcript":{"items":0,"chars":0,"tokens":0},"unobserved":{"items":0,"chars":0,"tokens":0},)"
            R"("open_observations":{"items":0,"chars":0,"tokens":0},)"
            R"("pending_reflections":{"items":0,"chars":0,"tokens":0},"wiki":{"items":0,"chars":0,"tokens":0},)"
            R"("context":null})");
}

}  // namespace
}  // namespace memory_domain
