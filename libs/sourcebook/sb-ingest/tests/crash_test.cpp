// An ingesting child killed with SIGKILL at random points: after reopening,
// stored uploads are whole or absent, "ready" sources hold whole passages,
// and resuming ends every source "ready" or "failed".

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/ingestor.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "helpers/crash_reader.hpp"
#include "testing_support/child.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using sb_store::sqlite::SqliteStorage;

// Each round gets a fresh directory, a new child and its own kill point, so this number trades run
// time against how many points of an ingestion are tried.
constexpr int kRounds = 20;

// Both pointers are null when the store could not be opened, so callers check store before they
// use either one. The ingestor is declared last and therefore lets go first.
struct Book {
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<sb_ingest::Ingestor> ingestor;
};

// Both the reference book and the reopened ones are built here, with the same embedder, reader and
// settings, so that their passages can be compared for equality. Failures are reported with EXPECT
// because ASSERT needs a function that returns void.
Book open_book(const fs::path& db, const fs::path& files, platform::async::Runtime& runtime) {
  auto store = SqliteStorage::open(db);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  if (!store) return {};
  auto ingestor = sb_ingest::Ingestor::create(*store, std::make_shared<sb_embed::hash::HashEmbedder>(),
                                              std::make_shared<sb_ingest_crash::LineReader>(), files, 2,
                                              runtime.handle());
  return {*store, ingestor};
}

std::vector<std::string> passage_texts(SqliteStorage& store, const std::string& id) {
  std::vector<std::string> out;
  auto chunks = store.chunks(id);
  EXPECT_TRUE(chunks);
  if (chunks) {
    for (const auto& chunk : *chunks) out.push_back(chunk.text);
  }
  return out;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string, so an
// upload cut to zero bytes is still compared and not taken for an absent one.
std::optional<std::string> slurp(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Appends the count read, not the buffer size: a file of 70000 bytes comes as 65536 and then
  // 4464.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
  std::fclose(file);
  return out;
}

// Gives -1 for a title that no upload has; expect_consistent() turns that into a failure.
int upload_index(const std::string& title) {
  for (int i = 0; i < sb_ingest_crash::kUploads; ++i) {
    if (sb_ingest_crash::upload_name(i) == title) return i;
  }
  return -1;
}

// A failed read counts as not settled, so a polling caller tries again. A store without sources is
// settled at once, as after a kill that came before the first source was stored.
bool all_settled(SqliteStorage& store) {
  auto sources = store.sources();
  if (!sources) return false;
  for (const auto& source : *sources) {
    if (source.status != "ready" && source.status != "failed") return false;
  }
  return true;
}

// What an uninterrupted ingestion stores for each upload, by title.
std::map<std::string, std::vector<std::string>> reference_passages(platform::async::Runtime& runtime) {
  // Declared before the book, so the directory is removed only after the store and the ingestor
  // are gone.
  testing_support::TempDir dir;
  Book book = open_book(dir / "book.sqlite", dir / "files", runtime);
  std::map<std::string, std::vector<std::string>> out;
  if (!book.store) return out;
  for (int i = 0; i < sb_ingest_crash::kUploads; ++i) {
    EXPECT_TRUE(book.ingestor->add_file(sb_ingest_crash::upload_name(i), sb_ingest_crash::upload_bytes(i)));
  }
  EXPECT_TRUE(testing_support::wait_until([&] { return all_settled(*book.store); }));
  const auto sources = book.store->sources();
  EXPECT_TRUE(sources);
  for (const auto& source : sources ? *sources : std::vector<sb_domain::model::Source>{}) {
    EXPECT_EQ(source.status, "ready");
    // Keyed by title because expect_consistent() looks passages up that way. Two uploads sharing a
    // title would collapse into one entry, which the size check in the test would catch.
    out[source.title.str()] = passage_texts(*book.store, source.id);
  }
  book.ingestor->stop();
  return out;
}

// Whatever the kill left: uploads whole or absent, ready sources whole.
void expect_consistent(SqliteStorage& store, const sb_ingest::Ingestor& ingestor,
                       const std::map<std::string, std::vector<std::string>>& reference, bool settled) {
  auto sources = store.sources();
  ASSERT_TRUE(sources);
  for (const auto& source : *sources) {
    SCOPED_TRACE(source.title + " " + source.status);
    const int index = upload_index(source.title.str());
    ASSERT_GE(index, 0);
    const auto stored = slurp(ingestor.file_path(source.id));
    if (stored) {
      EXPECT_EQ(*stored, sb_ingest_crash::upload_bytes(index)) << "a stored upload is whole";
    }
    // Other statuses are let through before resuming, since a kill may leave a source at any
    // stage.
    if (source.status == "ready") {
      EXPECT_EQ(passage_texts(store, source.id), reference.at(source.title.str()));
    }
    if (settled) {
      EXPECT_TRUE(source.status == "ready" || source.status == "failed");
      if (source.status == "failed") {
        EXPECT_FALSE(stored) << "only a source without its upload fails";
      }
    }
  }
}

TEST(IngestCrash, AKilledIngestionReopensWholeAndResumesToAnEnd) {
#if defined(OV_THREAD_SANITIZER)
  GTEST_SKIP() << "twenty child ingestions take too long under ThreadSanitizer; the dev run covers them";
#endif
  platform::async::Runtime runtime;
  const auto reference = reference_passages(runtime);
  // With every upload in the map, reference.at() cannot throw in the rounds below.
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(sb_ingest_crash::kUploads));
  // Only a source with several passages can show a list that was stored in part.
  ASSERT_GT(reference.begin()->second.size(), 1u);

  // The fixed seed repeats the same kill counts in every run; the exact moment of each kill still
  // varies with timing.
  std::mt19937 rng(20261216);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing_support::TempDir dir;
    const fs::path db = dir / "book.sqlite", files = dir / "files";
    // The child's standard output comes back on a pipe; it is killed after a
    // random number of its lines (or when it has said everything).
    testing_support::Child child(SB_INGEST_CRASH_CHILD, {db.string(), files.string()});
    // Gives 1 to 2 * kUploads lines: with four uploads it would be 1 to 8.
    const int kill_after = 1 + static_cast<int>(rng() % (2 * sb_ingest_crash::kUploads));
    for (int seen = 0; seen < kill_after && child.line(); ++seen) {
    }
    child.kill();
    // A child that had ended by itself would leave no interruption to test, so the round demands
    // an end by signal.
    ASSERT_NE(child.end_signal(), 0) << "the child ended before the kill: " << child.wait();

    Book book = open_book(db, files, runtime);
    ASSERT_TRUE(book.store);
    // Checked before resume(), so a half-stored source cannot be hidden by the work that completes
    // it.
    expect_consistent(*book.store, *book.ingestor, reference, false);
    book.ingestor->resume();
    ASSERT_TRUE(testing_support::wait_until([&] { return all_settled(*book.store); }));
    // Stopped first, so that the last check reads a store the ingestor no longer works on.
    book.ingestor->stop();
    expect_consistent(*book.store, *book.ingestor, reference, true);
  }
}

}  // namespace
