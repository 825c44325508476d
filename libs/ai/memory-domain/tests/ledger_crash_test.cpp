// Crash safety of commits on a real ledger file: a child killed with SIGKILL
// in the middle of committing, a file cut at every byte of its last line, a
// damaged line, and a store that fails halfway through a line.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "ledger_file.hpp"
#include "ledger_samples.hpp"
#include "memory_domain/dag/integrity.hpp"

namespace memory_domain::dag::ledger {
namespace {

namespace samples = memory_domain::testing::ledger_samples;
using memory_domain::testing::LedgerFile;
using testing_support::read_file;
using testing_support::TempDir;

std::vector<std::string> ids_of(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.id.text());
  return out;
}

TEST(LedgerCrash, KilledCommitsLoseNoAcknowledgedNode) {
#if defined(OV_THREAD_SANITIZER)
  // One thread and a child process: nothing here for the thread checker, and
  // fifty reopenings of a growing ledger under it outlast the test's time.
  GTEST_SKIP() << "crash safety is checked by the other builds";
#endif
  TempDir dir;
  const auto path = dir / "dag.jsonl";
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  std::vector<std::string> acknowledged;  // over every round, in order
  std::vector<std::string> on_disk;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> this_round;
    {
      testing_support::Child child(MEMORY_DOMAIN_LEDGER_CHILD, {path.string(), std::to_string(rng())});
      ASSERT_EQ(child.line(), "ready " + std::to_string(on_disk.size()));
      const int wanted = std::uniform_int_distribution<int>(1, 4)(rng);
      while (static_cast<int>(this_round.size()) < wanted) {
        auto l = child.line();
        ASSERT_TRUE(l.has_value()) << "the child ended early";
        ASSERT_THAT(*l, ::testing::Not(::testing::StartsWith("error"))) << *l;
        this_round.push_back(*l);
      }
      for (auto& l : child.kill()) this_round.push_back(std::move(l));
    }
    acknowledged.insert(acknowledged.end(), this_round.begin(), this_round.end());

    auto opened = LedgerFile::open(path);
    ASSERT_TRUE(opened) << opened.error();
    auto heads = integrity::validate_nodes(opened->nodes);
    ASSERT_TRUE(heads) << heads.error().message();
    const auto ids = ids_of(opened->nodes);
    // Every acknowledged node in order; at most the one in flight beyond.
    ASSERT_GE(ids.size(), acknowledged.size());
    ASSERT_LE(ids.size(), acknowledged.size() + 1);
    ASSERT_TRUE(std::equal(acknowledged.begin(), acknowledged.end(), ids.begin()));
    ASSERT_THAT(*heads, ::testing::ElementsAre(opened->nodes.back().id)) << "one chain";
    // The round went on from what the last one left.
    if (!on_disk.empty()) {
      const Node& first_new = opened->nodes[on_disk.size()];
      EXPECT_THAT(first_new.parents, ::testing::ElementsAre(NodeId(on_disk.back())));
    }
    acknowledged = ids;  // a node in flight that made it counts from now on
    on_disk = ids;
  }
  EXPECT_GT(on_disk.size(), 50u);
}

// A 20-node ledger file made by real commits.
std::string twenty_node_file(const TempDir& dir) {
  const auto path = dir / "dag.jsonl";
  auto opened = LedgerFile::open(path);
  EXPECT_TRUE(opened);
  state::MemoryState empty;
  shared::SharedState state(empty);
  auto ledger = Ledger::create(state, opened->file, "dev", {});
  EXPECT_TRUE(ledger->commit(samples::genesis()));
  EXPECT_TRUE(ledger->commit(samples::conversation()));
  const std::string conversation = state.read([](const state::MemoryState& s) { return s.conversations.back().id; });
  for (int i = 0; ledger->summaries().size() < 20; ++i) {
    if (i % 3 == 1) EXPECT_TRUE(ledger->commit(samples::canonical_user(conversation, "u" + std::to_string(i), "q")));
    else EXPECT_TRUE(ledger->commit(samples::message(conversation, "m" + std::to_string(i))));
  }
  return *read_file(path);
}

TEST(LedgerCrash, ALastLineCutAnywhereReopensWithoutIt) {
  TempDir dir;
  const std::string whole = twenty_node_file(dir);
  const std::size_t last_start = whole.rfind('\n', whole.size() - 2) + 1;
  auto all = LedgerFile::open(dir / "dag.jsonl");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->nodes.size(), 20u);
  const NodeId kept = all->nodes[18].id;

  for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TempDir round;
    const auto path = round.write_file("dag.jsonl", std::string_view(whole).substr(0, cut), 0600);
    auto opened = LedgerFile::open(path);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->nodes.size(), 19u);
    auto checked = integrity::validate_and_fold(opened->nodes);
    ASSERT_TRUE(checked) << checked.error().message();
    shared::SharedState state(std::move(checked->state));
    auto ledger = Ledger::create(state, opened->file, "dev", opened->nodes);
    ASSERT_TRUE(ledger->commit(samples::conversation("after")));
    EXPECT_EQ(read_file(path)->substr(0, last_start), whole.substr(0, last_start)) << "the kept lines stay";
    auto reopened = LedgerFile::open(path);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->nodes.size(), 20u);
    EXPECT_THAT(reopened->nodes.back().parents, ::testing::ElementsAre(kept));
  }
}

TEST(LedgerCrash, ADamagedLineRefusesToLoadAndChangesNoByte) {
  TempDir dir;
  const std::string whole = twenty_node_file(dir);
  // Every byte of the fifth line but its line feed.
  std::size_t start = 0;
  for (int l = 0; l < 4; ++l) start = whole.find('\n', start) + 1;
  const std::size_t end = whole.find('\n', start);
  const auto original = LedgerFile::open(dir / "dag.jsonl");
  ASSERT_TRUE(original);
  for (std::size_t at = start; at < end; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string damaged = whole;
    damaged[at] = damaged[at] == 'x' ? 'y' : 'x';
    TempDir round;
    const auto path = round.write_file("dag.jsonl", damaged, 0600);
    auto opened = LedgerFile::open(path);
    if (opened) {
      // A change the reader cannot see (a renamed key whose value is the
      // default) reads back the very same nodes; any other is refused.
      auto checked = integrity::validate_nodes(opened->nodes);
      if (checked) {
        EXPECT_EQ(opened->nodes, original->nodes) << "a damaged ledger loaded";
      }
    } else {
      EXPECT_THAT(opened.error(), ::testing::StartsWith("line 5: "));
    }
    EXPECT_EQ(*read_file(path), damaged);
  }
}

TEST(LedgerCrash, AStoreFailingHalfwayLeavesTheFileAsItWas) {
  TempDir dir;
  twenty_node_file(dir);
  const auto path = dir / "dag.jsonl";
  auto opened = LedgerFile::open(path);
  ASSERT_TRUE(opened);
  auto checked = integrity::validate_and_fold(opened->nodes);
  ASSERT_TRUE(checked);
  shared::SharedState state(std::move(checked->state));
  auto ledger = Ledger::create(state, opened->file, "dev", opened->nodes);
  const std::string before = *read_file(path);
  const auto heads = ledger->heads();
  const auto folded = state.snapshot();

  opened->file->fail_next_halfway();
  auto failed = ledger->commit(samples::conversation("lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not save a memory change: injected failure after half of the line");
  EXPECT_EQ(*read_file(path), before);
  EXPECT_EQ(ledger->heads(), heads);
  EXPECT_EQ(state.snapshot(), folded);

  ASSERT_TRUE(ledger->commit(samples::conversation("kept")));
  auto reopened = LedgerFile::open(path);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->nodes.size(), 21u);
  EXPECT_EQ(reopened->nodes.back().parents, heads);
  EXPECT_EQ(std::get<payload::ConversationStarted>(reopened->nodes.back().payload).title, "kept");
  EXPECT_TRUE(integrity::validate_nodes(reopened->nodes));
}

}  // namespace
}  // namespace memory_domain::dag::ledger
