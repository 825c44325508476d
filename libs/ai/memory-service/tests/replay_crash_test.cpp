// Import replays killed with SIGKILL in the helper child, sequential and in
// lanes, then resumed in this process: every transcript message is added
// once and in order, into one conversation per transcript, and the replay
// finishes once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <platform/async/runtime.hpp>
#include <testing_support/child.hpp>
#include <testing_support/wait.hpp>

#include "memory/inner.hpp"
#include "named_stages.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using testing_support::Child;

// Gives two messages per turn, user then assistant, so 4 turns of "Four" make 8 messages running
// from "Four q1", "Four a1" to "Four a4". Every text within a transcript differs, which lets a
// lost, repeated or swapped message show up in a plain comparison of contents.
md::transcript::Transcript crash_transcript(std::string title, int turns) {
  md::transcript::Transcript transcript;
  transcript.source = "chatgpt";
  for (int i = 1; i <= turns; ++i) {
    transcript.messages.push_back({md::transcript::ImportedRole::kUser, title + " q" + std::to_string(i), std::nullopt});
    transcript.messages.push_back(
        {md::transcript::ImportedRole::kAssistant, title + " a" + std::to_string(i), std::nullopt});
  }
  // Moved only after the loop, because each message text is built from the title.
  transcript.title = std::move(title);
  return transcript;
}

std::size_t finished_events(const fs::path& folder) {
  std::size_t count = 0;
  for (const std::string& line : lines_of(folder / "events.jsonl"))
    if (line.find(R"("type":"replay.finished")") != std::string::npos) ++count;
  return count;
}

// A missing queue counts as not finished, while a queue without items counts as finished.
// Otherwise every item's cursor must have reached its number of turns.
bool queue_finished(const fs::path& folder) {
  auto queue = open_store(folder)->load_queue();
  if (!queue) return false;
  for (const auto& item : *queue)
    if (item.cursor < item.turns) return false;
  return true;
}

class ReplayCrash : public ::testing::Test {
 protected:
  // A new memory with the transcripts queued.
  fs::path seed(const std::string& name, const std::vector<md::transcript::Transcript>& transcripts) {
    const fs::path folder = dir_.path() / name;
    Memory memory = new_memory(folder);
    EXPECT_TRUE(memory.enqueue(transcripts).has_value());
    return folder;
  }

  // Runs the child until `stop` says so for a line (or until the child is
  // done), then kills it.
  static void run_child(const fs::path& folder, unsigned lanes, const std::function<bool(const std::string&)>& stop) {
    // The ASSERT checks here leave only this helper, not the test that called it, so the caller
    // still goes on to its later steps after a failure.
    Child child(MEMORY_SERVICE_HELPER, {"replay", folder.string(), std::to_string(lanes)});
    ASSERT_EQ(child.line(), "ready");
    while (auto line = child.line()) {
      ASSERT_FALSE(line->starts_with("error")) << *line;
      // The child keeps running while its line is read here, so the kill may land later than the
      // event that `stop` picked, never before it.
      if (*line == "done" || stop(*line)) break;
    }
    child.kill();
  }

  // Kills the child `delay` after it said it was ready.
  static void run_child_for(const fs::path& folder, unsigned lanes, std::chrono::microseconds delay) {
    Child child(MEMORY_SERVICE_HELPER, {"replay", folder.string(), std::to_string(lanes)});
    ASSERT_EQ(child.line(), "ready");
    // The wait starts at "ready", the same point from which whole_run measures, so process
    // start-up is in neither figure and a delay can be compared with a whole run.
    std::this_thread::sleep_for(delay);
    child.kill();
  }

  // How long a whole replay takes in the child.
  std::chrono::microseconds whole_run(const std::vector<md::transcript::Transcript>& transcripts, unsigned lanes) {
    const fs::path folder = seed("timing" + std::to_string(lanes), transcripts);
    Child child(MEMORY_SERVICE_HELPER, {"replay", folder.string(), std::to_string(lanes)});
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(child.line(), "ready");
    const auto start = std::chrono::steady_clock::now();
    // Also ends when the child's output ends without "done"; the time returned is then just the
    // time until that point.
    while (auto line = child.line())
      if (*line == "done") break;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  // Reopens the memory here and replays what is left to the end.
  void resume(const fs::path& folder, unsigned lanes) {
    auto loaded = Memory::load(open_store(folder), silent(), {named_runner(nullptr), runtime_.handle()});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    loaded->start_replay_lanes(false, lanes);
    // The replay flag alone isn't enough: the background work must have stopped too, and its flag
    // is read under its mutex. Only then does the function return and destroy `loaded`, so the
    // caller can open the folder again.
    ASSERT_TRUE(testing_support::wait_until([&] {
      if (loaded->is_replaying()) return false;
      const std::lock_guard lock(loaded->inner().background_mutex);
      return !loaded->inner().background.running;
    }));
  }

  // Each transcript is held whole by exactly one conversation, and nothing
  // else holds messages.
  static void expect_each_once(const fs::path& folder, const std::vector<md::transcript::Transcript>& transcripts) {
    // Loaded anew from the folder, so the checks see what was stored and not what the resumed
    // memory held.
    const auto state = load(folder).state().snapshot();
    std::size_t total = 0;
    for (const auto& transcript : transcripts) {
      SCOPED_TRACE(transcript.title);
      std::vector<std::string> expected;
      for (const auto& message : transcript.messages) expected.push_back(message.content);
      total += expected.size();
      int holding = 0;
      // Conversations are matched by title, so the transcripts of one test need different titles.
      // The messages are gathered in the order of the state, which makes the comparison below
      // check order as well as content.
      for (const auto& conversation : state.conversations) {
        std::vector<std::string> held;
        for (const auto& message : state.messages)
          if (message.conversation_id == conversation.id) held.push_back(message.content);
        if (held.empty()) continue;  // begun just before a kill
        if (conversation.title != transcript.title) continue;
        ++holding;
        EXPECT_EQ(held, expected);
      }
      EXPECT_EQ(holding, 1);
    }
    // Catches messages the loop above passes over, such as those under an unknown title or in no
    // conversation. For the lanes test, 3 + 2 + 4 + 1 turns make a total of 20.
    EXPECT_EQ(state.messages.size(), total);
    EXPECT_TRUE(queue_finished(folder));
  }

  // Members are destroyed in reverse order, so the runtime goes before the directory.
  TempDir dir_;
  platform::async::Runtime runtime_;
};

TEST_F(ReplayCrash, ASequentialReplayKilledAfterEachMessageResumesEachMessageOnce) {
  const std::vector<md::transcript::Transcript> transcripts = {crash_transcript("Four", 4)};
  // Eight kill points, one for each message of the 4-turn transcript.
  for (int kill_after = 1; kill_after <= 8; ++kill_after) {
    SCOPED_TRACE("after message " + std::to_string(kill_after));
    const fs::path folder = seed("after" + std::to_string(kill_after), transcripts);
    int added = 0;
    // The `&&` keeps `added` from counting lines other than "message.added".
    run_child(folder, 1, [&](const std::string& line) { return line == "message.added" && ++added == kill_after; });
    // Must be read before resume, which itself brings the queue to its end.
    const bool was_finished = queue_finished(folder);
    resume(folder, 1);
    expect_each_once(folder, transcripts);
    // A kill can fall between the last cursor move and the finish event, so a queue already at its
    // end may have no event or one. With turns left, the resumed run has to write exactly one.
    if (was_finished) EXPECT_LE(finished_events(folder), 1u);
    else EXPECT_EQ(finished_events(folder), 1u);
  }
}

TEST_F(ReplayCrash, ASequentialReplayKilledAtRandomMomentsResumesEachMessageOnce) {
  const std::vector<md::transcript::Transcript> transcripts = {crash_transcript("Four", 4)};
  const auto whole = whole_run(transcripts, 1);
  // The fixed seed repeats the generator's sequence, but the delays also scale with the measured
  // run, so the exact kill moments still vary.
  std::mt19937 random(51);
  // Both ends are included: 0 kills right after "ready", and the upper end falls about when a
  // whole run would be done.
  std::uniform_int_distribution<std::int64_t> at(0, whole.count());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = seed("round" + std::to_string(round), transcripts);
    run_child_for(folder, 1, std::chrono::microseconds(at(random)));
    const bool was_finished = queue_finished(folder);
    resume(folder, 1);
    expect_each_once(folder, transcripts);
    if (was_finished) EXPECT_LE(finished_events(folder), 1u);
    else EXPECT_EQ(finished_events(folder), 1u);
  }
}

TEST_F(ReplayCrash, ALanesRunKilledAndRestartedHoldsEachTranscriptOnce) {
  // Transcripts of unequal length, more of them than the two lanes, so a kill can find them at
  // different stages.
  const std::vector<md::transcript::Transcript> transcripts = {crash_transcript("A", 3), crash_transcript("B", 2),
                                                               crash_transcript("C", 4), crash_transcript("D", 1)};
  const auto whole = whole_run(transcripts, 2);
  std::mt19937 random(116);
  std::uniform_int_distribution<std::int64_t> at(0, whole.count());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = seed("lanes" + std::to_string(round), transcripts);
    run_child_for(folder, 2, std::chrono::microseconds(at(random)));
    resume(folder, 2);
    expect_each_once(folder, transcripts);
  }
}

}  // namespace
}  // namespace memory_service::fixture
