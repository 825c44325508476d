// The stage-work journal on a real memory: reuse of completed work, the
// per-memory permit, refusals, error kinds and their records, recovery of
// work left running, and giving up interrupted work in the next journal.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <memory_domain/dag/stage_work.hpp>
#include <memory_llm/stream_observer.hpp>
#include <testing_support/wait.hpp>

#include "memory/inner.hpp"
#include "attempt_fixture.hpp"
#include "memory_service/stage_work.hpp"
#include "stage_request.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
using memory_domain::dag::stage_work::StageWorkState;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
namespace sw = memory::stage_work;
using stage_fixture::stage_request;

// Counts what the caller's observer is given.
class Collecting final : public memory_llm::stream_observer::StreamObserver {
 public:
  // A missing delta means that the answer starts over. It is kept as a marker, so comparing the
  // list also shows an unexpected restart.
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view> delta) override {
    texts.emplace_back(delta.value_or("<restart>"));
    return {};
  }
  memory_llm::stream_observer::Checked checkpoint() override {
    ++checkpoints;
    // Counted from one: with refuse_at at 1 the first checkpoint already refuses, and so does each
    // later one.
    if (refuse_at && checkpoints >= *refuse_at) return tl::unexpected(LlmError::other("stopped by caller"));
    return {};
  }
  std::vector<std::string> texts;
  int checkpoints = 0;
  std::optional<int> refuse_at;
};

// An observer that answers a captured attempt, like an attempt's own.
class AttemptLike final : public memory_llm::stream_observer::StreamObserver {
 public:
  explicit AttemptLike(ar::CapturedAttempt captured) : captured_(std::move(captured)) {}
  // Returning a captured attempt is what tells the journal that this observer belongs to a
  // responder attempt.
  std::optional<ar::CapturedAttempt> captured_attempt() const override { return captured_; }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override { return {}; }

 private:
  ar::CapturedAttempt captured_;
};

// A memory with a saved binding (its first attempt's) and a journal over the
// scripted provider.
class Journalled {
 public:
  Journalled() {
    (void)world.admitted(world.turn());
    // Made after the admission above, which leaves the binding in the memory.
    journal = fresh_journal();
  }
  // Makes another journal over the same open memory, as a later run would. It finds completed work
  // in the memory's state, and it gives up interrupted work, so a test that needs the block to
  // last keeps using `journal`.
  std::shared_ptr<sw::Journal> fresh_journal() const {
    auto made = sw::journal(world.memory(), provider, world.memory().config(), world.memory().id(),
                            ar::Binding{"ostrel", "acct-1"});
    // sw::journal returns the inner provider itself when there is no binding. The cast then gives
    // null instead of a wrong type.
    return std::dynamic_pointer_cast<sw::Journal>(made);
  }
  // Copies the records out inside the read, so the list stays as it was while the memory goes on
  // changing. Tests take index 0 as the work admitted first.
  std::vector<StageWorkState> records() const {
    return world.memory().state().read([](const memory::MemoryState& state) {
      std::vector<StageWorkState> out;
      for (const auto& [id, work] : state.stage_work) out.push_back(work);
      return out;
    });
  }
  // Drains what has arrived since the last call, so a second call returns only newer events.
  std::vector<std::string> reused_events() {
    std::vector<std::string> out;
    for (;;) {
      auto event = events.try_recv();
      if (!event) {
        // A receiver that fell behind has lost events but can read on; any other error, such as an
        // empty channel, ends the drain.
        if (event.error().kind == platform::async::broadcast::RecvError::Kind::kLagged) continue;
        return out;
      }
      if (event->type == "stage.work_reused") out.emplace_back(event->payload.find("work_id")->string());
    }
  }

  // The order of these members matters: the world is built from the provider and the receiver from
  // the world's memory. The receiver subscribes before the constructor's body runs, so it misses
  // nothing the tests cause.
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  World world{provider};
  platform::async::broadcast::Receiver<md::events::Event> events = world.memory().events()->subscribe_live();
  std::shared_ptr<sw::Journal> journal;
};

TEST(StageJournal, ReusesCompletedWorkEvenAfterTheHeadsMoved) {
  Journalled j;
  ASSERT_TRUE(j.journal);
  Collecting first;
  auto sent = j.journal->complete_streaming_checked(stage_request("notes"), first);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(sent->text, "Hello there");
  // The inner provider's deltas are held back; the caller gets the whole text once.
  EXPECT_EQ(first.texts, std::vector<std::string>{"Hello there"});
  ASSERT_EQ(j.records().size(), 1u);
  // A copy, because the checks after the loop still need the id once the state has changed.
  const StageWorkState recorded = j.records()[0];
  EXPECT_EQ(recorded.phase, ar::Phase::Completed);
  EXPECT_EQ(recorded.captured.heads.size(), 1u);

  (void)j.world.start_conversation();  // moves the heads
  // The journal that sent the request and one that never saw it must both answer from the memory's
  // record.
  for (auto journal : {j.journal, j.fresh_journal()}) {
    Collecting again;
    auto reused = journal->complete_streaming_checked(stage_request("notes"), again);
    ASSERT_TRUE(reused.has_value()) << reused.error().message();
    // The whole response is equal, not just its text.
    EXPECT_EQ(*reused, *sent);
    EXPECT_EQ(again.texts, std::vector<std::string>{"Hello there"});
  }
  // Three requests so far, but only the first reached the provider.
  EXPECT_EQ(j.provider->calls(), 1);
  EXPECT_EQ(j.records().size(), 1u);
  // One event for each reuse, both naming the same work; the request that was really sent
  // announces none.
  EXPECT_EQ(j.reused_events(), (std::vector<std::string>{recorded.captured.id, recorded.captured.id}));

  // The plain call goes the same way and discards nothing it needs.
  auto plain = j.journal->complete(stage_request("notes"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "Hello there");
}

TEST(StageJournal, EmptyTextIsNotObservedAndCheckpointRefusalsReturnUnchanged) {
  Journalled j;
  // The scripted answer has a model but no text and gives the observer nothing.
  j.provider->set([](auto&, const auto&) {
    memory_llm::LlmResponse response;
    response.model = std::string(kModel);
    return memory_llm::LlmResult(response);
  });
  Collecting observer;
  ASSERT_TRUE(j.journal->complete_streaming_checked(stage_request("quiet"), observer).has_value());
  // An empty answer completes the work like any other, but the caller's observer is not called
  // with an empty delta.
  EXPECT_TRUE(observer.texts.empty());

  // Refused at the first checkpoint: nothing recorded, nothing sent.
  Collecting refusing;
  refusing.refuse_at = 1;
  auto refused = j.journal->complete_streaming_checked(stage_request("other"), refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LlmError::other("stopped by caller"));
  // Still only the record of "quiet": the refusal came before "other" was admitted.
  EXPECT_EQ(j.records().size(), 1u);
  EXPECT_EQ(j.provider->calls(), 1);
}

TEST(StageJournal, WithoutBindingTheInnerProviderIsUsedAndAttemptsAreRefused) {
  Journalled j;
  auto plain = sw::journal(j.world.memory(), j.provider, j.world.memory().config(), j.world.memory().id(),
                           std::nullopt);
  // The very same object and not a wrapper, so without a binding no call is recorded.
  EXPECT_EQ(plain.get(), j.provider.get());

  AttemptLike attempt(j.world.turn().captured);
  auto refused = j.journal->complete_streaming_checked(stage_request("notes"), attempt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LlmError::rejected("Responder attempts cannot use the stage journal"));
  // The refusal comes before admission, so no record is left, nothing is sent, and the memory's
  // single permit is free for the next request.
  EXPECT_TRUE(j.records().empty());
  EXPECT_EQ(j.provider->calls(), 0);
  EXPECT_EQ(j.world.memory().inner().stage_work_permit.available_permits(), 1u);
}

TEST(StageJournal, SecondRequestIsQueuedWhileTheFirstStallsAndSentAfterIt) {
  Journalled j;
  testing_support::Event release;
  // in_flight counts the calls now inside the provider, and overlap those that found another one
  // already there.
  std::atomic<int> in_flight{0};
  std::atomic<int> overlap{0};
  j.provider->set([&](memory_llm::stream_observer::StreamObserver& observer, const auto&) {
    // fetch_add returns the value from before, so anything above zero means that two requests ran
    // at once.
    if (in_flight.fetch_add(1) > 0) overlap.fetch_add(1);
    (void)release.wait();
    in_flight.fetch_sub(1);
    return ScriptedProvider::answer(observer, {"done"});
  });
  memory_llm::LlmResult first_result, second_result;
  std::thread first([&] {
    Collecting o;
    first_result = j.journal->complete_streaming_checked(stage_request("first"), o);
  });
  // The first request has to be inside the provider, and so hold the permit, before the second
  // thread starts; otherwise either could come first.
  ASSERT_TRUE(testing_support::wait_until([&] { return j.provider->calls() == 1; }));
  std::thread second([&] {
    Collecting o;
    // Uses a journal of its own, so the waiting has to come from the memory they share. Making
    // that journal must also leave the running work alone.
    second_result = j.fresh_journal()->complete_streaming_checked(stage_request("second"), o);
  });
  // The second request is recorded before it waits for the permit, which is why it can be seen as
  // queued.
  ASSERT_TRUE(testing_support::wait_until([&] { return j.records().size() == 2; }));
  EXPECT_EQ(j.records()[0].phase, ar::Phase::Running);
  EXPECT_EQ(j.records()[1].phase, ar::Phase::Queued);
  EXPECT_EQ(j.provider->calls(), 1);
  // Set once, this lets both provider calls through: the stalled one now, and the second when it
  // gets there.
  release.set();
  first.join();
  second.join();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().message();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().message();
  EXPECT_EQ(j.provider->calls(), 2);
  EXPECT_EQ(overlap.load(), 0);
  for (const auto& record : j.records()) EXPECT_EQ(record.phase, ar::Phase::Completed);
}

TEST(StageJournal, ErrorKindsDecideWhetherWorkBlocksUntilTheNextJournal) {
  struct Case {
    LlmError error;
    ar::Phase stored;
    std::string prefix;
  };
  // Auth and rejected errors are certain refusals and are stored as failed. With the other three
  // the provider may already have done the work, so it is stored as interrupted and not repeated
  // by the same journal.
  const std::vector<Case> cases = {
      {LlmError::auth("bad key"), ar::Phase::Failed, "Request was refused: "},
      {LlmError::rejected("too long"), ar::Phase::Failed, "Request was refused: "},
      {LlmError::unavailable("connection reset"), ar::Phase::Interrupted, "Request outcome is uncertain: "},
      {LlmError::invalid_output("not json"), ar::Phase::Interrupted, "Request outcome is uncertain: "},
      {LlmError::other("strange"), ar::Phase::Interrupted, "Request outcome is uncertain: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error.kind_word()));
    // A fresh memory for each case, since one interrupted record would block the cases after it.
    Journalled j;
    j.provider->set([&](auto&, const auto&) { return memory_llm::LlmResult(tl::unexpected(c.error)); });
    Collecting o;
    auto failed = j.journal->complete_streaming_checked(stage_request("notes"), o);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);  // the provider's own error
    ASSERT_EQ(j.records().size(), 1u);
    const StageWorkState first = j.records()[0];
    EXPECT_EQ(first.phase, c.stored);
    // The prefix is only in the record; the caller gets the provider's error unchanged.
    EXPECT_EQ(first.error, c.prefix + c.error.message());
    EXPECT_TRUE(o.texts.empty());
    // Clears the script, so the provider answers normally from here on and a later refusal can
    // only come from the journal.
    j.provider->set({});

    // Must run before the fresh journal on the next line, which would give up the interrupted work
    // and lift the block.
    auto other = j.journal->complete_streaming_checked(stage_request("more notes"), o);
    auto same_again = j.fresh_journal()->complete_streaming_checked(stage_request("notes"), o);
    if (c.stored == ar::Phase::Failed) {
      // A certain refusal blocks nothing; the refused request itself is not sent again.
      ASSERT_TRUE(other.has_value()) << other.error().message();
      ASSERT_FALSE(same_again.has_value());
      EXPECT_EQ(same_again.error(),
                LlmError::rejected("Stage work is running or interrupted; it will not be repeated automatically"));
      // The refused request and "more notes"; the second try of "notes" was not sent.
      EXPECT_EQ(j.provider->calls(), 2);
      continue;
    }
    // The same journal refuses every further request at admission...
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), sw::error("invalid memory change: Memory processing has an uncertain request and "
                                       "requires explicit recovery"));
    // ...and the next one gives the work up and sends the request once more.
    ASSERT_TRUE(same_again.has_value()) << same_again.error().message();
    // The failed request and its repeat. "More notes" was turned away before it reached the
    // provider.
    EXPECT_EQ(j.provider->calls(), 2);
    const auto records = j.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].phase, ar::Phase::Stopped);
    // Giving the work up also clears the stored error.
    EXPECT_FALSE(records[0].error.has_value());
    EXPECT_EQ(records[1].phase, ar::Phase::Completed);
    EXPECT_NE(records[1].captured.id, records[0].captured.id);
    // The repeat has the same content as the first request, so its id is derived with the number 1
    // to keep the two records apart.
    EXPECT_EQ(records[1].captured.id, records[0].captured.identity(1));
    // The repeat is reused like any completed work.
    ASSERT_TRUE(j.fresh_journal()->complete_streaming_checked(stage_request("notes"), o).has_value());
    EXPECT_EQ(j.provider->calls(), 2);
  }
}

TEST(StageJournal, StoredErrorKeepsTheFirst2048Characters) {
  Journalled j;
  // Each é is two bytes in UTF-8, so the 2048 characters kept are 4096 bytes. A limit that counted
  // bytes would keep only 1024 of them and fail here.
  std::string long_text, kept;
  for (int i = 0; i < 3000; ++i) long_text += "é";
  for (int i = 0; i < 2048; ++i) kept += "é";
  j.provider->set([&](auto&, const auto&) { return memory_llm::LlmResult(tl::unexpected(LlmError::unavailable(long_text))); });
  Collecting o;
  auto failed = j.journal->complete_streaming_checked(stage_request("notes"), o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), long_text);
  // The prefix is not counted in the limit, and the caller above still got all 3000 characters.
  EXPECT_EQ(*j.records()[0].error,
            "Request outcome is uncertain: " + kept);
}

TEST(StageJournal, WorkLeftRunningIsInterruptedOnLoadAndStoppedByTheNextJournal) {
  Journalled j;
  auto admitted = j.journal->admit(stage_request("notes"));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  EXPECT_EQ(admitted->phase, ar::Phase::Queued);
  // Admitting again commits nothing.
  const auto nodes = fixture::stored_nodes(j.world.memory_folder()).size();
  // The same request gives the same work, so the second call returns the existing record; the node
  // count shows that nothing was written.
  EXPECT_EQ(*j.journal->admit(stage_request("notes")), *admitted);
  EXPECT_EQ(fixture::stored_nodes(j.world.memory_folder()).size(), nodes);
  // Left in this phase on purpose, with no result, as by a process that ended in the middle of a
  // request.
  ASSERT_TRUE(j.journal->change(*admitted, ar::Phase::Running, std::nullopt, std::nullopt).has_value());

  // Loads from the files while the first memory is still open, in place of a restart. Loading is
  // what turns running work into interrupted work.
  auto reopened = memory::Memory::load(fixture::open_store(j.world.memory_folder()), j.provider);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  const StageWorkState interrupted = reopened->state().read(
      [&](const memory::MemoryState& state) { return *state.stage_work.find(admitted->captured.id); });
  EXPECT_EQ(interrupted.phase, ar::Phase::Interrupted);
  EXPECT_EQ(interrupted.error, "Process stopped with an uncertain request outcome; explicit recovery is required");
  EXPECT_EQ(interrupted.error->size(), 80u);

  auto next = sw::journal(*reopened, j.provider, reopened->config(), reopened->id(), ar::Binding{"ostrel", "acct-1"});
  Collecting o;
  auto sent = next->complete_streaming_checked(stage_request("notes"), o);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // Only the repeat was sent: the work left running was moved on by hand and never reached the
  // provider.
  EXPECT_EQ(j.provider->calls(), 1);
  reopened->state().read([&](const memory::MemoryState& state) {
    EXPECT_EQ(state.stage_work.find(admitted->captured.id)->phase, ar::Phase::Stopped);
    // The stopped work stays on record beside its completed repeat.
    EXPECT_EQ(state.stage_work.size(), 2u);
  });
}

TEST(StageJournal, UnreadableStoredResultAndShutdownGiveRetentionErrors) {
  Journalled j;
  auto admitted = j.journal->admit(stage_request("notes"));
  ASSERT_TRUE(admitted.has_value());
  // Each change starts from the state the one before returned, so the result is kept for the step
  // to Completed.
  auto running = j.journal->change(*admitted, ar::Phase::Running, std::nullopt, std::nullopt);
  ASSERT_TRUE(running.has_value());
  platform::json::Object bad;
  bad.insert_or_assign("text", "hi");
  bad.insert_or_assign("usage", platform::json::Object{});
  bad.insert_or_assign("model", std::string(kModel));
  // Text where a number belongs. The ledger takes the value as it is, and the fault shows only
  // when the result is read back for reuse.
  bad.insert_or_assign("latency_ms", "slow");
  auto completed = j.journal->change(*running, ar::Phase::Completed, platform::json::Value(bad), std::nullopt);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();

  Collecting o;
  auto reused = j.journal->complete_streaming_checked(stage_request("notes"), o);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().kind(), LlmError::Kind::kUnavailable);
  EXPECT_TRUE(reused.error().message().starts_with(sw::kRetentionPrefix)) << reused.error().message();
  // Something has to follow the prefix, so the message also says what went wrong.
  EXPECT_GT(reused.error().message().size(), sw::kRetentionPrefix.size());
  // The failed reuse leaves the record as it was, still completed with the same result.
  EXPECT_EQ(j.records()[0], *completed);
  EXPECT_TRUE(o.texts.empty());

  j.world.memory().shutdown();
  // A request not seen before, so the answer cannot come from a record and the journal has to try
  // to write to the closed memory.
  auto refused = j.journal->complete_streaming_checked(stage_request("after"), o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), sw::error("memory mem_1 is shut down"));
  // The only result was written by hand, and neither an unreadable record nor a closed memory
  // leads to a request being sent.
  EXPECT_EQ(j.provider->calls(), 0);
}

}  // namespace
}  // namespace memory_service
