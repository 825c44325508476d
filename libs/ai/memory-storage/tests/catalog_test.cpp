/*
 * Exercises the catalog of memories against real folders in a temporary directory. Most tests
 * build a catalog on the "store" folder, act through it and then check both its answers and what
 * lies on disk. They cover the move from an older folder name, listing, opening, id checks, trash,
 * purge and the staging steps. Files that the catalog should find at start are written before it
 * is created, because creation is what performs the move.
 */
#include "memory_storage/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_storage/store.hpp"
#include "storage_samples.hpp"

namespace memory_storage::catalog {
namespace {

using testing_support::TempDir;

// Uses EXPECT because googletest's ASSERT macros can't be used in a function that returns a value.
// After a failure the caller gets a null pointer.
std::unique_ptr<FsCatalog> catalog_at(const TempDir& dir, WallClock clock = {}) {
  auto catalog = FsCatalog::create(dir / "store", std::move(clock));
  EXPECT_TRUE(catalog.has_value()) << catalog.error().message();
  return catalog ? std::move(*catalog) : nullptr;
}

TEST(Catalog, NewRootGetsMemoriesAndListsNothing) {
  TempDir dir;
  auto catalog = catalog_at(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store" / "memories"));
  EXPECT_TRUE(catalog->list_ids()->empty());
  EXPECT_EQ(catalog->uploads_dir(), dir / "store" / "uploads");
  // The uploads path is known from the start, but creating the catalog doesn't make the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "uploads"));
}

TEST(Catalog, ExperimentsFolderMovesAndLeavesARelativeLink) {
  TempDir dir;
  dir.write_file("store/experiments/m/meta.json", "{}");
  // Has to exist before the catalog does, since the move is logged during creation.
  platform::log::Capture capture(platform::log::Level::kInfo);
  auto catalog = catalog_at(dir);
  EXPECT_TRUE(capture.contains("moved " + (dir / "store" / "experiments").string() + " to " +
                               (dir / "store" / "memories").string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "store" / "memories" / "m" / "meta.json"));
  ASSERT_TRUE(std::filesystem::is_symlink(dir / "store" / "experiments"));
  // The link holds just "memories", not a full path, so it still resolves when the whole store
  // folder is moved elsewhere.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "store" / "experiments"), std::filesystem::path("memories"));
  EXPECT_EQ(catalog->list_ids().value(), std::vector<std::string>{"m"});

  // A second start on the same root must take the link for what it is and not move anything again.
  // Clearing the capture keeps the first start's message out of this check.
  capture.clear();
  catalog_at(dir);
  EXPECT_FALSE(capture.contains("moved "));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "store" / "experiments"));
}

// With a memories folder already there, even an empty one, the old folder stays a real directory
// and no link takes its place.
TEST(Catalog, BothFoldersPresentMovesNothing) {
  TempDir dir;
  dir.write_file("store/experiments/old/meta.json", "{}");
  dir.make_dir("store/memories");
  catalog_at(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store" / "experiments"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "store" / "experiments"));
}

// Only a folder with a regular file meta.json and a readable name counts as a memory. The four
// entries after the loop each break one part of that: no meta.json, a file in place of the folder,
// a meta.json that is itself a folder, and a name that is not valid UTF-8.
TEST(Catalog, ListSkipsWhatIsNoMemoryAndSortsByBytes) {
  TempDir dir;
  for (const char* id : {"beta", "Zeta", "alpha"}) dir.write_file(std::string("store/memories/") + id + "/meta.json", "{}");
  dir.make_dir("store/memories/no-meta");
  dir.write_file("store/memories/plain-file", "x");
  dir.write_file("store/memories/meta-folder/meta.json/inner", "x");
  dir.write_file(std::string("store/memories/bad-\xff/meta.json"), "{}");
  auto catalog = catalog_at(dir);
  // Byte order puts "Zeta" first, since 'Z' (0x5A) is below 'a' (0x61); an alphabetical order
  // ignoring case would put it last.
  EXPECT_EQ(catalog->list_ids().value(), (std::vector<std::string>{"Zeta", "alpha", "beta"}));
}

TEST(Catalog, OpenSharesOneStoreAndNamesUnknownMemories) {
  TempDir dir;
  auto catalog = catalog_at(dir);
  ASSERT_TRUE(catalog->create("m", samples::sample_meta("m")).has_value());
  auto a = catalog->open("m");
  auto b = catalog->open("m");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares addresses, not contents: both handles must lead to the same store object.
  EXPECT_EQ(a->get(), b->get());

  const auto missing = catalog->open("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "not found: memory 'nope'");
  const auto again = catalog->create("m", samples::sample_meta("m"));
  EXPECT_EQ(again.error().kind(), StorageError::Kind::AlreadyExists);
}

// The same bad ids go through each call that takes one, so a call that skips the name check shows
// up here. Purge is included although it accepts a missing memory: a bad name is still an error.
TEST(Catalog, InvalidIdsAreRefusedEverywhere) {
  TempDir dir;
  auto catalog = catalog_at(dir);
  // The explicit length 3 keeps the NUL inside the last id; without it the view would end after
  // "a".
  for (const std::string_view id :
       std::vector<std::string_view>{"", ".hidden", "a/b", "a\\b", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(id);
    const auto kind = StorageError::Kind::InvalidName;
    EXPECT_EQ(catalog->memory_dir(id).error().kind(), kind);
    EXPECT_EQ(catalog->open(id).error().kind(), kind);
    EXPECT_EQ(catalog->create(id, samples::sample_meta("x")).error().kind(), kind);
    EXPECT_EQ(catalog->create_reserved(id, samples::sample_meta("x")).error().kind(), kind);
    EXPECT_EQ(catalog->trash(id).error().kind(), kind);
    EXPECT_EQ(catalog->purge(id).error().kind(), kind);
  }
}

TEST(Catalog, TwoTrashesInOneSecondGetDistinctNames) {
  TempDir dir;
  const auto fixed = std::chrono::system_clock::from_time_t(1'700'000'000);
  // The clock stands still, so both trashes below fall into the same second and want the same
  // name.
  auto catalog = catalog_at(dir, [fixed] { return fixed; });
  std::tm tm{};
  const std::time_t t = 1'700'000'000;
  ::localtime_r(&t, &tm);
  char stamp[32];
  // The expected stamp is built from local time as well, so the test doesn't depend on the
  // machine's time zone.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

  ASSERT_TRUE(catalog->create("m", samples::sample_meta("m")).has_value());
  const auto first = catalog->trash("m");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (dir / "store" / "trash" / (std::string("m-") + stamp)).string());
  EXPECT_EQ(catalog->open("m").error().message(), "not found: memory 'm'");

  ASSERT_TRUE(catalog->create("m", samples::sample_meta("m")).has_value());
  const auto second = catalog->trash("m");
  ASSERT_TRUE(second.has_value());
  // The first folder keeps the plain name and the next one gets "-2", so the earlier trashed copy
  // is not overwritten.
  EXPECT_EQ(*second, *first + "-2");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*second) / "meta.json"));

  // Trashing a memory that is gone is an error, whereas purging one succeeds.
  const auto gone = catalog->trash("m");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "not found: memory 'm'");
}

TEST(Catalog, PurgeDeletesAndToleratesMissingFolders) {
  TempDir dir;
  auto catalog = catalog_at(dir);
  EXPECT_TRUE(catalog->purge("never").has_value());
  ASSERT_TRUE(catalog->create("m", samples::sample_meta("m")).has_value());
  ASSERT_TRUE(catalog->purge("m").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "memories" / "m"));
  EXPECT_FALSE(catalog->open("m").has_value());
  // After a purge the id is free again.
  EXPECT_TRUE(catalog->create_reserved("m", samples::sample_meta("m")).has_value());
}

TEST(Catalog, StagedMemoriesAreListedOnlyOncePublished) {
  TempDir dir;
  auto catalog = catalog_at(dir);
  const auto staged_folder = dir / "store" / "staging" / "m";
  {
    // The handle lives only inside this block, so the staged store is released before the listing
    // is checked and the folder is staged again.
    auto staged = catalog->create_staged("m", samples::sample_meta("m"));
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    ASSERT_TRUE((*staged)->save_queue({}).has_value());
  }
  EXPECT_TRUE(catalog->list_ids()->empty());
  EXPECT_FALSE(catalog->open("m").has_value());

  // An interrupted staging is replaced, not continued.
  { std::ofstream(staged_folder / "dag.jsonl") << "left over\n"; }
  ASSERT_TRUE(catalog->create_staged("m", samples::sample_meta("m")).has_value());
  EXPECT_FALSE(std::filesystem::exists(staged_folder / "dag.jsonl"));

  // Publishing takes the folder out of staging and makes the id visible to listing and opening in
  // one call.
  ASSERT_TRUE(catalog->publish_staged("m").has_value());
  EXPECT_EQ(*catalog->list_ids(), std::vector<std::string>{"m"});
  EXPECT_FALSE(std::filesystem::exists(staged_folder));
  auto opened = catalog->open("m");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->load_meta()->id, "m");

  // A listed memory is never replaced by a staged one.
  ASSERT_TRUE(catalog->create_staged("m", samples::sample_meta("m")).has_value());
  auto refused = catalog->publish_staged("m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::AlreadyExists);
  ASSERT_TRUE(catalog->discard_staged("m").has_value());
  EXPECT_FALSE(std::filesystem::exists(staged_folder));
  // Discarding twice is fine: nothing staged counts as success.
  EXPECT_TRUE(catalog->discard_staged("m").has_value());
  // Such an id would lead out of the staging folder, so it is refused as a name.
  EXPECT_FALSE(catalog->create_staged("../m", samples::sample_meta("m")).has_value());
}

}  // namespace
}  // namespace memory_storage::catalog
