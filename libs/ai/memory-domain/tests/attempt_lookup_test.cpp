/*
 * Exercises the lookups a step relies on before it may touch an attempt: finding the attempt at an
 * expected revision, finding the user message it answers, and asking whether an id is taken. The
 * tests build their own Fixture, a full state read from JSON whose first attempt is made live and
 * tied to a stored canonical message. They then edit that state in place through `live` and
 * `stored()` and expect a particular refusal text.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/state.hpp"
#include "state_support.hpp"

namespace {

namespace attempt = memory_domain::dag::attempt;
using brenvik_message::attempt_record::Phase;
using memory_domain::state::MemoryState;

// The full state fixture with its attempt's captured user message stored as
// a canonical memory message whose fingerprint the scope holds.
struct Fixture {
  MemoryState state;
  // Points into this object's own `state`, and is set after the move assignment that fills it.
  attempt::AttemptState* live = nullptr;

  Fixture() {
    auto read = memory_domain::state::read_text(memory_domain::testing::fixture_text("state/full.json"));
    EXPECT_TRUE(read) << read.error().message();
    state = std::move(*read);
    live = state.attempts.find(std::string(state.attempts.begin()->first));
    live->captured.attempt.phase = Phase::Running;
    // Above zero, so `Current` can also ask for the revision below it.
    live->revision = 3;
    auto& scope = live->captured.scope;
    auto record = memory_domain::testing::fixture_record<brenvik_message::session_record::MessageWithParts>(
        "state/canonical_record.json");
    auto* user = record.message.user();
    scope.user_message_id = record.message.id();
    scope.conversation_id = record.message.session_id();
    user->turn_id = scope.input.input_id;
    // Taken after the turn id is set and before the record is stored, so it describes exactly the
    // stored record.
    scope.input_fingerprint = *attempt::input_fingerprint(record);
    memory_domain::models::Message stored;
    stored.id = scope.user_message_id;
    stored.canonical = record;
    state.messages.push_back(stored);
  }
  brenvik_message::session_record::MessageWithParts& stored() { return *state.messages.back().canonical.get(); }
};

TEST(AttemptLookup, Current) {
  Fixture f;
  const std::string id = f.state.attempts.begin()->first;
  const std::uint64_t rev = f.live->revision;
  ASSERT_TRUE(attempt::current(f.state, id, rev));
  EXPECT_EQ(**attempt::current(f.state, id, rev), *f.live);
  EXPECT_EQ(attempt::current(f.state, "nope", rev).error(), "Unknown attempt");
  // With revision 3, both 4 and 2 are refused: the match is exact in either direction.
  EXPECT_EQ(attempt::current(f.state, id, rev + 1).error(), "Stale or terminal attempt");
  if (rev > 0) {
    EXPECT_EQ(attempt::current(f.state, id, rev - 1).error(), "Stale or terminal attempt");
  }
  for (Phase ended : {Phase::Stopped, Phase::Completed, Phase::Failed, Phase::Interrupted}) {
    f.live->captured.attempt.phase = ended;
    EXPECT_EQ(attempt::current(f.state, id, rev).error(), "Stale or terminal attempt");
  }
  f.live->captured.attempt.phase = Phase::AwaitingApproval;
  // At the largest revision there is no next one to move to, so the attempt is refused even though
  // revision and phase fit. The two checks after it show the order: a wrong revision or an ended
  // phase is reported as stale first.
  f.live->revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(attempt::current(f.state, id, f.live->revision).error(), "Attempt revision exhausted");
  EXPECT_EQ(attempt::current(f.state, id, 0).error(), "Stale or terminal attempt");
  f.live->captured.attempt.phase = Phase::Completed;
  EXPECT_EQ(attempt::current(f.state, id, f.live->revision).error(), "Stale or terminal attempt");
}

TEST(AttemptLookup, OriginalAndCheckUser) {
  Fixture f;
  ASSERT_TRUE(attempt::original(f.state, *f.live)) << attempt::original(f.state, *f.live).error();
  // Compared by address: the result is the record stored in the state, not a copy.
  EXPECT_EQ(*attempt::original(f.state, *f.live), &f.stored());

  auto* text = f.stored().parts.front().get_if<brenvik_message::session_record::TextPart>();
  ASSERT_NE(text, nullptr);
  text->text += "!";
  EXPECT_EQ(attempt::original(f.state, *f.live).error(), "Attempt input identity or fingerprint changed");
  // The text is put back, so the missing turn id is the one difference left.
  text->text.pop_back();
  f.stored().message.user()->turn_id.reset();
  EXPECT_EQ(attempt::original(f.state, *f.live).error(), "Attempt input identity or fingerprint changed");

  // A new fixture, as the first is altered by now. A message without a canonical record and a
  // message that is gone are refused alike.
  Fixture g;
  g.state.messages.back().canonical.reset();
  EXPECT_EQ(attempt::original(g.state, *g.live).error(), "Attempt input is no longer available");
  g.state.messages.pop_back();
  EXPECT_EQ(attempt::original(g.state, *g.live).error(), "Attempt input is no longer available");

  Fixture h;
  // Works on a copy and calls `check_user` directly, so the role check is reached without a
  // lookup.
  brenvik_message::session_record::MessageWithParts assistant = h.stored();
  assistant.message = brenvik_message::session_record::AssistantMessage{};
  EXPECT_EQ(attempt::check_user(h.live->captured.scope, assistant).error(),
            "Attempt input must be a canonical user message");
}

// Through the index the fingerprint of the record last checked is
// remembered: a record changed in place since, or a scope holding another
// fingerprint, is still refused, and the first check of either is unchanged.
TEST(AttemptLookup, OriginalThroughIndexRemembersOnlyThatRecord) {
  Fixture f;
  const memory_domain::dag::fold::Index index(f.state);
  const std::string changed = "Attempt input identity or fingerprint changed";
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(attempt::original(f.state, *f.live, &index)) << attempt::original(f.state, *f.live, &index).error();
    EXPECT_EQ(*attempt::original(f.state, *f.live, &index), &f.stored());
  }

  auto* text = f.stored().parts.front().get_if<brenvik_message::session_record::TextPart>();
  ASSERT_NE(text, nullptr);
  text->text += "!";
  EXPECT_EQ(attempt::original(f.state, *f.live, &index).error(), changed);
  // Asked twice, since a refusal must not be remembered as a pass for the changed record.
  EXPECT_EQ(attempt::original(f.state, *f.live, &index).error(), changed);
  text->text.pop_back();
  EXPECT_TRUE(attempt::original(f.state, *f.live, &index));

  auto& scope = f.live->captured.scope;
  const std::string kept = scope.input_fingerprint;
  // Now the scope changes and the record does not, so a remembered fingerprint still has to be
  // compared with the scope's present value.
  scope.input_fingerprint = "blake3:" + std::string(64, '0');
  EXPECT_EQ(attempt::original(f.state, *f.live, &index).error(), changed);
  scope.input_fingerprint = kept;
  EXPECT_TRUE(attempt::original(f.state, *f.live, &index));
}

TEST(AttemptLookup, Reserved) {
  Fixture f;
  const auto& scope = f.live->captured.scope;
  EXPECT_TRUE(attempt::reserved(f.state, f.live->captured.attempt.id));
  EXPECT_TRUE(attempt::reserved(f.state, scope.request_id));
  EXPECT_TRUE(attempt::reserved(f.state, scope.assistant_message_id));
  // The user message id stays free, because the message may be stored on its own before an attempt
  // starts from it.
  EXPECT_FALSE(attempt::reserved(f.state, scope.user_message_id));
  ASSERT_FALSE(f.state.stage_work.empty());
  EXPECT_TRUE(attempt::reserved(f.state, f.state.stage_work.begin()->first));
  EXPECT_FALSE(attempt::reserved(f.state, "unrelated"));
  // Ending the attempt does not release its ids.
  f.live->captured.attempt.phase = Phase::Completed;
  EXPECT_TRUE(attempt::reserved(f.state, scope.request_id));
}

}  // namespace
