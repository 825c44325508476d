// Attempt views and the write path, the admission check of repeated
// requests, stop and fail in every phase, and the interruption of attempts
// an earlier process left open.
#include <gtest/gtest.h>

#include "attempt_fixture.hpp"
#include "memory/inner.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;

// The admission leaves the attempt Queued at revision 0, and one accepted change takes it to
// revision 1. The view handed back by the change has to equal the one a later lookup returns, so a
// caller may use it without reading again.
TEST(AttemptViews, WritePathReadsTheCommitsOwnViewAndAnnouncesIt) {
  World world;
  auto turn = world.turn();
  AttemptView queued = world.admitted(turn);
  EXPECT_EQ(queued.phase(), ar::Phase::Queued);
  EXPECT_EQ(queued.state.revision, 0u);

  // The second argument is the revision the caller last saw. It has to match the stored one, here
  // 0; the next test passes 5 for the same state and is refused as stale.
  auto changed = world.memory().change_attempt(queued.id(), 0, ar::Phase::Stopped);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(changed->phase(), ar::Phase::Stopped);
  EXPECT_EQ(changed->state.revision, 1u);
  // The view names the commit that wrote it, so its node is the newest head of the ledger.
  EXPECT_EQ(changed->node.text(), world.memory().dag_heads().back());
  EXPECT_EQ(*world.memory().attempt(queued.id()), *changed);

  const auto events = world.changed_events();
  // One event comes from the admission and one from the stop, so the last entry is the stop.
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : events.back()) keys.push_back(key);
  // Comparing whole vectors pins the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"memory_id", "conversation_id", "attempt_id", "revision", "node", "phase"}));
  EXPECT_EQ(events.back().find("memory_id")->string(), "mem_1");
  EXPECT_EQ(events.back().find("conversation_id")->string(), world.conversation());
  // The revision has to travel as a JSON number, not as text, before its value is compared.
  EXPECT_TRUE(events.back().find("revision")->is_number());
  EXPECT_EQ(events.back().find("revision")->as_u64(), 1u);
  EXPECT_EQ(events.back().find("node")->string(), changed->node.text());
  EXPECT_EQ(events.back().find("phase")->string(), "Stopped");
}

TEST(AttemptViews, RefusedChangesAnnounceNothing) {
  World world;
  auto turn = world.turn();
  AttemptView queued = world.admitted(turn);
  // Counted after the admission, so that only events of the refused calls could change it.
  const auto before = world.changed_events().size();

  // Refusals from the ledger carry the prefix "invalid memory change: ", while the plain lookup of
  // an unknown id below answers "Attempt not found" without it.
  EXPECT_TRUE(failed_with(world.memory().change_attempt(queued.id(), 5, ar::Phase::Stopped),
                          "invalid memory change: Stale or terminal attempt"));
  EXPECT_TRUE(failed_with(world.memory().change_attempt("att_none", 0, ar::Phase::Stopped),
                          "invalid memory change: Unknown attempt"));
  EXPECT_TRUE(failed_with(world.memory().attempt("att_none"), "Attempt not found"));
  EXPECT_EQ(world.changed_events().size(), before);
  EXPECT_EQ(*world.memory().attempt(queued.id()), queued);
}

TEST(AttemptViews, SameAdmissionFindsTheEarlierRequestOrRefusesAChangedOne) {
  World world;
  auto turn = world.turn();
  AttemptView queued = world.admitted(turn);

  // The result has two layers: an error means a conflict with a saved admission, and a value holds
  // either the earlier attempt or nothing when the request is new.
  auto same = world.memory().same_admission(turn.captured, &turn.input);
  ASSERT_TRUE(same.has_value());
  ASSERT_TRUE(same->has_value());
  EXPECT_EQ(**same, queued);
  // With no input to compare, the captured attempt alone is enough to find the earlier request.
  auto without_input = world.memory().same_admission(turn.captured, nullptr);
  ASSERT_TRUE(without_input && *without_input);

  auto fresh = world.turn();
  auto none = world.memory().same_admission(fresh.captured, &fresh.input);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Each case changes one field of a request that is already saved. The first two show that
  // sharing either the request id or the attempt id ties a request to the earlier admission; from
  // then on everything else has to agree too, or the answer is a conflict rather than "not found".
  const struct {
    std::string_view name;
    std::function<void(World::Turn&)> change;
  } cases[] = {
      {"same request id, another attempt id", [](World::Turn& t) { t.captured.attempt.id = "att_other"; }},
      {"same attempt id, another request id", [](World::Turn& t) { t.captured.scope.request_id = "req_other"; }},
      {"another model", [](World::Turn& t) { t.captured.attempt.model = "other-model"; }},
      {"not queued", [](World::Turn& t) { t.captured.attempt.phase = ar::Phase::Running; }},
      {"usage spent", [](World::Turn& t) { t.captured.attempt.usage.output = 1; }},
      {"an error", [](World::Turn& t) { t.captured.attempt.error = "boom"; }},
      {"another assistant id", [](World::Turn& t) { t.captured.scope.assistant_message_id = "msg_else"; }},
      {"another authority", [](World::Turn& t) { t.captured.scope.authority.credential_identity = "x"; }},
      {"an input the memory does not hold",
       [](World::Turn& t) { t.input.parts[0].get_if<sr::TextPart>()->text = "something else"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps the changes from adding up.
    World::Turn changed = turn;
    c.change(changed);
    auto found = world.memory().same_admission(changed.captured, &changed.input);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), "Request identity conflicts with saved admission");
    EXPECT_EQ(found.error().kind(), ServiceError::Kind::kBadRequest);
  }
}

// An exact repeat gets the first attempt back, a repeat with a changed field is a conflict, and a
// new request is refused while the first attempt is still open.
TEST(AttemptAdmission, RepeatedAndConflictingAdmissions) {
  World world;
  auto turn = world.turn();
  AttemptView first = world.admitted(turn);
  // Taken after the first admission; the exact repeat must not add a node to it.
  const auto nodes = fixture::stored_nodes(world.memory_folder()).size();

  auto again = world.memory().admit_attempt(turn.captured, &turn.input);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, first);
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);

  auto conflicting = turn;
  conflicting.captured.attempt.binding.account_ref = "acct-2";
  EXPECT_TRUE(failed_with(world.memory().admit_attempt(conflicting.captured, &conflicting.input),
                          "Request identity conflicts with saved admission"));

  // The ledger's own refusal, without the prefix, when no earlier admission explains it.
  auto second = world.turn();
  EXPECT_TRUE(failed_with(world.memory().admit_attempt(second.captured, &second.input),
                          "Attempt identity is reused or memory already has active work"));

  // The first attempt is still queued during these cases, yet each one gets its own text and not
  // the one about active work. These checks therefore have to come before the ledger's refusal.
  const struct {
    std::string_view name;
    std::function<void(World::Turn&)> change;
    std::string_view text;
  } refusals[] = {
      {"another memory", [](World::Turn& t) { t.captured.scope.memory_id = "mem_2"; },
       "Attempt does not match memory or initial state"},
      {"not in initial form", [](World::Turn& t) { t.captured.attempt.usage.input = 3; },
       "Attempt does not match memory or initial state"},
      {"invalid scope", [](World::Turn& t) { t.captured.scope.heads.clear(); },
       "Captured attempt has invalid input revision references"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto t = world.turn();
    c.change(t);
    EXPECT_TRUE(failed_with(world.memory().admit_attempt(t.captured, &t.input), c.text));
  }
}

TEST(AttemptAdmission, NeedsALiveConversation) {
  World world;
  // A conversation with an imported source cannot take an attempt, even though nothing else about
  // the turn is wrong.
  const std::string imported = world.start_conversation("claude");
  auto turn = world.turn("hi", imported);
  EXPECT_TRUE(failed_with(world.memory().admit_attempt(turn.captured, &turn.input), "Attempt needs a live conversation"));
}

// Puts an attempt in `phase` through the ledger.
AttemptView in_phase(World& world, ar::Phase phase) {
  auto turn = world.turn();
  // Queued is what an admission leaves behind, so no further change is needed.
  if (phase == ar::Phase::Queued) return world.admitted(turn);
  AttemptView view = world.running(turn);
  if (phase == ar::Phase::Running) return view;
  // Failed goes through the fail call, which also records the error text; the other closing phases
  // are plain changes that need the view's current revision.
  Memory::AttemptResult moved = phase == ar::Phase::Failed ? world.memory().fail_active_attempt(view.id())
                                                           : world.memory().change_attempt(view.id(), view.state.revision, phase);
  EXPECT_TRUE(moved.has_value()) << (moved ? "" : moved.error().message());
  return *moved;
}

// Stopping an open attempt commits one node. Stopping a closed one is no error: it returns the
// stored view unchanged and commits nothing, but still cancels a token registered for it.
TEST(AttemptStop, EveryPhase) {
  const struct {
    std::string_view name;
    ar::Phase before;
    ar::Phase after;
    bool writes;
  } cases[] = {
      {"queued", ar::Phase::Queued, ar::Phase::Stopped, true},
      {"running", ar::Phase::Running, ar::Phase::Stopped, true},
      {"stopped", ar::Phase::Stopped, ar::Phase::Stopped, false},
      {"failed", ar::Phase::Failed, ar::Phase::Failed, false},
      {"interrupted", ar::Phase::Interrupted, ar::Phase::Interrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    AttemptView view = in_phase(world, c.before);
    // A registered stop token is cancelled whatever the phase.
    platform::async::CancellationToken token;
    {
      // The inner scope releases the mutex before stop_attempt runs, which has to reach this same
      // map to find the token.
      auto& inner = world.memory().inner();
      const std::lock_guard lock(inner.active_attempts_mutex);
      // The map gets a copy of the token, and cancelling that copy shows in the local one checked
      // at the end. An entry already present under this id is replaced.
      inner.active_attempts.insert_or_assign(view.id(), memory::ActiveAttempt{99, token});
    }
    // Counted after the attempt reached its phase, so the difference is the work of the stop
    // alone: one node for queued and running, none for the rest.
    const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
    auto stopped = world.memory().stop_attempt(view.id());
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_EQ(stopped->phase(), c.after);
    EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes + (c.writes ? 1 : 0));
    if (!c.writes) {
      EXPECT_EQ(*stopped, view);
    }
    EXPECT_TRUE(token.is_cancelled());
  }
}

TEST(AttemptStop, AStoppedQueuedAttemptIsTheAnswerToItsRepeat) {
  World world;
  auto turn = world.turn();
  AttemptView queued = world.admitted(turn);
  auto stopped = world.memory().stop_attempt(queued.id());
  ASSERT_TRUE(stopped.has_value());
  auto twice = world.memory().stop_attempt(queued.id());
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *stopped);
  // The repeat of a stopped request is answered with the stopped attempt instead of being run,
  // which is why the scripted provider below counts no calls.
  auto repeat = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_TRUE(repeat.has_value()) << repeat.error().message();
  EXPECT_EQ(*repeat, *stopped);
  EXPECT_EQ(world.scripted()->calls(), 0);
  EXPECT_TRUE(failed_with(world.memory().stop_attempt("att_unknown"), "Attempt not found"));
}

// Open attempts end as Failed with one fixed error text. Attempts that are already stopped or
// interrupted keep their phase, and their view comes back exactly as it was.
TEST(AttemptFail, EveryPhaseRecordsTheFixedText) {
  const struct {
    std::string_view name;
    ar::Phase before;
    ar::Phase after;
  } cases[] = {
      {"queued", ar::Phase::Queued, ar::Phase::Failed},
      {"running", ar::Phase::Running, ar::Phase::Failed},
      {"stopped", ar::Phase::Stopped, ar::Phase::Stopped},
      {"interrupted", ar::Phase::Interrupted, ar::Phase::Interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    AttemptView view = in_phase(world, c.before);
    auto failed = world.memory().fail_active_attempt(view.id());
    ASSERT_TRUE(failed.has_value()) << failed.error().message();
    EXPECT_EQ(failed->phase(), c.after);
    if (c.after == ar::Phase::Failed) EXPECT_EQ(failed->state.captured.attempt.error, "Response execution did not complete");
    else EXPECT_EQ(*failed, view);
  }
}

// Only the attempt still open is changed when the memory is opened again, and a second pass finds
// nothing left to do.
TEST(AttemptRecovery, InterruptsOpenAttemptsOnceAcrossReopening) {
  World world;
  AttemptView queued = in_phase(world, ar::Phase::Queued);
  // The first attempt has to be closed before the next is admitted, because a memory refuses a new
  // attempt while one is active.
  AttemptView done = *world.memory().change_attempt(queued.id(), 0, ar::Phase::Stopped);
  AttemptView running = in_phase(world, ar::Phase::Running);

  // A second Memory on the same folder plays the part of the next process: it knows only what was
  // stored.
  auto reopened = Memory::load(fixture::open_store(world.memory_folder()), fixture::silent());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  ASSERT_TRUE(reopened->interrupt_unfinished_attempts().has_value());
  EXPECT_EQ(reopened->attempt(running.id())->phase(), ar::Phase::Interrupted);
  EXPECT_EQ(*reopened->attempt(done.id()), done);
  // Counted after the first pass, so the equal count below proves that the second pass commits
  // nothing.
  const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
  ASSERT_TRUE(reopened->interrupt_unfinished_attempts().has_value());
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
}

}  // namespace
}  // namespace memory_service
