// Removing a conversation (deleting, forgetting), turns, forgotten messages,
// source redaction and claim tracing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "memory_domain/forget.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/turns.hpp"
#include "state_support.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using forget::kRedactionMarker;
using forget::Mode;
using forget::Removed;
using models::ClaimStatus;
using models::ObservationStatus;
using models::ReflectionStatus;
using models::Speaker;
using state::MemoryState;
using testing::claim;
using testing::indented;
using testing::message;
using testing::observation;
using testing::reflection;
using Ids = std::vector<std::string>;

// Conversation "conv_gone" is removed. Its message msg_dup shares an id with a
// message of "conv_stay"; msg_free has no conversation.
MemoryState before_removal() {
  MemoryState s;
  s.turn = 7;
  // Two conversations share the id "conv_gone", so one removal leaves the second behind for a
  // further call to find.
  s.conversations = {testing::conversation("conv_stay", "stays"), testing::conversation("conv_gone", "goes"),
                     testing::conversation("conv_gone", "second with the id")};
  // "conv_gone" has four messages but three distinct ids, since msg_g1 occurs twice; the removal
  // reports 3.
  s.messages = {
      message("msg_g1", "conv_gone", Speaker::kUser, "I live in Aarhus"),
      message("msg_s1", "conv_stay", Speaker::kUser, "Hello"),
      message("msg_g2", "conv_gone", Speaker::kAssistant, "Noted"),
      message("msg_dup", "conv_gone", Speaker::kUser, "gone twin"),
      message("msg_dup", "conv_stay", Speaker::kUser, "staying twin"),
      message("msg_free", std::nullopt, Speaker::kSystem, "no conversation"),
      message("msg_g1", "conv_gone", Speaker::kTool, "a repeated id"),
  };
  s.turn_summaries.insert_or_assign("msg_g1", "Moved to Aarhus.");
  s.turn_summaries.insert_or_assign("msg_s1", "Greeting.");
  s.turn_summaries.insert_or_assign("msg_dup", "The twin's turn.");
  // Forgetting wipes an observation only when its sources all went. obs_elsewhere is held by
  // msg_s1 and obs_twin by the msg_dup that stays; obs_no_sources has nothing that could go, and
  // obs_earlier already carries the marker, so neither is counted.
  s.observations = {
      observation("obs_only_gone", {"msg_g1", "msg_g2"}),
      observation("obs_elsewhere", {"msg_g1", "msg_s1"}),
      observation("obs_twin", {"msg_dup"}),
      observation("obs_no_sources", {}),
      observation("obs_reflected", {"msg_g2"}, ObservationStatus::kReflected),
      observation("obs_earlier", {}, ObservationStatus::kDiscarded, std::string(kRedactionMarker)),
  };
  // The same rule one level up: ref_half survives because obs_elsewhere does. ref_earlier rests on
  // an observation redacted before this removal, so it is not counted either.
  s.reflections = {
      reflection("ref_pending", {"obs_only_gone"}),
      reflection("ref_half", {"obs_only_gone", "obs_elsewhere"}),
      reflection("ref_promoted", {"obs_reflected"}, ReflectionStatus::kPromoted, "worth keeping"),
      reflection("ref_rejected", {"obs_only_gone"}, ReflectionStatus::kRejected, "too vague"),
      reflection("ref_earlier", {"obs_earlier"}),
      reflection("ref_none", {}),
  };
  // Only clm_active counts as a wiped claim. clm_mixed still has ref_half behind it, clm_old is
  // superseded, and clm_no_sources never had a source to lose.
  testing::add_page(s.wiki, "people/me",
                    {claim("clm_active", {"ref_pending"}),
                     claim("clm_mixed", {"ref_pending", "ref_half"}),
                     claim("clm_old", {"ref_promoted"}, ClaimStatus::kSuperseded, "clm_active"),
                     claim("clm_no_sources", {})});
  // Claims are reached by position: index 2 is clm_old, so reordering the list above would give
  // the history to another claim.
  s.wiki.pages.find("people/me")->claims[2].history = {"an older text"};
  testing::add_page(s.wiki, "places/aarhus", {claim("clm_redacted", {"ref_rejected"}, ClaimStatus::kDeleted)});
  s.wiki.pages.find("places/aarhus")->claims[0].text = std::string(kRedactionMarker);
  s.wiki.pages.find("places/aarhus")->claims[0].history = {"kept"};
  testing::add_page(s.wiki, "topics/untouched", {claim("clm_other", {"ref_earlier"})});
  s.wiki.pages.find("people/me")->version = 4;
  testing::add_page(s.wiki, "people/saturated", {claim("clm_sat", {"ref_promoted"}, ClaimStatus::kDeleted)});
  // The largest 64-bit value; one more would wrap round to 0.
  s.wiki.pages.find("people/saturated")->version = UINT64_MAX;
  // Three kinds of mention: one whose reflections are both wiped, one that keeps ref_none, and one
  // that cites no reflection at all.
  s.wiki.unresolved = {
      {"men_wiped", "Aarhus", "lives in Aarhus", {}, {"ref_pending", "ref_promoted"}, 3, false},
      {"men_mixed", "Sam", "met Sam", {}, {"ref_pending", "ref_none"}, 3, false},
      {"men_empty", "Bo", "Bo", {}, {}, 3, false},
  };
  return s;
}

TEST(RemoveConversation, DeletingAndForgettingGoldens) {
  const MemoryState before = before_removal();
  // Pins the starting state too, so an edit to the fixture shows up here and not only as a
  // puzzling difference in the results.
  testing::expect_golden("forget/before.json", indented(before));
  // The four counts in `removed` are messages, observations, reflections and claims. Deleting
  // takes the messages alone, so its other counts are 0.
  const struct {
    std::string_view name;
    Mode mode;
    Removed removed;
    std::string_view golden;
  } cases[] = {
      // msg_g1, msg_g2, msg_dup: distinct ids of the conversation's messages.
      {"deleting", Mode::kDelete, {3, 0, 0, 0}, "forget/deleted.json"},
      // obs_only_gone, obs_reflected; ref_pending, ref_promoted, ref_rejected;
      // clm_active (clm_old was superseded, clm_redacted already wiped).
      {"forgetting", Mode::kForget, {3, 2, 3, 1}, "forget/forgotten.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState s = before;
    EXPECT_EQ(s.remove_conversation("conv_gone", c.mode), c.removed);
    testing::expect_golden(c.golden, indented(s));
    // The first conversation with the id went; the next with it goes now,
    // with nothing left to remove.
    MemoryState again = s;
    EXPECT_EQ(again.remove_conversation("conv_gone", c.mode), (Removed{0, 0, 0, 0}));
    // Zero counts and no result mean different things: the call before still found a conversation
    // with the id, this one finds none.
    EXPECT_EQ(again.remove_conversation("conv_gone", c.mode), std::nullopt);
    MemoryState unknown = s;
    EXPECT_EQ(unknown.remove_conversation("conv_nobody", c.mode), std::nullopt);
    // An unknown id must leave the state exactly as it was.
    EXPECT_EQ(unknown, s);
  }
  MemoryState s = before;
  ASSERT_TRUE(s.remove_conversation("conv_gone", Mode::kForget));
  // Fixes the names and order of the fields in the written text, using the counts of the
  // forgetting case.
  EXPECT_EQ(json::write_text(Removed{3, 2, 3, 1}), R"({"messages":3,"observations":2,"reflections":3,"claims":1})");
}

TEST(Turns, ConversationTurns) {
  MemoryState s;
  // Messages of other conversations, and one of none, are mixed in between, so the turns of "c"
  // must be gathered across the gaps.
  s.messages = {
      message("u1", "c", Speaker::kUser, ""),      message("a1", "c", Speaker::kAssistant, ""),
      message("x1", "other", Speaker::kUser, ""),  message("t1", "c", Speaker::kTool, ""),
      message("n1", std::nullopt, Speaker::kUser, ""), message("u2", "c", Speaker::kUser, ""),
      message("u3", "c", Speaker::kUser, ""),      message("a3", "c", Speaker::kAssistant, ""),
      message("g1", "greeted", Speaker::kAssistant, ""), message("s1", "greeted", Speaker::kSystem, ""),
      message("u4", "greeted", Speaker::kUser, ""),
  };
  // A user message opens a turn and an assistant message finishes it. For "c", u2 follows t1 and
  // opens turn 2, which stays unfinished because u3 opens turn 3 at once. "greeted" begins without
  // a user message, so g1 and s1 form a first turn of their own, finished by g1.
  const struct {
    std::string_view name;
    std::string_view conversation;
    std::vector<std::pair<Ids, bool>> turns;  // ids, finished; numbered from 1
  } cases[] = {
      {"user, assistant, tool, user, user, assistant", "c",
       {{{"u1", "a1", "t1"}, true}, {{"u2"}, false}, {{"u3", "a3"}, true}}},
      {"starts with a greeting", "greeted", {{{"g1", "s1"}, true}, {{"u4"}, false}}},
      {"unknown", "nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<turns::Turn> got = turns::conversation_turns(s, c.conversation);
    ASSERT_EQ(got.size(), c.turns.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      Ids ids;
      for (const models::Message& m : got[i].messages) ids.push_back(m.id);
      EXPECT_EQ(ids, c.turns[i].first);
      EXPECT_EQ(got[i].finished(), c.turns[i].second);
      EXPECT_EQ(got[i].number, i + 1);
      // A turn's key is the id of its first message, whatever the speaker: "g1" for the greeting.
      EXPECT_EQ(got[i].key(), c.turns[i].first.front());
    }
  }
  const std::vector<turns::Turn> got = turns::conversation_turns(s, "c");
  EXPECT_TRUE(got[0].contains("t1"));
  EXPECT_FALSE(got[1].contains("t1"));
  EXPECT_FALSE(got[2].contains("t1"));
  // A turn without messages has an empty key and counts as unfinished.
  EXPECT_EQ(turns::Turn{}.key(), "");
  EXPECT_FALSE(turns::Turn{}.finished());
}

TEST(Turns, ForgottenMessageIds) {
  MemoryState s;
  s.messages = {message("m1", "c", Speaker::kUser, "still here")};
  // m1 is still stored, yet it counts as forgotten, because a deletion observation names it; m2
  // comes from the same observation without being stored.
  models::Observation deletion = observation("o1", {"m1", "m2"});
  deletion.kind = models::ObservationKind::kDeletion;
  // A redacted observation gives its sources as well, here m3. The text must equal the marker
  // exactly: the trailing space in o4 keeps m5 out, and o3 is an ordinary observation.
  s.observations = {deletion, observation("o2", {"m3"}, ObservationStatus::kOpen, std::string(kRedactionMarker)),
                    observation("o3", {"m4"}),
                    observation("o4", {"m5"}, ObservationStatus::kOpen, std::string(kRedactionMarker) + " ")};
  EXPECT_EQ(turns::forgotten_message_ids(s), (std::set<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(turns::forgotten_message_ids(MemoryState{}).empty());
}

// Message, observation and reflection ids each occur twice with different contents, so a trace
// that took the later record would differ from the golden. Some cited ids exist nowhere: msg_gone,
// obs_missing and ref_missing.
MemoryState traced_state() {
  MemoryState s;
  s.messages = {message("msg_1", "c", Speaker::kUser, "one"), message("msg_2", "c", Speaker::kUser, "two"),
                message("msg_1", "c", Speaker::kUser, "later duplicate")};
  s.observations = {observation("obs_1", {"msg_1", "msg_gone"}), observation("obs_2", {"msg_2", "msg_1"}),
                    observation("obs_1", {"msg_2"})};
  s.reflections = {reflection("ref_1", {"obs_1", "obs_2"}), reflection("ref_2", {"obs_2", "obs_missing"}),
                   reflection("ref_1", {"obs_2"})};
  // clm_a names clm_b as its successor and clm_b names clm_c, so tracing clm_c has to follow these
  // links backwards. The claims are listed out of chain order, and clm_c cites ref_1 twice.
  testing::add_page(s.wiki, "people/me",
                    {claim("clm_a", {"ref_1"}, ClaimStatus::kSuperseded, "clm_b"),
                     claim("clm_c", {"ref_1", "ref_missing", "ref_2", "ref_1"}),
                     claim("clm_b", {}, ClaimStatus::kSuperseded, "clm_c")});
  testing::add_page(s.wiki, "people/loop",
                    {claim("clm_x", {}, ClaimStatus::kSuperseded, "clm_y"),
                     claim("clm_y", {}, ClaimStatus::kSuperseded, "clm_x")});
  // clm_d has no sources and no claim names it as successor, so each list in its trace is empty.
  testing::add_page(s.wiki, "people/elsewhere", {claim("clm_d", {}, ClaimStatus::kSuperseded, "clm_c")});
  return s;
}

TEST(TraceClaim, Goldens) {
  const MemoryState s = traced_state();
  const struct {
    std::string_view name;
    std::string_view claim;
    std::string_view golden;
  } cases[] = {
      // C replaced B, B replaced A; reflections per source id (repeats kept),
      // a shared observation once, a missing message skipped.
      {"chain", "clm_c", "trace/chain.json"},
      {"end of the chain", "clm_a", "trace/end.json"},
      // X and Y name each other: Y, then X itself, then the repeat stops it.
      {"loop", "clm_x", "trace/loop.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto traced = s.trace_claim(c.claim);
    ASSERT_TRUE(traced);
    testing::expect_golden(c.golden, json::to_text(*traced, {json::Layout::kIndented}));
  }
  // An unknown claim gives no trace at all, as opposed to a trace with empty lists.
  EXPECT_EQ(s.trace_claim("clm_nobody"), std::nullopt);
}

TEST(TraceClaim, ListsAreNeverAbsent) {
  const MemoryState s = traced_state();
  auto traced = s.trace_claim("clm_d");
  ASSERT_TRUE(traced);
  const json::Object& o = traced->object();
  // The size is asserted first because the loops below read the members by position, which makes
  // their order part of the check.
  ASSERT_EQ(o.size(), 6u);
  const char* keys[] = {"page", "claim", "replaces", "reflections", "observations", "messages"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(o[i].key(), keys[i]);
  // Positions 0 and 1 are the page and the claim; the four lists start at 2.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(o[i].value().array().empty()) << keys[i];
}

TEST(RedactSources, WipesFirstMatchesAndListsThem) {
  MemoryState base;
  // obs_1 and ref_1 each occur twice, and only the first of each may be wiped.
  base.observations = {observation("obs_1", {"msg_1"}, ObservationStatus::kReflected),
                       observation("obs_2", {"msg_2"}), observation("obs_1", {"msg_9"})};
  base.reflections = {reflection("ref_1", {"obs_1", "obs_missing"}, ReflectionStatus::kPromoted, "kept"),
                      reflection("ref_2", {"obs_2", "obs_1"}), reflection("ref_1", {"obs_2"})};
  testing::add_page(base.wiki, "p", {claim("clm_1", {"ref_1"})});

  const struct {
    std::string_view name;
    Ids given;
    Ids wiped;
    // One flag per record by position, so the last flag in each list stands for the second obs_1
    // or ref_1.
    std::vector<bool> observations_wiped, reflections_wiped;
  } cases[] = {
      {"one reflection, one observation gone", {"ref_1"}, {"ref_1", "obs_1"}, {true, false, false},
       {true, false, false}},
      {"unknown", {"ref_nobody"}, {}, {false, false, false}, {false, false, false}},
      {"none given", {}, {}, {false, false, false}, {false, false, false}},
      {"twice", {"ref_2", "ref_2"}, {"ref_2", "obs_2", "obs_1", "ref_2", "obs_2", "obs_1"}, {true, true, false},
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState s = base;
    // The returned list follows the calls and is not reduced to distinct ids: ref_2 given twice
    // yields ref_2, obs_2, obs_1 and then the same three again. A missing source such as
    // obs_missing is left out.
    EXPECT_EQ(s.redact_sources(c.given), c.wiped);
    for (std::size_t i = 0; i < s.observations.size(); ++i) {
      EXPECT_EQ(s.observations[i].text == kRedactionMarker, c.observations_wiped[i]) << i;
      // Statuses and sources stay.
      EXPECT_EQ(s.observations[i].status, base.observations[i].status);
      EXPECT_EQ(s.observations[i].source_message_ids, base.observations[i].source_message_ids);
    }
    for (std::size_t i = 0; i < s.reflections.size(); ++i) {
      EXPECT_EQ(s.reflections[i].text == kRedactionMarker, c.reflections_wiped[i]) << i;
      EXPECT_EQ(s.reflections[i].status, base.reflections[i].status);
      EXPECT_EQ(s.reflections[i].status_reason, base.reflections[i].status_reason);
    }
    // clm_1 cites ref_1, but redacting sources leaves the wiki's claims alone.
    EXPECT_EQ(s.wiki, base.wiki);
    if (c.wiped.empty()) {
      EXPECT_EQ(s, base);
    }
  }
  MemoryState s = base;
  s.redact_sources({"ref_1"});
  // Links redaction to the forgotten ids: wiping the first obs_1 makes msg_1 forgotten, while
  // msg_9 belongs to the second obs_1 and stays out.
  EXPECT_EQ(turns::forgotten_message_ids(s), (std::set<std::string>{"msg_1"}));
  MemoryState no_reflections;
  no_reflections.observations = base.observations;
  // Without the reflection there is no way to its observations, so nothing is wiped although obs_1
  // exists.
  EXPECT_TRUE(no_reflections.redact_sources({"ref_1"}).empty());
}

}  // namespace
}  // namespace memory_domain
