// The live state behind its lock: readers beside a committing writer,
// snapshots, and the check for nested acquisition.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory_domain/shared.hpp"
#include "state_support.hpp"

namespace memory_domain {
namespace {

using shared::SharedState;
using state::MemoryState;

// A commit raises turn and appends one message inside the same function, so the two counts agree
// whenever no commit is half done. A reader that finds them different has seen a torn state.
TEST(SharedState, ReadersAlwaysSeeWholeCommits) {
  SharedState live{MemoryState{}};
  constexpr std::uint64_t kCommits = 1000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // The counters and the flag are captured by reference, while the handle is a copy that still
    // reaches the same state.
    readers.emplace_back([&, handle = live] {
      // At least one read after the last commit.
      for (bool last = false; !last;) {
        // The flag is loaded before the read. Once it is true, the read that follows comes after
        // the last commit; loading it after the read could end the loop on an older state.
        last = done.load();
        const bool agree = handle.read([](const MemoryState& s) { return s.turn == s.messages.size(); });
        if (!agree) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  const MemoryState before = live.snapshot();
  for (std::uint64_t i = 0; i < kCommits; ++i) {
    live.commit([&](MemoryState& s) {
      ++s.turn;
      s.messages.push_back(testing::message("msg_" + std::to_string(i), "conv", models::Speaker::kUser, "hi"));
    });
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  // Four readers run their loop body at least once, even if the writer finishes before they start.
  EXPECT_GE(reads.load(), 4u);
  EXPECT_EQ(before, MemoryState{});
  EXPECT_EQ(live.read([](const MemoryState& s) { return s.turn; }), kCommits);
  EXPECT_EQ(live.snapshot().messages.size(), kCommits);
}

TEST(SharedState, SnapshotIsACopyAndHandlesShareOneState) {
  MemoryState start;
  start.turn = 2;
  SharedState live{start};
  const SharedState other = live;
  MemoryState snap = live.snapshot();
  live.commit([](MemoryState& s) { s.turn = 3; });
  EXPECT_EQ(snap, start);
  EXPECT_EQ(other.read([](const MemoryState& s) { return s.turn; }), 3u);
  snap.turn = 9;
  EXPECT_EQ(live.read([](const MemoryState& s) { return s.turn; }), 3u);
}

TEST(SharedState, ReadReleasesTheLockWhenTheFunctionThrows) {
  SharedState live{MemoryState{}};
  EXPECT_THROW(live.read([](const MemoryState&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // A commit would wait forever if the shared lock were still held.
  live.commit([](MemoryState& s) { s.turn = 1; });
  EXPECT_EQ(live.read([](const MemoryState& s) { return s.turn; }), 1u);
}

// At namespace scope so that the handler can count without capturing anything.
std::atomic<int> nested_reports{0};

TEST(SharedState, NestedAcquisitionOnOneThreadIsReported) {
  if (!shared::kChecksNestedAcquisition) GTEST_SKIP() << "checked in debug builds only";
  // The earlier handler is kept and put back at the end, because the setting outlives this test.
  const auto previous = shared::set_nested_acquisition_handler([] { nested_reports.fetch_add(1); });
  nested_reports = 0;
  SharedState live{MemoryState{}};
  SharedState elsewhere{MemoryState{}};
  // The shared lock stays held while this function runs, so the calls inside it are nested. The
  // count goes 0, 1, 2: another state adds nothing, then the copied handle and the snapshot add
  // one apiece.
  live.read([&](const MemoryState&) {
    // Another state is fine; the same one is reported, through any handle.
    (void)elsewhere.snapshot();
    EXPECT_EQ(nested_reports.load(), 0);
    const SharedState copy = live;
    (void)copy.read([](const MemoryState& s) { return s.turn; });
    EXPECT_EQ(nested_reports.load(), 1);
    (void)live.snapshot();
    EXPECT_EQ(nested_reports.load(), 2);
    return 0;
  });
  // Sequential reads are not nested.
  (void)live.snapshot();
  (void)live.snapshot();
  EXPECT_EQ(nested_reports.load(), 2);
  shared::set_nested_acquisition_handler(previous);
}

}  // namespace
}  // namespace memory_domain
