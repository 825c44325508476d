// The parallel replay: lane counts, commits in queue order whatever order
// the lanes finish in, resets of unfinished items, stops, a failing lane,
// passes during the lanes, and the named-stage runs of lanes and
// coordinator, over stages of the tests' own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/wait.hpp>

#include "memory/inner.hpp"
#include "named_stages.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace json = platform::json;

// Makes `turns` pairs of question and answer whose texts carry the title, so a message shows which
// transcript it came from. With title "A" and two turns the texts are "A q1", "A a1", "A q2", "A
// a2".
md::transcript::Transcript lane_transcript(std::string title, int turns = 3) {
  md::transcript::Transcript transcript;
  transcript.source = "chatgpt";
  for (int i = 1; i <= turns; ++i) {
    transcript.messages.push_back({md::transcript::ImportedRole::kUser, title + " q" + std::to_string(i), std::nullopt});
    transcript.messages.push_back(
        {md::transcript::ImportedRole::kAssistant, title + " a" + std::to_string(i), std::nullopt});
  }
  // Moved only now because the loop above still reads the title.
  transcript.title = std::move(title);
  return transcript;
}

struct LaneEvent {
  std::string type;
  json::Value payload;
};

// Reads the events back from the file in the memory's folder, one JSON value per line, so the
// tests check what was written and in which order.
std::vector<LaneEvent> lane_events(const fs::path& folder) {
  std::vector<LaneEvent> events;
  for (const std::string& line : lines_of(folder / "events.jsonl")) {
    auto value = json::parse(line);
    EXPECT_TRUE(value.has_value());
    events.push_back({std::string(value->find("type")->string()), *value->find("payload")});
  }
  return events;
}

std::size_t lane_count(const std::vector<LaneEvent>& events, std::string_view type) {
  std::size_t count = 0;
  for (const LaneEvent& event : events)
    if (event.type == type) ++count;
  return count;
}

class Lanes : public ::testing::Test {
 protected:
  // Creates the memory in the test's folder with stages that write their runs to `log_`. The tests
  // use that log to see which stage ran over which scope, and to hold a lane.
  Memory open(md::config::MemoryConfig config = {}) {
    auto meta = md::memory::MemoryMeta::create("m1", "Notes", std::move(config));
    auto created = Memory::create(new_store(folder(), meta), silent(), meta, {named_runner(log_), runtime_.handle()});
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    return std::move(*created);
  }
  fs::path folder() const { return dir_.path() / "m"; }

  // True once the replay has ended and no background pass is running. A replay can ask for a pass
  // at its end, so waiting for the replay alone would let a test read the log while that pass
  // still adds to it.
  static bool done(const Memory& memory) {
    if (memory.is_replaying()) return false;
    const std::lock_guard lock(memory.inner().background_mutex);
    return !memory.inner().background.running;
  }

  // Each conversation's title with its messages' texts, in state order.
  static std::vector<std::string> conversations(const Memory& memory) {
    const auto state = memory.state().snapshot();
    std::vector<std::string> out;
    for (const auto& conversation : state.conversations) {
      std::string line = conversation.title + ":";
      for (const auto& message : state.messages)
        if (message.conversation_id == conversation.id) line += " " + message.content;
      out.push_back(line);
    }
    return out;
  }

  // Builds the same text as conversations() does for a transcript replayed in full, so the two
  // compare directly. For title "B" with one turn it is "B: B q1 B a1".
  static std::string whole(const md::transcript::Transcript& transcript) {
    std::string line = transcript.title + ":";
    for (const auto& message : transcript.messages) line += " " + message.content;
    return line;
  }

  // Finds the conversation by title, so it relies on the titles in a test being distinct. A title
  // that hasn't begun yet gives false, which suits polling.
  static bool conversation_ended(const Memory& memory, std::string_view title) {
    const auto state = memory.state().snapshot();
    for (const auto& conversation : state.conversations)
      if (conversation.title == title && conversation.status == md::models::ConversationStatus::kEnded) return true;
    return false;
  }

  std::vector<std::string> labels(const Memory& memory) const {
    std::vector<std::string> out;
    for (const auto& record : memory.snapshots()) out.push_back(record.label);
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the log and the
  // folder that its tasks may use still exist.
  TempDir dir_;
  std::shared_ptr<StageLog> log_ = std::make_shared<StageLog>();
  platform::async::Runtime runtime_;
};

TEST_F(Lanes, LaneCountsAreClampedAndOneLaneIsTheSequentialReplay) {
  struct Case {
    std::string_view name;
    unsigned lanes;
    std::uint32_t recorded;
    bool parallel;
  };
  // 0 is raised to 1 and 17 is lowered to 16. The flag says whether the count that results uses
  // lanes: 1 doesn't, 2 and up do.
  const Case cases[] = {
      {"none", 0, 1, false}, {"one", 1, 1, false}, {"two", 2, 2, true}, {"sixteen", 16, 16, true},
      {"seventeen", 17, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto meta = md::memory::MemoryMeta::create("m1", "Notes", {});
    auto memory = Memory::create(new_store(dir.path() / "m", meta), silent(), meta,
                                 {named_runner(nullptr), runtime_.handle()});
    ASSERT_TRUE(memory.has_value());
    ASSERT_TRUE(memory->enqueue({lane_transcript("A", 2), lane_transcript("B", 1)}).has_value());
    memory->start_replay_lanes(false, c.lanes);
    EXPECT_EQ(memory->meta().replay_lanes, c.recorded);
    ASSERT_TRUE(testing_support::wait_until([&] { return done(*memory); }));
    // Compared without order, since two lanes may begin their conversations in either order.
    EXPECT_THAT(conversations(*memory),
                ::testing::UnorderedElementsAre(whole(lane_transcript("A", 2)), whole(lane_transcript("B", 1))));
    const auto snapshots = memory->snapshots();
    ASSERT_FALSE(snapshots.empty());
    // A commit by the lanes labels its snapshot with the conversation's title, and the sequential
    // replay doesn't. The first label therefore shows which way the replay ran.
    EXPECT_EQ(snapshots.front().label.starts_with("conversation \u00b7 "), c.parallel) << snapshots.front().label;
    // Read through a newly opened store, so the clamped count is known to be saved and not just
    // held in memory.
    EXPECT_EQ(open_store(dir.path() / "m")->load_meta()->replay_lanes, c.recorded);
    EXPECT_FALSE(memory->meta().replay_running);
  }
  // Without model access nothing starts and the count stays.
  TempDir dir;
  auto meta = md::memory::MemoryMeta::create("m2", "Notes", md::config::MemoryConfig::unconfigured());
  auto memory =
      Memory::create(new_store(dir.path() / "m", meta), silent(), meta, {named_runner(nullptr), runtime_.handle()});
  ASSERT_TRUE(memory.has_value());
  // The count from before is kept for comparison, because the refused start must leave it alone
  // and not record the 4 asked for.
  const auto before = memory->meta().replay_lanes;
  memory->start_replay_lanes(false, 4);
  EXPECT_EQ(memory->meta().replay_lanes, before);
  EXPECT_FALSE(memory->is_replaying());
}

TEST_F(Lanes, ResultsAreCommittedInQueueOrderWhateverOrderLanesFinish) {
  Memory memory = open();
  const auto a = lane_transcript("A"), b = lane_transcript("B"), c = lane_transcript("C");
  ASSERT_TRUE(memory.enqueue({a, b, c}).has_value());
  // Makes a stage run for A signal `held` and then wait for `release`. A's lane stays unfinished
  // for as long as the test needs.
  log_->hold_title = "A";
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(log_->held.wait());
  // B's lane ends while A's first observer run is held; nothing is
  // committed before A.
  ASSERT_TRUE(testing_support::wait_until([&] { return conversation_ended(memory, "B"); }));
  EXPECT_TRUE(memory.snapshots().empty());
  // B is replayed to its end and bound to its conversation, but its cursor is still 0. The cursor
  // moves at the commit, which has to wait for A.
  EXPECT_EQ(memory.queue()[1].cursor, 0u);
  EXPECT_TRUE(memory.queue()[1].conversation_id.has_value());
  log_->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));

  EXPECT_THAT(labels(memory), ElementsAre("conversation \u00b7 A", "conversation \u00b7 B", "conversation \u00b7 C"));
  // Each commit's snapshot, then its progress (lanes' events may come between).
  std::vector<std::string> commits;
  const auto events = lane_events(folder());
  for (const LaneEvent& event : events) {
    if (event.type == "turn.snapshot") commits.push_back("snapshot");
    if (event.type == "replay.progress") commits.push_back(json::to_text(event.payload));
  }
  // Three transcripts of three turns make a total of 9, and each commit moves the cursor by a
  // whole conversation: 3, 6, 9. A snapshot comes before its progress each time.
  EXPECT_THAT(commits, ElementsAre("snapshot", R"({"cursor":3,"total":9})", "snapshot", R"({"cursor":6,"total":9})",
                                   "snapshot", R"({"cursor":9,"total":9})"));
  EXPECT_EQ(lane_count(events, "replay.finished"), 1u);
  // After the last commit's progress, then the requested pass's stages.
  std::size_t last_progress = 0;
  // Keeps the index of the last progress event, so the event right after it can be checked.
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].type == "replay.progress") last_progress = i;
  ASSERT_LT(last_progress + 1, events.size());
  EXPECT_EQ(events[last_progress + 1].type, "replay.finished");
  EXPECT_EQ(json::to_text(events[last_progress + 1].payload), R"({"turns":9})");
  EXPECT_THAT(conversations(memory), ::testing::UnorderedElementsAre(whole(a), whole(b), whole(c)));
  for (const auto& item : memory.queue()) EXPECT_EQ(item.cursor, item.turns);
  EXPECT_FALSE(memory.meta().replay_running);
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kIdle);

  // Lanes ran observer and reflector after each turn and forced once more
  // after the last; the coordinator ran the promoter scoped, then the
  // splitter and gardener over the memory.
  std::vector<std::string> of_b, coordinator;
  for (const auto& run : log_->taken()) {
    if (run.scope == "B" && (run.stage == "observer" || run.stage == "reflector")) of_b.push_back(run.stage);
    if (run.stage == "promoter" || run.stage == "splitter" || run.stage == "gardener")
      coordinator.push_back(run.stage + "/" + run.scope);
  }
  // Three turns and the forced run make four rounds of observer and reflector, so 4 x 2 = 8 runs.
  EXPECT_EQ(of_b.size(), 8u);
  // Only the first nine are compared, three per commit, since the pass requested after the run
  // adds further entries of its own.
  EXPECT_THAT(std::vector<std::string>(coordinator.begin(), coordinator.begin() + 9),
              ElementsAre("promoter/A", "splitter/-", "gardener/-", "promoter/B", "splitter/-", "gardener/-",
                          "promoter/C", "splitter/-", "gardener/-"));
}

TEST_F(Lanes, AHalfReplayedSequentialItemIsReplayedWholeInANewConversation) {
  Memory memory = open();
  const auto t = lane_transcript("T");
  ASSERT_TRUE(memory.enqueue({t}).has_value());
  // Builds by hand what a sequential replay leaves when it ends after one of three turns: a
  // conversation with the first question and answer, bound to the item with cursor 1.
  auto old = memory.begin_conversation("T", "chatgpt", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(memory.add_message(old->id, md::models::Speaker::kUser, "T q1", std::nullopt, true));
  ASSERT_TRUE(memory.add_message(old->id, md::models::Speaker::kAssistant, "T a1", std::nullopt, false));
  {
    // The queue is changed directly, so its mutex is held. The block ends the lock before the
    // replay starts.
    const std::lock_guard lock(memory.inner().queue_mutex);
    memory.inner().queue.front().conversation_id = old->id;
    memory.inner().queue.front().cursor = 1;
  }
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));
  EXPECT_THAT(conversations(memory), ElementsAre(whole(t)));
  // The half-filled conversation is removed, not left beside the new one. Otherwise the first turn
  // would be in the memory twice.
  EXPECT_EQ(memory.state().snapshot().conversation(old->id), nullptr);
  const auto item = memory.queue().front();
  EXPECT_NE(item.conversation_id, old->id);
  EXPECT_EQ(item.cursor, 3u);
}

TEST_F(Lanes, AnEmptyWorkListCommitsNothingAndAsksForAPass) {
  Memory memory = open();
  // A live message with nothing queued: the lanes have no work, but the memory isn't empty.
  add_message(memory, "hello");
  memory.start_replay_lanes(false, 2);
  // done() can be true before the requested pass has begun, so the wait also needs a first entry
  // in the log.
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory) && !log_->taken().empty(); }));
  EXPECT_FALSE(memory.meta().replay_running);
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kIdle);
  const auto events = lane_events(folder());
  // With no item committed, the end of the run is not reported as a finished replay.
  EXPECT_EQ(lane_count(events, "replay.finished"), 0u);
  // The requested pass ran the whole list over the memory.
  EXPECT_EQ(log_->taken().front().stage, "observer");
  EXPECT_EQ(log_->taken().front().scope, "-");
}

TEST_F(Lanes, AStopKeepsCommittedConversationsAndResetsTheOthers) {
  Memory memory = open();
  const auto a = lane_transcript("A"), b = lane_transcript("B"), c = lane_transcript("C");
  ASSERT_TRUE(memory.enqueue({a, b, c}).has_value());
  log_->hold_title = "B";
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(log_->held.wait());
  // One snapshot means that A is committed. It stays at one, because B is held and C can't be
  // committed ahead of it, so the stop comes at a known point.
  ASSERT_TRUE(testing_support::wait_until([&] { return memory.snapshots().size() == 1; }));
  memory.request_stop_replay();  // the held lane is aborted by the coordinator
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));

  EXPECT_THAT(conversations(memory), ElementsAre(whole(a)));
  const auto queue = memory.queue();
  EXPECT_EQ(queue[0].cursor, 3u);
  // B was held partway and C may have got any distance. Both go back to cursor 0 with no
  // conversation, so the next run takes them from the start.
  for (std::size_t i = 1; i < queue.size(); ++i) {
    EXPECT_EQ(queue[i].cursor, 0u);
    EXPECT_FALSE(queue[i].conversation_id.has_value());
  }
  const auto saved = open_store(folder())->load_queue();
  ASSERT_TRUE(saved.has_value());
  // The reset has reached the disk too, so a memory opened again would see the same queue.
  EXPECT_EQ(*saved, queue);
  // The flag stays set after a stop, as the replay is unfinished. It is cleared when the replay
  // finishes, as checked at the end of this test.
  EXPECT_TRUE(memory.meta().replay_running);
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kIdle);
  const auto events = lane_events(folder());
  EXPECT_EQ(lane_count(events, "stage.failed"), 0u);
  EXPECT_EQ(lane_count(events, "replay.finished"), 0u);

  // Started again, the rest is replayed and the replay finishes.
  log_->hold_title.reset();
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));
  // B's and C's lanes begin their conversations at once, in either order.
  EXPECT_THAT(conversations(memory), ::testing::UnorderedElementsAre(whole(a), whole(b), whole(c)));
  // The event file covers both runs. The stopped one added no such event, so the one found here is
  // from the second.
  EXPECT_EQ(lane_count(lane_events(folder()), "replay.finished"), 1u);
  EXPECT_FALSE(memory.meta().replay_running);
}

TEST_F(Lanes, AFailingLaneEndsTheRunAfterTheItemsBeforeIt) {
  Memory memory = open();
  const auto a = lane_transcript("A"), b = lane_transcript("B"), c = lane_transcript("C");
  ASSERT_TRUE(memory.enqueue({a, b, c}).has_value());
  // B's transcript is damaged: its lane fails at once and C's lane starts.
  write_file(folder() / "queue" / (memory.queue()[1].id + ".json"), "{broken");
  // Drops the transcripts kept in memory, so that B's lane has to read the damaged file.
  memory.inner().transcripts.clear();
  // A is held so that B fails and C ends while nothing is committed yet. This is the case where
  // the order of the results matters most.
  log_->hold_title = "A";
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(log_->held.wait());
  ASSERT_TRUE(testing_support::wait_until([&] { return conversation_ended(memory, "C"); }));
  log_->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));

  // A comes before the failing item and is still committed. C comes after it, so its conversation
  // is dropped although its lane had ended.
  EXPECT_THAT(conversations(memory), ElementsAre(whole(a)));
  const auto queue = memory.queue();
  EXPECT_EQ(queue[0].cursor, 3u);
  EXPECT_EQ(queue[2].cursor, 0u);
  EXPECT_FALSE(queue[2].conversation_id.has_value());
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kError);
  ASSERT_TRUE(memory.status().last_error.has_value());
  EXPECT_THAT(*memory.status().last_error, ::testing::StartsWith("storage: "));
  // A failure clears the flag, unlike a stop, which leaves it set.
  EXPECT_FALSE(memory.meta().replay_running);
  const auto events = lane_events(folder());
  ASSERT_EQ(events.back().type, "stage.failed");
  EXPECT_EQ(*events.back().payload.find("stage"), json::Value("replay"));
  // The event and the status carry the same error text.
  EXPECT_EQ(events.back().payload.find("error")->string(), *memory.status().last_error);
  // No pass is asked for after a failure.
  for (const auto& run : log_->taken()) EXPECT_FALSE(run.stage == "observer" && run.scope == "-");
}

TEST_F(Lanes, PassesDuringLanesDoNothingAndOneIsAskedForAfter) {
  Memory memory = open();
  ASSERT_TRUE(memory.enqueue({lane_transcript("A", 1)}).has_value());
  log_->hold_title = "A";
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(log_->held.wait());
  EXPECT_TRUE(memory.parallel_running());
  // A pass asked for directly while lanes run succeeds with an empty list of outcomes. It is not
  // an error.
  auto pass = memory.tick(std::nullopt, false);
  ASSERT_TRUE(pass.has_value());
  EXPECT_TRUE(pass->empty());
  memory.schedule_pipeline(false);
  // Waits for the background work alone. done() would not become true here, because the replay is
  // held until the release below.
  ASSERT_TRUE(testing_support::wait_until([&] {
    const std::lock_guard lock(memory.inner().background_mutex);
    return !memory.inner().background.running;
  }));
  // The scope "-" marks a run over the whole memory. None may appear yet, so the scheduled pass
  // ended without running a stage.
  for (const auto& run : log_->taken()) EXPECT_NE(run.scope, "-") << run.stage;
  log_->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));
  EXPECT_FALSE(memory.parallel_running());
  const auto runs = log_->taken();
  EXPECT_EQ(runs.back().stage, "gardener");  // the pass after the run: the whole list, unscoped
  EXPECT_EQ(runs.back().scope, "-");
  // The whole list has five stages, so in the pass at the end of the log the observer is the fifth
  // entry from the back and the gardener the last.
  EXPECT_EQ(runs[runs.size() - 5].stage, "observer");
  EXPECT_EQ(runs[runs.size() - 5].scope, "-");
}

TEST_F(Lanes, NamedStagesRunInListOrderAndAConsolidationAtTheEndIsOptional) {
  md::config::MemoryConfig config;
  // Turns off the forced observer and reflector run at a conversation's end, which the count for
  // the lanes below depends on.
  config.thresholds.consolidate_on_conversation_end = false;
  Memory memory = open(config);
  auto conversation = memory.start_conversation(std::string("Live"));
  ASSERT_TRUE(conversation.has_value());
  // The names are given out of order and with one that doesn't exist. The outcomes come back in
  // the stage list's order, and the unknown name is left out without an error.
  auto ran = memory.run_stages({"gardener", "observer", "unknown"}, conversation->id, true);
  ASSERT_TRUE(ran.has_value());
  std::vector<std::string> texts;
  for (const json::Value& outcome : *ran) texts.push_back(json::to_text(outcome));
  EXPECT_THAT(texts, ElementsAre(R"({"stage":"observer","ran":false,"summary":"nothing to do"})",
                                 R"({"stage":"gardener","ran":false,"summary":"nothing to do"})"));
  // Lanes without the consolidation at a conversation's end: two runs per turn.
  ASSERT_TRUE(memory.enqueue({lane_transcript("A", 2)}).has_value());
  memory.start_replay_lanes(false, 2);
  ASSERT_TRUE(testing_support::wait_until([&] { return done(memory); }));
  std::size_t of_a = 0;
  // The promoter is also scoped to A, but the coordinator runs it at the commit, so it is not part
  // of the lane's count.
  for (const auto& run : log_->taken())
    if (run.scope == "A" && run.stage != "promoter") ++of_a;
  // Two turns with two stages each make 4. With the forced run at the end it would be 6.
  EXPECT_EQ(of_a, 4u);

  // Refused by the configuration: a service error.
  ASSERT_TRUE(memory.update_config(md::config::MemoryConfig::unconfigured()).has_value());
  // The configuration is checked before any stage runs, so even a known stage name gives an error
  // here.
  auto refused = memory.run_stages({"observer"}, std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Connect model access before processing this memory");
}

TEST_F(Lanes, StoppedWakesOnTheStopAndOnTheFailedFlag) {
  Memory memory = open();
  std::atomic<bool> failed{false};
  // stopped() blocks its thread, so it runs as a task while the test thread changes the flags.
  // `failed` is captured by reference, and the get() below ends the task before the flag goes out
  // of scope.
  auto waiting = runtime_.spawn_blocking([&] { memory.stopped(failed, platform::async::CancellationToken::none()); });
  EXPECT_FALSE(waiting.is_ready());
  memory.request_stop_replay();
  ASSERT_TRUE(waiting.get(platform::async::CancellationToken::none()).has_value());
  // The stop flag must be cleared first. Otherwise the second wait would return because of the old
  // stop and show nothing about the failed flag.
  memory.inner().stop_replay.store(false);
  auto second = runtime_.spawn_blocking([&] { memory.stopped(failed, platform::async::CancellationToken::none()); });
  // The flag is only stored and nothing is signalled, so stopped() has to look at it again by
  // itself while it waits.
  failed.store(true);
  ASSERT_TRUE(second.get(platform::async::CancellationToken::none()).has_value());
}

TEST_F(Lanes, DiscardingUnfinishedItemsForgetsTheirConversations) {
  Memory memory = open();
  ASSERT_TRUE(memory.enqueue({lane_transcript("Waiting"), lane_transcript("Begun"), lane_transcript("Half"),
                              lane_transcript("Done")})
                  .has_value());
  std::vector<std::string> ids;
  // Three of the four items get a conversation. "Waiting" is left without one, as an item whose
  // replay hasn't begun.
  for (const std::string title : {"Begun", "Half", "Done"}) {
    auto begun = memory.begin_conversation(title, "chatgpt", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(begun.has_value());
    ids.push_back(begun->id);
  }
  {
    const std::lock_guard lock(memory.inner().queue_mutex);
    auto& queue = memory.inner().queue;
    // The ids start at the second item: queue[1] gets ids[0] for "Begun", queue[2] gets ids[1] for
    // "Half" and queue[3] gets ids[2] for "Done".
    for (std::size_t i = 1; i < 4; ++i) queue[i].conversation_id = ids[i - 1];
    // With three turns each, cursor 1 is partly replayed and cursor 3 is complete. "Begun" keeps
    // cursor 0.
    queue[2].cursor = 1;
    queue[3].cursor = 3;
  }
  // With false, only "Begun" is taken: it has a conversation but no finished turn. "Waiting" has
  // nothing to forget and isn't counted.
  EXPECT_EQ(memory.discard_unfinished(false), 1u);
  EXPECT_THAT(conversations(memory), ElementsAre("Half:", "Done:"));
  // With true, items partway through are taken as well, so "Half" goes. "Done" stays, because its
  // cursor has reached its turns.
  EXPECT_EQ(memory.discard_unfinished(true), 1u);
  EXPECT_THAT(conversations(memory), ElementsAre("Done:"));
  const auto saved = open_store(folder())->load_queue();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, memory.queue());
  EXPECT_FALSE((*saved)[2].conversation_id.has_value());
  // The completed item keeps its binding in the saved queue, while the discarded one above has
  // lost it.
  EXPECT_EQ((*saved)[3].conversation_id, ids[2]);
  // A repeated call finds nothing more to discard.
  EXPECT_EQ(memory.discard_unfinished(true), 0u);
  // A removal that fails leaves the item bound.
  {
    const std::lock_guard lock(memory.inner().queue_mutex);
    // Binds the first item, still at cursor 0, to an existing conversation, which makes it one to
    // discard again.
    memory.inner().queue[0].conversation_id = ids[2];
  }
  // Closing the ledger makes the removal of the conversation fail. The item still counts in the
  // result below, but it keeps its conversation id, so the queue doesn't lose track of a
  // conversation that is still there.
  memory.ledger()->close("m1");
  EXPECT_EQ(memory.discard_unfinished(false), 1u);
  EXPECT_EQ(memory.queue()[0].conversation_id, ids[2]);
}

}  // namespace
}  // namespace memory_service::fixture
