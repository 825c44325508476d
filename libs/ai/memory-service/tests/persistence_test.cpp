// Write-backs, token charges, the transcript cache, replay progress and turn
// snapshots, alone and overlapping.
#include <gtest/gtest.h>

#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>

#include "memory/inner.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using event_log::Charge;
using memory::Memory;
namespace json = platform::json;

// Returns the log in file order. A line goes through the typed Event reader and back to JSON, so
// callers look fields up by key and a line the reader cannot parse fails the test here.
std::vector<json::Value> events_in(const fs::path& folder) {
  std::vector<json::Value> events;
  for (const auto& line : lines_of(folder / "events.jsonl")) {
    auto read = json::read_text<md::events::Event>(line);
    EXPECT_TRUE(read.has_value());
    events.push_back(json::write_value(*read));
  }
  return events;
}

// Makes `name` inside the memory's folder a folder, so writing the file fails.
void block(const fs::path& path) {
  // The removal comes first because create_directory cannot replace a regular file. Removing a
  // path that does not exist is no error, so this also works for a file that was not written yet.
  fs::remove(path);
  fs::create_directory(path);
}

TEST(SaveState, AFailedWriteIsLoggedAndResolvesToNothing) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  // Blocked only after the memory exists, so creating it is not affected and the save below is the
  // write that fails.
  block(dir / "m" / "state.json");
  platform::log::Capture capture;
  EXPECT_FALSE(memory.save_state().has_value());
  EXPECT_TRUE(capture.contains("m1: could not save state: "));
}

// Eight threads commit and save at once. A save that began earlier must not overwrite the file
// with an older state after a later one has finished, or the last checks find fewer nodes than
// were committed.
TEST(SaveState, OverlappingSavesLeaveTheNewestStateOnDisk) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(memory.commit(payload::Renamed{"name " + std::to_string(i)}).has_value());
        auto text = memory.save_state();
        // The returned text must parse as a whole state even while other threads commit. An ASSERT
        // inside the lambda only leaves the lambda, so a failure ends this thread's rounds and the
        // others go on.
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(md::state::read_text(*text).has_value());
      }
    });
  for (auto& thread : threads) thread.join();
  auto saved = md::state::read_text(read_file(dir / "m" / "state.json"));
  ASSERT_TRUE(saved.has_value());
  // 8 threads times 5 rounds give 40 renames; the remaining one was folded before the threads
  // started.
  EXPECT_EQ(saved->dag_folded, 41u);
  EXPECT_EQ(*saved, memory.state().snapshot());
}

// Neither call gives back a result that is looked at, so the log is where a failed write shows.
// Both files are blocked before the first save, so the second message also proves that the first
// failure did not stop the second save.
TEST(SaveMeta, FailuresOfTheMetadataAndQueueWritesAreLogged) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  block(dir / "m" / "meta.json");
  block(dir / "m" / "queue.json");
  platform::log::Capture capture;
  memory.save_meta();
  memory.save_queue();
  EXPECT_TRUE(capture.contains("m1: could not save meta: "));
  EXPECT_TRUE(capture.contains("m1: could not save queue: "));
}

TEST(ApplyCharges, OneNoteChangeHoldsEveryChargeInOrder) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  const std::string message = add_message(memory, "hello");
  const std::size_t before = stored_nodes(dir / "m").size();
  // An empty list must not commit a node without notes.
  memory.apply_charges({});
  EXPECT_EQ(stored_nodes(dir / "m").size(), before) << "nothing to record";

  // Two charges for the same message and stage stay two notes in one node, in the order given.
  // They are not summed to 15, 3 and 4.
  memory.apply_charges({Charge{message, "observer", 10, 2, 1}, Charge{message, "observer", 5, 1, 3}});
  const auto nodes = stored_nodes(dir / "m");
  ASSERT_EQ(nodes.size(), before + 1);
  const auto& notes = std::get<payload::MessageNotes>(nodes.back().payload).notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].charge, (payload::NoteCharge{"observer", 10, 2, 1}));
  EXPECT_EQ(notes[1].charge, (payload::NoteCharge{"observer", 5, 1, 3}));
  EXPECT_FALSE(notes[0].context_tokens.has_value());
  EXPECT_FALSE(notes[0].lookups.has_value());

  platform::log::Capture capture;
  // Comes last because it deletes the node file that the checks above read. The logged text nests
  // the commit's own error behind the prefix for charges.
  block(dir / "m" / "dag.jsonl");
  memory.apply_charges({Charge{message, "observer", 1, 1, 1}});
  EXPECT_TRUE(capture.contains("m1: could not record token charges: could not save a memory change: "));
}

TEST(TranscriptCache, HoldsAtMostFiveAndServesRepeatsWithoutTheStore) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  // Six transcripts are stored but only five are read below, which fills the cache exactly and
  // keeps q_6 as one that must come from the store.
  for (int i = 1; i <= 6; ++i) {
    md::transcript::Transcript transcript;
    transcript.title = "chat " + std::to_string(i);
    transcript.source = "simple";
    ASSERT_TRUE(memory.store()->save_transcript("q_" + std::to_string(i), transcript).has_value());
  }
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(memory.transcript_of("q_" + std::to_string(i)).has_value());
  // With the files gone, a later success for q_1 to q_5 can only come from the cache.
  fs::remove_all(dir / "m" / "queue");
  EXPECT_EQ(memory.transcript_of("q_3")->title, "chat 3") << "cached: the store is not read";
  EXPECT_EQ(memory.inner().transcripts.size(), 5u);

  auto sixth = memory.transcript_of("q_6");
  ASSERT_FALSE(sixth.has_value()) << "its file is gone too";
  EXPECT_EQ(sixth.error().kind(), error::ServiceError::Kind::kStorage);
  // The cache was full when q_6 was asked for, so emptying it must wait until the read has
  // succeeded. Otherwise a missing file would cost the five good entries.
  EXPECT_EQ(memory.inner().transcripts.size(), 5u) << "a failed read leaves the cache alone";

  md::transcript::Transcript seventh;
  seventh.title = "chat 7";
  // Saving works again although the queue folder was removed above, so q_7 can be read from the
  // store.
  ASSERT_TRUE(memory.store()->save_transcript("q_7", seventh).has_value());
  ASSERT_TRUE(memory.transcript_of("q_7").has_value());
  EXPECT_EQ(memory.inner().transcripts.size(), 1u) << "the sixth entry empties the cache first";
  // q_3 was dropped together with the other four and its file no longer exists, so this read has
  // nowhere left to go.
  EXPECT_FALSE(memory.transcript_of("q_3").has_value());
}

TEST(ReplayProgress, CountsOnlyItemsNotSkippedAndKnowsWhenTheReplayEnded) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  EXPECT_EQ(memory.replay_progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  auto item = [](std::uint64_t cursor, std::uint64_t turns, bool skipped) {
    md::memory::QueueItem q;
    q.cursor = cursor;
    q.turns = turns;
    q.skipped = skipped;
    return q;
  };
  {
    const std::lock_guard lock(memory.inner().queue_mutex);
    // A queue that holds nothing but skipped items reports the same zeros as an empty one.
    memory.inner().queue = {item(9, 9, true)};
  }
  EXPECT_EQ(memory.replay_progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  {
    const std::lock_guard lock(memory.inner().queue_mutex);
    memory.inner().queue = {item(2, 5, false), item(9, 9, true), item(1, 4, false)};
  }
  // Cursors 2 + 1 give 3 and turns 5 + 4 give 9; the skipped item's 9 of 9 is in neither sum.
  EXPECT_EQ(memory.replay_progress(), (std::pair<std::uint64_t, std::uint64_t>{3, 9}));

  EXPECT_FALSE(memory.is_replaying());
  platform::async::Runtime runtime;
  platform::async::CancellationToken stop;
  {
    const std::lock_guard lock(memory.inner().replay_mutex);
    // The task blocks on its copy of the token until the test cancels, which keeps the replay
    // running for as long as the check needs.
    memory.inner().replay_task = runtime.spawn("replay", [stop] { (void)stop.cancelled(); });
  }
  EXPECT_TRUE(memory.is_replaying());
  stop.cancel();
  {
    // The cancel above has to come before this join, or the join would wait for a task that never
    // ends. The task takes no lock, so holding replay_mutex here does not block it.
    const std::lock_guard lock(memory.inner().replay_mutex);
    (void)memory.inner().replay_task->join(platform::async::CancellationToken::none());
  }
  EXPECT_FALSE(memory.is_replaying()) << "a finished task's handle is still stored";
}

TEST(Snapshot, RecordsIndexSeqAndStatisticsAndAnnouncesItself) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  add_message(memory, "hello there");
  memory.emit("x", json::Value(1));
  memory.emit("y", json::Value(2));
  // The two emits are events 1 and 2, so this snapshot gets seq 3. Its own announcement is then
  // the third event, which is why the next snapshot gets 4.
  memory.snapshot(std::nullopt, "pipeline");
  memory.snapshot(std::uint64_t{10}, "turn 1 · Chat");
  const auto records = memory.snapshots();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].index, 0u);
  EXPECT_EQ(records[0].seq, 3u) << "one more than the events recorded";
  EXPECT_EQ(records[0].label, "pipeline");
  EXPECT_FALSE(records[0].stats.context.has_value());
  EXPECT_TRUE(records[0].offset.has_value());
  EXPECT_EQ(records[1].index, 1u);
  EXPECT_EQ(records[1].seq, 4u);
  // The context layer is filled in because the second snapshot was given a token count of 10; the
  // first got none and has no such layer.
  EXPECT_EQ(records[1].stats.context, (md::state::LayerStats{1, 10, 3}));
  EXPECT_EQ(records, open_store(dir / "m")->snapshot_index());

  const auto events = events_in(dir / "m");
  const json::Value& last = events.back();
  EXPECT_EQ(last.find("type")->string(), "turn.snapshot");
  json::Object expected;
  expected.insert_or_assign("index", 1);
  expected.insert_or_assign("label", "turn 1 · Chat");
  expected.insert_or_assign("stats", json::write_value(records[1].stats));
  // The whole payload is compared, so it holds index, label and stats and nothing else; seq and
  // offset stay in the record.
  EXPECT_EQ(json::write_text(*last.find("payload")), json::write_text(json::Value(expected)));
}

TEST(Snapshot, FailuresAreLoggedTheEventIsStillEmittedAndTheIndexIsReused) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  platform::log::Capture capture;

  block(dir / "m" / "state.json");
  memory.snapshot(std::nullopt, "no state");
  EXPECT_TRUE(capture.contains("m1: could not save state: "));
  ASSERT_EQ(memory.snapshots().size(), 1u);
  EXPECT_FALSE(memory.snapshots()[0].offset.has_value()) << "recorded without a state";
  EXPECT_FALSE(memory.snapshots()[0].length.has_value());
  // Unblocks the state file so that the next snapshot fails at the index alone.
  fs::remove(dir / "m" / "state.json");

  block(dir / "m" / "snapshots.index.jsonl");
  memory.snapshot(std::nullopt, "refused");
  EXPECT_TRUE(capture.contains("m1: could not append snapshot: "));
  EXPECT_EQ(memory.snapshots().size(), 1u);

  std::vector<std::uint64_t> announced;
  for (const auto& event : events_in(dir / "m"))
    if (event.find("type")->string() == "turn.snapshot") announced.push_back(*event.find("payload")->find("index")->as_u64());
  // The refused snapshot announced index 1 although no record holds it, since the list kept its
  // size of one.
  EXPECT_EQ(announced, (std::vector<std::uint64_t>{0, 1}));
}

// Thread t takes t, t + 6, t + 12 and so on below 102, so six threads make 17 snapshots each and
// 102 together.
TEST(Snapshot, OverlappingSnapshotsTakeDistinctIndexesAndStatesThinOutFromAHundred) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 102; i += 6) {
        ASSERT_TRUE(memory.commit(payload::Renamed{"n" + std::to_string(i)}).has_value());
        memory.snapshot(std::nullopt, "pipeline");
      }
    });
  for (auto& thread : threads) thread.join();
  const auto records = memory.snapshots();
  ASSERT_EQ(records.size(), 102u);
  std::uint64_t last_seq = 0;
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].index, i);
    EXPECT_GE(records[i].seq, last_seq);
    last_seq = records[i].seq;
    // The first hundred records keep their state, after that only multiples of ten: 99 and 100
    // have an offset, 101 has none.
    EXPECT_EQ(records[i].offset.has_value(), i < 100 || i % 10 == 0);
  }
  EXPECT_TRUE(records[100].offset.has_value());
  EXPECT_FALSE(records[101].offset.has_value());
  EXPECT_EQ(records, open_store(dir / "m")->snapshot_index());

  // Each kept state reads back whole, and states grow with the index.
  auto store = open_store(dir / "m");
  std::uint64_t last_folded = 0;
  for (std::uint64_t i = 0; i <= 100; ++i) {
    if (!records[i].offset) continue;
    auto state = store->read_snapshot_state(i);
    ASSERT_TRUE(state.has_value()) << i;
    EXPECT_GE(state->first.dag_folded, last_folded);
    last_folded = state->first.dag_folded;
  }
  EXPECT_LE(last_folded, md::state::read_text(read_file(dir / "m" / "state.json"))->dag_folded);
  // A snapshot follows its own thread's commit, so the state at index 100 should hold about a
  // hundred renames; 90 is a loose lower bound.
  EXPECT_GT(last_folded, 90u);
}

}  // namespace
}  // namespace memory_service::fixture
