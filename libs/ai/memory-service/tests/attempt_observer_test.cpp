// The attempt stream observer: pieces and their offsets, character
// boundaries, restarts, the guard after a stop or another writer's change,
// the credential gate, and output buffered on a manual clock.
#include <gtest/gtest.h>

#include <chrono>

#include <brenvik_protocol/identity.hpp>
#include <platform/async/clock.hpp>
#include <testing_support/wait.hpp>

#include "attempt_fixture.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
using memory::attempt_observer::AttemptObserver;
using memory::attempt_observer::AttemptOutputNotice;
using Notices = std::vector<AttemptOutputNotice>;

// What a test needs to follow one observed attempt. The view in running is the one from before any
// output and is not updated; the current one comes from the observer. The mutex guards the
// notices, and both are shared with the callback.
struct Observed {
  AttemptView running;
  AttemptObserver observer;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();

  // Returns a copy made under the lock, so a test can look through it while the timer may still be
  // adding notices.
  Notices seen() const {
    const std::lock_guard lock(*mutex);
    return *notices;
  }
};

Observed observe(World& world) {
  AttemptView running = world.running(world.turn());
  auto mutex = std::make_shared<std::mutex>();
  auto notices = std::make_shared<Notices>();
  // The callback owns its share of the mutex and the list. It therefore stays valid when the
  // locals here are gone and the observer has been moved into the result.
  auto observer = world.memory().observe_attempt(running.id(), [mutex, notices](AttemptOutputNotice notice) {
    const std::lock_guard lock(*mutex);
    notices->push_back(std::move(notice));
  });
  // An ASSERT would not compile here, since it returns without a value from a function that must
  // return one.
  EXPECT_TRUE(observer.has_value()) << (observer ? "" : observer.error().message());
  return Observed{running, std::move(*observer), mutex, notices};
}

// Reads the nodes back from the folder, not from the observer, so the tests compare what was
// really stored. Whole payloads are kept because the offsets matter as well as the text.
std::vector<payload::AttemptProgress> progress_nodes(const World& world) {
  std::vector<payload::AttemptProgress> out;
  for (const auto& node : fixture::stored_nodes(world.memory_folder()))
    if (const auto* p = std::get_if<payload::AttemptProgress>(&node.payload)) out.push_back(*p);
  return out;
}

TEST(AttemptObserver, LongOutputIsCommittedInPiecesWithFollowingOffsets) {
  World world;
  Observed o = observe(world);
  // The answer's first text goes at once, however long, in pieces.
  ASSERT_TRUE(o.observer.observe(std::string(40'000, 'a')).has_value());

  const auto nodes = progress_nodes(world);
  ASSERT_EQ(nodes.size(), 3u);
  // 40,000 bytes make two full pieces of 16,384 and a rest of 7,232. The offsets expected below
  // are therefore 0, 16,384 and 32,768.
  const std::size_t sizes[] = {16'384, 16'384, 7'232};
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].delta.size(), sizes[i]);
    EXPECT_EQ(nodes[i].offset, offset);
    offset += nodes[i].delta.size();
  }
  const auto notices = o.seen();
  ASSERT_EQ(notices.size(), 3u);
  // The last notice must name the revision and node at which the observer's own view ended, so a
  // listener can tie what it was told to the saved attempt.
  EXPECT_EQ(notices.back().revision, o.observer.view().state.revision);
  EXPECT_EQ(notices.back().node, o.observer.view().node.text());
  EXPECT_EQ(notices.back().delta->size(), 7'232u);
  EXPECT_EQ(o.observer.view().state.partial, std::string(40'000, 'a'));
}

TEST(AttemptObserver, NoPieceSplitsACharacter) {
  World world;
  Observed o = observe(world);
  // The character's three bytes take offsets 16,383 to 16,385, so a cut at 16,384 would fall after
  // its first byte. The cut has to move back to 16,383, which leaves 3 + 100 = 103 bytes for the
  // second piece.
  const std::string text = std::string(16'383, 'a') + "\xE2\x82\xAC" + std::string(100, 'b');  // the euro sign at the cut
  ASSERT_TRUE(o.observer.observe(text).has_value());
  // Makes sure the tail is stored before the nodes are counted, whether or not observe has already
  // written it.
  ASSERT_TRUE(o.observer.flush().has_value());
  const auto nodes = progress_nodes(world);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].delta, std::string(16'383, 'a'));
  EXPECT_TRUE(nodes[1].delta.starts_with("\xE2\x82\xAC"));
  EXPECT_EQ(nodes[0].delta + nodes[1].delta, text);
}

TEST(AttemptObserver, EmptyTextWritesNothingAndARestartRecordsTheOffset) {
  World world;
  Observed o = observe(world);
  // Starting the attempt has already stored nodes, so the test compares against this count and not
  // against zero.
  const auto before = fixture::stored_nodes(world.memory_folder()).size();
  ASSERT_TRUE(o.observer.observe(std::string_view()).has_value());
  ASSERT_TRUE(o.observer.checkpoint().has_value());
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), before);

  ASSERT_TRUE(o.observer.observe(std::string_view("first try")).has_value());
  // No value at all means that the answer starts over, unlike the empty text above, which is a
  // value and changes nothing.
  ASSERT_TRUE(o.observer.observe(std::nullopt).has_value());
  const auto nodes = fixture::stored_nodes(world.memory_folder());
  ASSERT_EQ(nodes.size(), before + 2);  // the text, then the restart
  const auto* restarted = std::get_if<payload::AttemptRestarted>(&nodes.back().payload);
  ASSERT_NE(restarted, nullptr);
  // The offset is the length of the text given up: "first try" has 9 bytes.
  EXPECT_EQ(restarted->offset, 9u);
  EXPECT_EQ(o.observer.view().state.partial, "");
  const auto notices = o.seen();
  ASSERT_EQ(notices.size(), 2u);
  // A listener tells a restart from new text by the missing delta.
  EXPECT_FALSE(notices.back().delta.has_value());
}

TEST(AttemptObserver, InvalidBoundaryIsRefused) {
  World world;
  Observed o = observe(world);
  // Every byte is a UTF-8 continuation byte, so no place in the piece starts a character and no
  // valid cut exists. The extra byte makes the text longer than one piece, which forces the search
  // for a cut.
  auto seen = o.observer.observe(std::string(memory::attempt_observer::kPieceBytes + 1, '\x80'));
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().kind(), memory_llm::LlmError::Kind::kInvalidOutput);
  EXPECT_EQ(seen.error().message(), "Invalid output boundary");
  // The refusal comes before any write, so no part of the bad text is stored.
  EXPECT_TRUE(progress_nodes(world).empty());
}

TEST(AttemptObserver, RefusesEverythingOnceTheAttemptStopsOrChangesElsewhere) {
  {
    SCOPED_TRACE("stopped with text buffered");
    World world;
    Observed o = observe(world);
    ASSERT_TRUE(o.observer.observe(std::string_view("kept")).has_value());
    ASSERT_TRUE(o.observer.flush().has_value());
    // This text comes close behind a commit and is still in the buffer when the stop lands. It
    // must not reach the ledger afterwards.
    ASSERT_TRUE(o.observer.observe(std::string_view(" never shown")).has_value());
    ASSERT_TRUE(world.memory().stop_attempt(o.running.id()).has_value());
    // Counted after the stop, so that the stop's own node is not mistaken for late output.
    const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
    // The braced list is evaluated from left to right, so all three calls are made before the
    // first result is checked. A refused call must not let the next one through.
    for (auto result : {o.observer.checkpoint(), o.observer.flush(), o.observer.observe(std::string_view("more"))}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), memory_llm::LlmError::Kind::kRejected);
      EXPECT_EQ(result.error().message(), "Attempt no longer admits output");
    }
    EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
    EXPECT_EQ(world.memory().attempt(o.running.id())->state.partial, "kept");
    EXPECT_EQ(o.observer.admit("configured", configured_identity()).error(), "Attempt no longer admits output");
    // A stopped attempt cannot be given a new observer either.
    EXPECT_TRUE(failed_with(world.memory().observe_attempt(o.running.id()).transform([](auto&& ob) { return ob.view(); }),
                            "Attempt no longer admits output"));
  }
  {
    SCOPED_TRACE("another writer's node, still running");
    World world;
    Observed o = observe(world);
    // Written straight to the ledger, behind the observer's back. It names the revision and offset
    // the attempt had at the start, so it is accepted and leaves the observer's view out of date.
    auto other = world.memory().ledger()->commit(
        payload::AttemptProgress{o.running.id(), o.running.state.revision, 0, "from elsewhere"});
    ASSERT_TRUE(other.has_value());
    // Shows that the refusal below comes from the changed attempt and not from its phase.
    ASSERT_EQ(world.memory().attempt(o.running.id())->phase(), ar::Phase::Running);
    auto checked = o.observer.checkpoint();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "Attempt no longer admits output");
  }
}

TEST(AttemptObserver, ACachedGuardDecidesAsAFreshOne) {
  // A cache remembers the memory's id after its first check; every later
  // check with it must still refuse a view of another memory, whichever
  // memory it is checked against, as a check without a cache does.
  World world;
  World elsewhere;
  const AttemptView running = world.running(world.turn());
  // Differs from the valid view in the memory id alone, so nothing else can cause the refusal.
  AttemptView foreign = running;
  foreign.state.captured.scope.memory_id = "mem_other";
  // The order matters because all cases share one cache. The first fills it, the second and fourth
  // try to get a wrong view past it, and the third and last show that a refusal does not spoil it
  // for the right view.
  const struct {
    std::string_view name;
    const World* against;
    const AttemptView* view;
    bool admits;
  } cases[] = {
      {"its own view", &world, &running, true},
      {"a view naming another memory", &world, &foreign, false},
      {"its own view again", &world, &running, true},
      {"checked against another memory", &elsewhere, &running, false},
      {"back on its memory", &world, &running, true},
  };
  memory::attempt_observer::InputCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Memory& memory = c.against->memory();
    EXPECT_EQ(memory::attempt_observer::guard(memory, *c.view).has_value(), c.admits);
    // The same question as the line before, now with the cache; both must give the answer listed
    // in the case.
    EXPECT_EQ(memory::attempt_observer::guard(memory, *c.view, &cache).has_value(), c.admits);
  }
}

TEST(AttemptObserver, ItsViewFollowsTheSavedAttemptThroughEveryChange) {
  // The observer brings its view up to date from what each change touched;
  // after every kind of change it must equal the attempt read back whole.
  World world;
  World::Turn turn = world.turn();
  turn.captured.attempt.tools.web_search = true;
  AttemptView running = world.running(turn);
  auto observer = world.memory().observe_attempt(running.id());
  ASSERT_TRUE(observer.has_value());
  const auto same_as_saved = [&](std::string_view step) {
    SCOPED_TRACE(step);
    auto saved = world.memory().attempt(running.id());
    ASSERT_TRUE(saved.has_value());
    // Compares the whole view, so a field that the observer forgot to update fails at the step
    // that changed it.
    EXPECT_EQ(observer->view(), *saved);
  };

  ASSERT_TRUE(observer->observe(std::string_view("some text")).has_value());
  ASSERT_TRUE(observer->flush().has_value());
  same_as_saved("output");
  ASSERT_TRUE(observer->observe(std::nullopt).has_value());
  same_as_saved("restart");

  const auto& scope = running.state.captured.scope;
  sr::ToolPart part = sr::ToolPart::create(scope.conversation_id, scope.assistant_message_id, "call_1", "bash",
                                           platform::json::Object{}, "{}");
  // Recorded as dispatch records a call's first record: left for the next
  // synced record to cover.
  using memory_domain::dag::ledger::Durability;
  ASSERT_TRUE(observer
                  ->record_tool({part, brenvik_protocol::execution::ToolEvidence::ProvenUnexecuted},
                                Durability::kWithNextCommit)
                  .has_value());
  same_as_saved("pending part");

  brenvik_protocol::approval::ToolApproval approval = bash_approval(part);
  // The two phases are the one the attempt must be in and the one it moves to.
  auto opened = observer->persist_approval(approval, ar::Phase::Running, ar::Phase::AwaitingApproval,
                                           Durability::kWithNextCommit);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  same_as_saved("review opened");
  // Not in the phase asked for: refused without a write.
  const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
  // The attempt is already awaiting approval, so a change that starts from Running no longer
  // applies.
  EXPECT_FALSE(observer->persist_approval(approval, ar::Phase::Running, ar::Phase::AwaitingApproval,
                                          Durability::kSynced).has_value());
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
  // The same approval is sent again with its decision filled in, so it updates the saved one and
  // does not add a second.
  approval.decision = brenvik_protocol::approval::ApprovalDecision::Allowed;
  auto decided = observer->persist_approval(approval, ar::Phase::AwaitingApproval, ar::Phase::Running,
                                            Durability::kWithNextCommit);
  ASSERT_TRUE(decided.has_value()) << decided.error().message();
  same_as_saved("review decided");

  // A copy keeps the identity of the call, so the records that follow replace the pending part.
  sr::ToolPart done = part;
  done.state = sr::ToolState::Running{platform::json::Object{}, std::nullopt, std::nullopt, sr::ToolTime::started()};
  ASSERT_TRUE(observer->record_tool({done, brenvik_protocol::execution::ToolEvidence::Uncertain}).has_value());
  same_as_saved("running part");
  // The start time is carried over from the running state, and the end is set one past it so that
  // it does not lie before the start.
  sr::ToolTime time = std::get<sr::ToolState::Running>(done.state.kind).time;
  time.end = time.start + 1;
  done.state = sr::ToolState::Completed{platform::json::Object{}, "out", "Bash", platform::json::Object{}, time,
                                        std::nullopt};
  ASSERT_TRUE(observer->record_tool({done, brenvik_protocol::execution::ToolEvidence::Confirmed}).has_value());
  same_as_saved("final part");
  const auto saved = world.memory().attempt(running.id());
  ASSERT_TRUE(saved.has_value());
  // Two writes of the approval and three of the tool part have to come down to one entry each.
  EXPECT_EQ(saved->state.approvals.size(), 1u);
  EXPECT_EQ(saved->state.tools.size(), 1u);
}

TEST(AttemptObserver, RefusesOnceTheUserMessageIsGone) {
  World world;
  Observed o = observe(world);
  // Passes while the message exists, so the later refusal can be put down to the removal.
  ASSERT_TRUE(o.observer.checkpoint().has_value());
  auto removed = world.memory().ledger()->commit(payload::ConversationRemoved{world.conversation(), false});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Removing the conversation does not end the attempt, so its phase alone would still admit
  // output.
  ASSERT_EQ(world.memory().attempt(o.running.id())->phase(), ar::Phase::Running);
  auto checked = o.observer.checkpoint();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "Attempt no longer admits output");
}

TEST(AttemptObserver, TheGuardFindsTheUserMessageAmongOthersAndAfterItMoves) {
  // Messages of another conversation before and after the attempt's user
  // message; removing that conversation moves the user message to the front,
  // away from the position an observer's checks remember.
  World world;
  const std::string other = world.start_conversation();
  // Adds a user message to the other conversation. An ASSERT is allowed in here because the lambda
  // returns nothing.
  const auto say = [&](std::string text) {
    auto said = world.memory().commit(payload::Message{other, md::models::Speaker::kUser, std::move(text), std::nullopt, false});
    ASSERT_TRUE(said.has_value()) << said.error().message();
  };
  say("before");
  Observed o = observe(world);
  say("after");
  say("later still");
  ASSERT_TRUE(o.observer.checkpoint().has_value());
  // Checks the starting view without a cache. It is still current, because no output was given to
  // the observer and a checkpoint with an empty buffer writes nothing.
  EXPECT_TRUE(memory::attempt_observer::guard(world.memory(), o.running).has_value());

  auto removed = world.memory().ledger()->commit(payload::ConversationRemoved{other, false});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // With "before" gone the user message is no longer where the earlier checkpoint found it. The
  // check has to look for it again and must not report it as missing.
  EXPECT_TRUE(o.observer.checkpoint().has_value());
  EXPECT_TRUE(memory::attempt_observer::guard(world.memory(), o.running).has_value());
  AttemptView elsewhere = o.running;
  // The attempt and the user message still exist; only the conversation named by the view is
  // wrong, and that must be enough for a refusal.
  elsewhere.state.captured.scope.conversation_id = other;
  EXPECT_FALSE(memory::attempt_observer::guard(world.memory(), elsewhere).has_value());
}

TEST(AttemptObserver, AdmitsOnlyTheCapturedCredential) {
  World world;
  Observed o = observe(world);
  EXPECT_TRUE(o.observer.admit("configured", configured_identity()).has_value());
  // Both arguments have to match what was captured: here the first is right and the second wrong,
  // and the next check has it the other way round.
  EXPECT_EQ(o.observer.admit("configured", "another").error(), "Actual issuing credential does not match captured execution");
  EXPECT_EQ(o.observer.admit("stored_key", configured_identity()).error(),
            "Actual issuing credential does not match captured execution");
  auto gate = o.observer.request_admission();
  ASSERT_NE(gate, nullptr);
  // A request that cannot say which credential it uses is refused with a text of its own,
  // different from that of a mismatch.
  EXPECT_EQ(gate->admit_unidentified(platform::async::CancellationToken::none()).error(),
            "Actual credential authority is unavailable");
}

// ---- buffered output on a manual clock -------------------------------------

TEST(AttemptObserverTimer, DeltasCoalesceIntoOneNodePerQuarterSecond) {
  // Declared before the world, which is given a pointer to it, so the clock is destroyed after the
  // world.
  platform::async::ManualClock clock;
  World world(std::make_shared<ScriptedProvider>(), &clock);
  Observed o = observe(world);
  std::string stream;
  for (int i = 0; i < 2'000; ++i) {
    // Each delta is different, so a lost, repeated or swapped one shows when the stored texts are
    // joined.
    const std::string delta = "d" + std::to_string(i) + " ";
    stream += delta;
    ASSERT_TRUE(o.observer.observe(delta).has_value());
    // The clock moves after each delta: the first is observed at 0 ms, the last at 1,999 ms, and
    // the flush comes at 2,000 ms.
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(o.observer.flush().has_value());
  const auto deltas = stored_deltas(world.memory_folder());
  // 2 s of stream: the first delta at once, then about one node per 250 ms,
  // and one at the end.
  EXPECT_GE(deltas.size(), 8u);
  // Commits at 0, 250 and so on up to 1,750 ms make 8 nodes, and the rest makes a ninth. The range
  // leaves room because the timer and the calls can each be the one to commit a due buffer.
  EXPECT_LE(deltas.size(), 11u);
  EXPECT_EQ(deltas.front(), "d0 ");
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(joined, stream);
  // One notice is sent for each stored node, not for each of the 2,000 deltas.
  EXPECT_EQ(o.seen().size(), deltas.size());
}

TEST(AttemptObserverTimer, TextAfterAQuietSpellGoesAtOnceAndTextCloseBehindACommitWaits) {
  platform::async::ManualClock clock;
  World world(std::make_shared<ScriptedProvider>(), &clock);
  Observed o = observe(world);
  // The answer's first words: committed and told before `observe` returns.
  ASSERT_TRUE(o.observer.observe(std::string_view("First")).has_value());
  ASSERT_EQ(o.seen().size(), 1u);
  EXPECT_EQ(o.seen().back().delta, "First");
  EXPECT_EQ(stored_deltas(world.memory_folder()), std::vector<std::string>{"First"});
  // 249 ms after that commit: buffered, with what follows within the wait.
  clock.advance(std::chrono::milliseconds(249));
  ASSERT_TRUE(o.observer.observe(std::string_view(" words")).has_value());
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(o.observer.observe(std::string_view(" more")).has_value());
  EXPECT_EQ(o.seen().size(), 1u);
  // Its time reached, the buffer goes as one node.
  clock.advance(std::chrono::milliseconds(150));
  // If the timer has not yet written the due buffer, the checkpoint does, so the test need not
  // wait for another thread.
  ASSERT_TRUE(o.observer.checkpoint().has_value());
  ASSERT_EQ(o.seen().size(), 2u);
  EXPECT_EQ(o.seen().back().delta, " words more");
  // Exactly 250 ms after the last commit the next text is quiet-spell text.
  clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(o.observer.observe(std::string_view(" again")).has_value());
  ASSERT_EQ(o.seen().size(), 3u);
  EXPECT_EQ(stored_deltas(world.memory_folder()), (std::vector<std::string>{"First", " words more", " again"}));
  // Close behind, a full piece still goes at once and the rest waits.
  ASSERT_TRUE(o.observer.observe(std::string(20'000, 'z')).has_value());
  ASSERT_EQ(o.seen().size(), 4u);
  EXPECT_EQ(o.seen().back().delta->size(), memory::attempt_observer::kPieceBytes);
  ASSERT_TRUE(o.observer.flush().has_value());
  ASSERT_EQ(o.seen().size(), 5u);
  EXPECT_EQ(o.seen().back().delta->size(), 20'000u - memory::attempt_observer::kPieceBytes);
}

TEST(AttemptObserverTimer, AStalledStreamStillShowsItsText) {
  platform::async::ManualClock clock;
  World world(std::make_shared<ScriptedProvider>(), &clock);
  Observed o = observe(world);
  // Uses up the first text's right to go at once, so that the next one is buffered.
  ASSERT_TRUE(o.observer.observe(std::string_view("shown ")).has_value());
  ASSERT_TRUE(o.observer.observe(std::string_view("waiting")).has_value());
  // The timer must be asleep on the clock before the time is moved. Otherwise it could start its
  // wait after the advance and not wake up.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(o.seen().size(), 1u);
  clock.advance(std::chrono::milliseconds(300));
  // No call is made to the observer after the advance, so the timer alone has to write the text.
  // It does so in its own time, hence the polling.
  ASSERT_TRUE(testing_support::wait_until([&] { return o.seen().size() == 2; }));
  EXPECT_EQ(o.seen().back().delta, "waiting");
  EXPECT_EQ(stored_deltas(world.memory_folder()), (std::vector<std::string>{"shown ", "waiting"}));
}

TEST(AttemptObserverTimer, AStopMidBufferCommitsNothingMore) {
  platform::async::ManualClock clock;
  World world(std::make_shared<ScriptedProvider>(), &clock);
  Observed o = observe(world);
  ASSERT_TRUE(o.observer.observe(std::string_view("shown ")).has_value());
  ASSERT_TRUE(o.observer.observe(std::string_view("unseen")).has_value());
  // Makes sure a wait is pending when the stop arrives, so the later wake-up really meets a
  // stopped attempt.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(world.memory().stop_attempt(o.running.id()).has_value());
  // Taken after the stop and before the timer is due, so any node the timer wrote would show as a
  // difference.
  const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
  clock.advance(std::chrono::milliseconds(300));
  // The timer has tried and failed once the next call hears of the refusal.
  ASSERT_TRUE(testing_support::wait_until([&] { return !o.observer.observe(std::string_view("x")).has_value(); }));
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
  // The buffered text is neither stored nor told to the listener: the one notice is that of "shown
  // ".
  EXPECT_EQ(o.seen().size(), 1u);
  EXPECT_EQ(stored_deltas(world.memory_folder()), std::vector<std::string>{"shown "});
}

}  // namespace
}  // namespace memory_service
