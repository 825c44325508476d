// Crash safety with a real child process: the child writes to a memory and is
// killed with SIGKILL at a random point; what it was told was stored must
// still be there, and the memory must open.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_storage/store.hpp"
#include "storage_samples.hpp"

namespace memory_storage::store {
namespace {

using testing_support::Child;
using testing_support::read_file;
using testing_support::TempDir;

// Each round kills a new child on the same memory, so later rounds also start from whatever
// earlier kills left behind.
constexpr int kRounds = 20;

// Reads acknowledgements until `count` have arrived (or the child stopped),
// kills the child, then takes the ones it wrote before it died. The last
// acknowledged number, or nothing.
std::optional<std::uint64_t> run_and_kill(Child& child, int count) {
  // The child reports "ready" before its first acknowledgement; this line has to be taken off
  // first, as it is not a number.
  EXPECT_EQ(child.line(), std::optional<std::string>("ready"));
  std::optional<std::uint64_t> last;
  for (int i = 0; i < count; ++i) {
    auto l = child.line();
    if (!l) break;
    EXPECT_THAT(*l, testing::Not(testing::StartsWith("error")));
    last = std::stoull(*l);
  }
  // Acknowledgements still unread at the kill count as well. Without them the result would be too
  // low, and the upper bounds in the tests would fail for records that were properly acknowledged.
  for (const auto& l : child.kill()) last = std::stoull(l);
  return last;
}

// The tests drop the returned store at once, so this process holds no store on the folder while
// the child writes to it.
std::unique_ptr<FsMemoryStore> fresh_memory(const TempDir& dir) {
  auto store = FsMemoryStore::create(dir / "m", samples::sample_meta("m"));
  EXPECT_TRUE(store.has_value());
  return store ? std::move(*store) : nullptr;
}

TEST(Crash, KilledLedgerAppendsLoseNoAcknowledgedNode) {
  TempDir dir;
  fresh_memory(dir);
  // Takes googletest's seed, so the same seed draws the same counts again; the exact moment of the
  // kill still varies.
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  std::uint64_t on_disk = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The last argument is the number of nodes already stored, which is where the child goes on
    // counting.
    Child child(MEMORY_STORAGE_HELPER, {"nodes", (dir / "m").string(), std::to_string(on_disk)});
    const auto last = run_and_kill(child, std::uniform_int_distribution<int>(1, 30)(rng));
    ASSERT_TRUE(last.has_value());

    auto store = FsMemoryStore::open(dir / "m");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto nodes = (*store)->load_nodes();
    ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
    // Every acknowledged node, in order; at most the one in flight beyond.
    ASSERT_GE(nodes->size(), *last + 1);
    // Numbers start at 0, so with 9 as the last acknowledged there are 10 nodes, or 11 if the next
    // one was stored but not yet reported.
    ASSERT_LE(nodes->size(), *last + 2);
    // The second argument must match what the child writes: node 8 gets 8 % 7 * 300 = 300. The
    // changing value varies the nodes from one to the next.
    for (std::uint64_t i = 0; i < nodes->size(); ++i) ASSERT_EQ((*nodes)[i], samples::sample_node(i, i % 7 * 300)) << i;
    on_disk = nodes->size();
  }
}

// The state is one file replaced as a whole, so after a kill it must be exactly one saved version,
// not a mixture or a cut-off text.
TEST(Crash, KilledStateSavesLeaveAWrittenVersion) {
  TempDir dir;
  fresh_memory(dir);
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed() + 1);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child(MEMORY_STORAGE_HELPER, {"states", (dir / "m").string()});
    const auto last = run_and_kill(child, std::uniform_int_distribution<int>(1, 12)(rng));
    ASSERT_TRUE(last.has_value());
    // Read before the store is opened, to see the file just as the kill left it.
    const auto text = read_file(dir / "m" / "state.json");
    ASSERT_TRUE(text.has_value());
    // Rebuilds the exact text of save number i; for i = 7 the second argument is 2 + 7 % 5 = 4.
    const auto written = [&](std::uint64_t i) {
      return *memory_domain::state::write_text(samples::sample_state(i, 2 + i % 5));
    };
    // The later version is allowed too, as the child may die between saving and reporting.
    EXPECT_TRUE(*text == written(*last) || *text == written(*last + 1)) << "after " << *last;
    auto store = FsMemoryStore::open(dir / "m");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_TRUE((*store)->load_state().has_value());
  }
}

TEST(Crash, KilledSnapshotAppendsKeepEveryRecordReadable) {
  TempDir dir;
  fresh_memory(dir);
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed() + 2);
  std::uint64_t count = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child(MEMORY_STORAGE_HELPER, {"snapshots", (dir / "m").string(), std::to_string(count)});
    const auto last = run_and_kill(child, std::uniform_int_distribution<int>(1, 15)(rng));
    ASSERT_TRUE(last.has_value());

    auto store = FsMemoryStore::open(dir / "m");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto records = (*store)->snapshot_index();
    // Only a lower bound: acknowledged records must be there, and any beyond them must pass the
    // same checks below.
    ASSERT_GE(records.size(), *last + 1);
    for (std::uint64_t p = 0; p < records.size(); ++p) {
      ASSERT_EQ(records[p].index, p);
      const auto state = (*store)->read_snapshot_state(p);
      ASSERT_TRUE(state.has_value()) << p << ": " << state.error().message();
      const std::uint64_t q = state->second;
      // The expected state is built from the number stored with the record, not from its position,
      // so index and content are checked separately. For q = 6 the second argument is 1 + 6 % 4 =
      // 3.
      EXPECT_EQ(state->first, samples::sample_state(q, 1 + q % 4)) << p;
    }
    // Counts what is really stored, including a record that was never acknowledged, so the next
    // child carries on after it.
    count = records.size();
  }
}

TEST(Crash, AppendPastAFileSizeLimitLeavesNoPartialLine) {
  TempDir dir;
  fresh_memory(dir);
  Child child(MEMORY_STORAGE_HELPER, {"limited", (dir / "m").string(), "6000"});
  ASSERT_EQ(child.line(), std::optional<std::string>("ready"));
  std::uint64_t acknowledged = 0;
  std::optional<std::string> failure;
  // Ends at the first failure, or when the child stops; in the second case the check after the
  // loop fails.
  while (auto l = child.line()) {
    if (l->starts_with("failed ")) {
      failure = *l;
      break;
    }
    ASSERT_THAT(*l, testing::Not(testing::StartsWith("error"))) << *l;
    // Turned from the last number into a count: after "8" it is 9, which is also the number of the
    // node that fails next.
    acknowledged = std::stoull(*l) + 1;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(*failure, testing::HasSubstr("I/O error on " + (dir / "m" / "dag.jsonl").string()));
  // The child goes on after the failed append and stores the following number. With 9
  // acknowledged, node 9 fails and node 10 is reported.
  EXPECT_EQ(child.line(), std::optional<std::string>(std::to_string(acknowledged + 1)));
  ASSERT_EQ(child.wait(), 0);
  ASSERT_GT(acknowledged, 0u);

  auto store = FsMemoryStore::open(dir / "m");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const auto nodes = (*store)->load_nodes();
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  // One number is missing from the sequence: with 9 acknowledged the file holds nodes 0 to 8 and
  // then node 10. A partial line left by node 9 would spoil the one after it.
  ASSERT_EQ(nodes->size(), acknowledged + 1);
  for (std::uint64_t i = 0; i < acknowledged; ++i) EXPECT_EQ((*nodes)[i], samples::sample_node(i, 200));
  EXPECT_EQ(nodes->back(), samples::sample_node(acknowledged + 1, 200));
}

TEST(Crash, AFailedSyncAfterUnsyncedAppendsRefusesAppendsUntilReopened) {
  // Whether the unsynced lines reached the disk is unknown once a sync
  // failed, so no later line may land after them; reopening reads what is
  // there and takes appends again.
  TempDir dir;
  fresh_memory(dir);
  Child child(MEMORY_STORAGE_HELPER, {"unsynced", (dir / "m").string()});
  ASSERT_EQ(child.line(), std::optional<std::string>("ready"));
  EXPECT_EQ(child.line(), std::optional<std::string>("0"));
  EXPECT_EQ(child.line(), std::optional<std::string>("1"));
  const std::string failure = "I/O error on " + (dir / "m" / "dag.jsonl").string();
  const auto failed = child.line();
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, testing::StartsWith("failed " + failure));
  const auto refused = child.line();
  ASSERT_TRUE(refused);
  // The refusal repeats the error of the failed sync word for word, so a caller still sees the
  // original cause.
  EXPECT_EQ(*refused, "refused " + failed->substr(std::string_view("failed ").size()));
  ASSERT_EQ(child.wait(), 0);

  auto store = FsMemoryStore::open(dir / "m");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Neither the failed call nor the refused one may leave a node behind.
  EXPECT_EQ((*store)->load_nodes().value(),
            (std::vector<Node>{samples::sample_node(0, 200), samples::sample_node(1, 200)}));
  // Reopening clears the refusal, and the new node lands behind the two that were read.
  ASSERT_TRUE((*store)->append_node(samples::sample_node(4, 200)).has_value());
  EXPECT_EQ((*store)->load_nodes()->size(), 3u);
}

}  // namespace
}  // namespace memory_storage::store
