// Threads on one book, poisoning, and a writer killed mid-transaction.

#include <set>
#include <stdexcept>
#include <thread>

#include <platform/log/log.hpp>
#include <testing_support/child.hpp>
#include <testing_support/small_disk.hpp>
#include <testing_support/temp_dir.hpp>

#include "store_fixture.hpp"

namespace {

using namespace sb_store_test;

// Puts the store under threads, an exception thrown while its lock is held, a killed writer
// process and a full disk, and checks that readers see whole commits or a clear error. The written
// data carries its round number, in the vectors or at the start of each passage text, so a mix of
// two rounds shows up on reading. The last two tests run a child program and are built only when
// its path is defined.
class ConcurrencyTest : public StoreTest {};

TEST_F(ConcurrencyTest, EightThreadsEnsuringOneTitleMakeOnePage) {
  // Sized up front so that each thread writes its own element and the vector never reallocates;
  // the ids are read only after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      // Even threads ask for a topic, odd ones for a method, yet one page must result: the title
      // decides, not the kind.
      auto p = store->ensure_page(i % 2 == 0 ? "topic" : "method", "Shared Title", std::nullopt);
      if (p) ids[i] = p->id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{ids[0]});
  // Needed because eight failed calls would leave eight empty ids, which the set comparison
  // accepts as equal.
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(store->pages()->size(), 1u);
}

TEST_F(ConcurrencyTest, ChunkVectorsRacingReplaceChunksSeeOnlyCommittedStates) {
  auto src = store->add_source(sb_domain::model::Kind::kWeb, "T", "https://a.example", {});
  ASSERT_TRUE(src);
  ASSERT_TRUE(store->update_source(src->id, {.status = "ready"}));
  constexpr int kRounds = 40;
  constexpr int kPassages = 50;
  std::thread writer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      std::vector<sb_domain::model::Chunk> chunks;
      sb_store::Vectors vectors;
      for (int i = 0; i < kPassages; ++i) {
        chunks.push_back(passage(src->id, i, "p"));
        vectors.push_back({static_cast<float>(round), static_cast<float>(i)});
      }
      ASSERT_TRUE(store->replace_chunks(src->id, chunks, vectors));
    }
  });
  // The loop can end because the writer stops after its last round, which then stays in place to
  // be read.
  bool saw_last = false;
  while (!saw_last) {
    auto set = store->chunk_vectors();
    ASSERT_TRUE(set);
    const auto& data = (*set)->data();
    // Nothing is committed yet; an empty set is a valid state before round 1.
    if ((*set)->empty()) continue;
    // One round, all of it.
    ASSERT_EQ((*set)->size(), static_cast<std::size_t>(kPassages));
    for (int i = 0; i < kPassages; ++i) {
      // Two floats per passage lie flat in one array: in round 7, passage 3 has data[6] = 7 and
      // data[7] = 3.
      ASSERT_EQ(data[2 * i], data[0]);
      ASSERT_EQ(data[2 * i + 1], static_cast<float>(i));
    }
    saw_last = data[0] == static_cast<float>(kRounds);
  }
  writer.join();
}

TEST_F(ConcurrencyTest, AnExceptionUnderTheLockPoisonsThisAndEveryLaterCall) {
  ASSERT_TRUE(store->add_source(sb_domain::model::Kind::kWeb, "T", "https://a.example", {}));
  platform::log::Capture capture(platform::log::Level::kError);
  store->set_locked_hook_for_testing([] { throw std::runtime_error("injected"); });
  auto hit = store->sources();
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().message(), "the database lock was poisoned");
  EXPECT_TRUE(capture.contains("injected"));
  EXPECT_EQ(store->add_conversation("x", std::nullopt).error().kind, sb_store::StoreError::Kind::kPoisoned);
  EXPECT_EQ(store->ensure_page("topic", "x", std::nullopt).error().kind, sb_store::StoreError::Kind::kPoisoned);
  EXPECT_EQ(store->chunk_vectors().error().kind, sb_store::StoreError::Kind::kPoisoned);
  // Nothing was lost: a new handle reads the file as it was.
  reopen();
  EXPECT_EQ(store->sources()->size(), 1u);
}

#ifdef SB_STORE_CRASH_CHILD
TEST_F(ConcurrencyTest, WriterKilledMidReplaceLeavesOneWholeRoundPerSource) {
  store.reset();
  int next_round = 1;
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE(kill);
    testing_support::Child child(SB_STORE_CRASH_CHILD, {path().string(), std::to_string(next_round)});
    // Wait for a round to commit in this run, then kill during the next one.
    ASSERT_TRUE(child.line()) << "writer ended early";
    child.kill();
    // Runs start at 1, 1001, 2001 and so on.
    next_round += 1000;  // rounds of later runs never repeat earlier marks

    auto reopened = open_store(path());
    ASSERT_TRUE(reopened);
    auto sources = reopened->sources();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 2u);
    // The child replaces the two sources in separate calls, so a kill may leave them one round
    // apart; the mark is therefore taken afresh for each source.
    for (const auto& s : *sources) {
      auto chunks = reopened->chunks(s.id);
      ASSERT_TRUE(chunks);
      ASSERT_EQ(chunks->size(), 1000u) << s.id;
      // For "round7 passage 0 of the crash loop" the mark is "round7"; the space added in the
      // comparison keeps it from matching "round70".
      const std::string mark = (*chunks)[0].text.substr(0, (*chunks)[0].text.find(' '));
      for (const auto& c : *chunks) ASSERT_EQ(c.text.rfind(mark + " ", 0), 0u) << c.id;
    }
    expect_intact(path());
  }
}

// SQLite's "database or disk is full", on a disk that filled up, says what
// to do about it.
TEST(FullDisk, AWriteThatFindsNoRoomSaysTheDiskIsFull) {
  testing_support::TempDir dir;
  const std::filesystem::path folder = dir.make_dir("disk");
  testing_support::Child child(SB_STORE_CRASH_CHILD, {"full", folder.string()});
  auto said = child.line();
  ASSERT_TRUE(said) << "the writer said nothing";
  // Where the small disk can't be set up, the child prints this prefix with the reason, and the
  // test is skipped instead of failing.
  if (said->starts_with(testing_support::kNoSmallDisk)) GTEST_SKIP() << *said;
  EXPECT_EQ(*said,
            "failed database error: database or disk is full. The disk is full; free some space and try again.");
  EXPECT_EQ(child.wait(), 0);
}
#endif

}  // namespace
