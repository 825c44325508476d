#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>
#include <platform/json/nesting.hpp>
#include <platform/json/path.hpp>

#include "brenvik_storage/json.hpp"
#include "test_support.hpp"
#include "transaction_persistence.hpp"

namespace brenvik_storage::json {
namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using storage_test::FailedWithMessage;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;
using transaction::Versioned;

using storage_test::kChanged;
class VersionedStore : public ::testing::TestWithParam<StoreKind> {
 protected:
  void plant(const std::string& text) {
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
    write_file(doc_, text, 0600);
  }

  // Waits until the temporary files in the store are there (or gone).
  void await_temporary(bool present) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (storage_test::temporary_files(root_).empty() == present) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << (present ? "none was made" : "one is left");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  platform::async::Runtime runtime_;
  TempDir temp_;
  fs::path root_ = temp_ / "store";
  fs::path doc_ = root_ / "conv.json";
  JsonStorage store_{root_, GetParam(), runtime_.handle()};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, VersionedStore, ::testing::Values(StoreKind::Plain, StoreKind::Private),
                         [](const auto& info) { return info.param == StoreKind::Plain ? "Plain" : "Private"; });

TEST_P(VersionedStore, WritersMustNameTheCurrentRevision) {
  auto first = store_.write_versioned({"conv"}, pj::Value("one"), 0).get();
  ASSERT_THAT(first, Succeeded());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(read_file(doc_), R"({"revision":1,"value":"one","retired":false})");
  EXPECT_TRUE(fs::exists(root_ / "conv.lock"));

  EXPECT_THAT(store_.write_versioned({"conv"}, pj::Value("stale"), 0).get(), FailedWithMessage(kChanged));
  auto second = store_.write_versioned({"conv"}, pj::Value("two"), 1).get();
  ASSERT_THAT(second, Succeeded());
  EXPECT_EQ(*second, 2u);

  auto read = store_.read_versioned<std::string>({"conv"}).get();
  ASSERT_THAT(read, Succeeded());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->revision, 2u);
  EXPECT_EQ((*read)->value, "two");
  EXPECT_FALSE((*read)->retired);
  EXPECT_TRUE(storage_test::temporary_files(root_).empty());
}

TEST_P(VersionedStore, NoDocumentIsRevisionZero) {
  EXPECT_THAT(store_.write_versioned({"conv"}, 1, 5).get(), FailedWithMessage(kChanged));
  EXPECT_FALSE(fs::exists(doc_));
  EXPECT_TRUE(fs::exists(root_ / "conv.lock"));
  auto none = store_.read_versioned<int>({"conv"}).get();
  ASSERT_THAT(none, Succeeded());
  EXPECT_FALSE(none->has_value());
}

TEST_P(VersionedStore, TheLargestExpectedRevisionTouchesNoFile) {
  EXPECT_THAT(store_.write_versioned({"deep", "conv"}, 1, UINT64_MAX).get(), FailedWithMessage(kChanged));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_P(VersionedStore, RetiredDocumentsRefuseEveryWrite) {
  plant(R"({"revision":3,"value":[],"retired":true})");
  for (const std::uint64_t expected : {3u, 2u, 4u, 0u}) {
    SCOPED_TRACE(expected);
    EXPECT_THAT(store_.write_versioned({"conv"}, 1, expected).get(), FailedWithMessage(kChanged));
  }
  EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":[],"retired":true})");
  auto read = store_.read_versioned<pj::Value>({"conv"}).get();
  ASSERT_THAT(read, Succeeded());
  EXPECT_TRUE((*read)->retired);
}

TEST_P(VersionedStore, ReaderFormsAndWhatAWriteMakesOfThem) {
  const struct {
    std::string_view name;
    std::string stored;
    std::optional<std::uint64_t> revision;  // none: unreadable
    bool retired;
  } cases[] = {
      {"object", R"({"revision":2,"value":7,"retired":false})", 2, false},
      {"keys in another order", R"({"retired":false,"value":7,"revision":2})", 2, false},
      {"retired left out", R"({"revision":2,"value":7})", 2, false},
      {"unknown key ignored", R"({"revision":2,"value":7,"note":"x"})", 2, false},
      {"array of two", R"([2,7])", 2, false},
      {"array of three", R"([2,7,true])", 2, true},
      {"revision zero", R"({"revision":0,"value":7})", 0, false},
      {"revision missing", R"({"value":7})", std::nullopt, false},
      {"value missing", R"({"revision":2})", std::nullopt, false},
      {"revision twice", R"({"revision":2,"revision":2,"value":7})", std::nullopt, false},
      {"not JSON", R"({"revision":2,)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.stored);
    auto read = store_.read_versioned<int>({"conv"}).get();
    if (!c.revision) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), StorageError::Kind::Json);
      // A corrupt document blocks every versioned write and stays as it is.
      for (const std::uint64_t expected : {0u, 2u}) {
        auto written = store_.write_versioned({"conv"}, 8, expected).get();
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), StorageError::Kind::Json);
      }
      EXPECT_EQ(read_file(doc_), c.stored);
      continue;
    }
    ASSERT_THAT(read, Succeeded());
    EXPECT_EQ((*read)->revision, *c.revision);
    EXPECT_EQ((*read)->value, 7);
    EXPECT_EQ((*read)->retired, c.retired);
    auto written = store_.write_versioned({"conv"}, 8, *c.revision).get();
    if (c.retired) {
      EXPECT_THAT(written, FailedWithMessage(kChanged));
    } else {
      ASSERT_THAT(written, Succeeded());
      EXPECT_EQ(read_file(doc_),
                R"({"revision":)" + std::to_string(*c.revision + 1) + R"(,"value":8,"retired":false})");
    }
  }
}

TEST_P(VersionedStore, OversizedCurrentDocumentIsRefused) {
  if (GetParam() == StoreKind::Plain) GTEST_SKIP() << "the plain store reads without a bound";
  plant("");
  ASSERT_EQ(::truncate(doc_.c_str(), static_cast<off_t>(kDocumentBound + 1)), 0);
  EXPECT_THAT(store_.write_versioned({"conv"}, 1, 0).get(), FailedWithMessage("Invalid key: LegacySessionTooLarge"));
}

// Writes one task starts at once wait for each other's lock in turn; none is
// mistaken for a task waiting on a lock it holds itself.
TEST_P(VersionedStore, ConcurrentWritesOfOneTaskTakeTurns) {
  std::vector<Pending<std::uint64_t>> writes;
  for (std::uint64_t expected = 0; expected < 8; ++expected) {
    writes.push_back(store_.write_versioned({"conv"}, pj::Value(static_cast<int>(expected)), expected));
  }
  int stored = 0;
  for (auto& write : writes) {
    auto result = write.get();
    if (result) {
      ++stored;
      continue;
    }
    EXPECT_EQ(result.error().kind(), StorageError::Kind::ConcurrentModification) << result.error().message();
  }
  auto read = store_.read_versioned<int>({"conv"}).get();
  ASSERT_THAT(read, Succeeded());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->revision, static_cast<std::uint64_t>(stored));
}

// The write stores exactly the compact document made here by hand, or
// answers as the current document says and leaves it as it was.
TEST_P(VersionedStore, TheWriteStoresTheCompactDocumentOrLeavesTheCurrentOne) {
  const std::string large = R"({"revision":2,"value":")" + std::string(300'000, 'x') + R"(","retired":false})";
  const std::string long_text(70'000, 'y');
  auto value =
      pj::parse(R"({"text":"quote \" slash \\ line\n \u00e9 \u0001","n":1.50,"list":[1E+2,null,true],"long":")" +
                long_text + R"("})");
  ASSERT_TRUE(value.has_value());
  // The value's compact text: escapes kept short, other text as it is, numbers as read.
  const std::string compact =
      "{\"text\":\"quote \\\" slash \\\\ line\\n \xc3\xa9 \\u0001\",\"n\":1.50,"
      "\"list\":[1E+2,null,true],\"long\":\"" +
      long_text + "\"}";
  const struct {
    std::string_view name;
    std::optional<std::string> current;  // none: no document
    std::uint64_t expected;
    Key key;
    std::string_view refusal;  // empty: stored; else how the error begins
  } cases[] = {
      {"no document", std::nullopt, 0, {"conv"}, ""},
      {"no document, a revision named", std::nullopt, 3, {"conv"}, kChanged},
      {"the current revision", R"({"revision":2,"value":7,"retired":false})", 2, {"conv"}, ""},
      {"a stale revision", R"({"revision":2,"value":7,"retired":false})", 1, {"conv"}, kChanged},
      {"another writer's form", R"({"value":7,"revision":2})", 2, {"conv"}, ""},
      {"a large current document", large, 2, {"conv"}, ""},
      {"retired", R"({"revision":2,"value":7,"retired":true})", 2, {"conv"}, kChanged},
      {"corrupt",
       R"({"revision":2,"value":)",
       2,
       {"conv"},
       "JSON error: EOF while parsing a value at line 1 column 22"},
      {"the largest revision", std::nullopt, UINT64_MAX, {"conv"}, kChanged},
      {"an unsafe key", std::nullopt, 0, {"a", ".."}, "Invalid key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    if (c.current) plant(*c.current);
    const Result<std::uint64_t> result = store_.write_versioned(c.key, *value, c.expected).get();
    const std::string stored = fs::exists(doc_) ? read_file(doc_) : std::string("(none)");
    EXPECT_TRUE(storage_test::temporary_files(root_).empty());
    if (c.refusal.empty()) {
      ASSERT_THAT(result, Succeeded());
      EXPECT_EQ(*result, c.expected + 1);
      EXPECT_EQ(stored,
                "{\"revision\":" + std::to_string(c.expected + 1) + ",\"value\":" + compact + ",\"retired\":false}");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message().starts_with(c.refusal)) << result.error().message();
      EXPECT_EQ(stored, c.current.value_or("(none)"));
    }
  }
}

// The file work of a write starts while its value is written; a value that
// cannot be written is still the failure reported, whatever the current
// document would have said, and nothing is installed.
TEST_P(VersionedStore, AValueThatCannotBeWrittenIsTheFailureWhateverTheDocumentSays) {
  const fs::path unwritable(std::string("not UTF-8 \xff"));
  const std::string current = R"({"revision":2,"value":7,"retired":false})";
  const struct {
    std::string_view name;
    std::optional<std::string> current;  // none: no document
    std::uint64_t expected;
    Key key;
  } cases[] = {
      {"no document", std::nullopt, 0, {"conv"}},
      {"the current revision", current, 2, {"conv"}},
      {"a stale revision", current, 1, {"conv"}},
      {"corrupt", R"({"revision":2,"value":)", 2, {"conv"}},
      {"the largest revision", current, UINT64_MAX, {"conv"}},
      {"an unsafe key", std::nullopt, 0, {"a", ".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    if (c.current) plant(*c.current);
    const Result<std::uint64_t> result = store_.write_versioned(c.key, unwritable, c.expected).get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Json) << result.error().message();
    EXPECT_EQ(fs::exists(doc_) ? read_file(doc_) : std::string("(none)"), c.current.value_or("(none)"));
    if (fs::exists(root_)) {
      EXPECT_TRUE(storage_test::temporary_files(root_).empty());
    }
  }
  // The store goes on writing after such a failure.
  plant(current);
  EXPECT_THAT(store_.write_versioned({"conv"}, 8, 2).get(), Succeeded());
  EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":8,"retired":false})");
}

// A write started before its value is made takes the lock and (in a private
// store) makes its temporary file at once. Dropped unfinished, wherever its
// job is, it writes nothing, leaves no temporary file behind and lets the
// next writer in; finished, it is the write of its value.
TEST_P(VersionedStore, AStartedWriteDroppedUnfinishedWritesNothing) {
  const std::string current = R"({"revision":2,"value":7,"retired":false})";
  const struct {
    std::string_view name;
    bool until_staged;  // dropped once its temporary file exists, else at once
  } cases[] = {{"dropped at once", false}, {"dropped with its temporary file made", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    plant(current);
    {
      auto started = store_.start_versioned_write({"conv"}, 2);
      if (c.until_staged && GetParam() == StoreKind::Private) await_temporary(true);
    }
    // The dropped write's job may still be running: its temporary file goes.
    await_temporary(false);
    EXPECT_THAT(store_.write_versioned({"conv"}, 8, 1).get(), FailedWithMessage(kChanged));
    EXPECT_EQ(read_file(doc_), current);
    auto finished = store_.start_versioned_write({"conv"}, 2).finish(8).get();
    ASSERT_THAT(finished, Succeeded());
    EXPECT_EQ(*finished, 3u);
    EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":8,"retired":false})");
    EXPECT_TRUE(storage_test::temporary_files(root_).empty());
  }
}

// A blocking write meets its job wherever that is: not started yet, waiting
// for the lock another writer holds, or done with its file work (the finisher
// then installs on its own thread). Whatever the order, the outcome is the
// one write_versioned gives, including a value that cannot be written
// reported before what the file work found; no temporary file is left and
// the lock is free again.
TEST_P(VersionedStore, ABlockingWriteGivesAWritesOutcomeWhereverItsJobIs) {
  const std::string current = R"({"revision":2,"value":7,"retired":false})";
  const fs::path unwritable(std::string("not UTF-8 \xff"));
  const struct {
    std::string_view name;
    std::optional<std::string> current;  // none: no document
    std::uint64_t expected;
    Key key;
    bool writable;
    bool checks;               // the file work gets as far as the temporary file
    std::string_view refusal;  // empty: stored; else how the error begins
  } cases[] = {
      {"the current revision", current, 2, {"conv"}, true, true, ""},
      {"no document", std::nullopt, 0, {"conv"}, true, true, ""},
      {"a stale revision", current, 1, {"conv"}, true, false, kChanged},
      {"corrupt", R"({"revision":2,"value":)", 2, {"conv"}, true, false, "JSON error: EOF while parsing"},
      {"a value that cannot be written", current, 2, {"conv"}, false, true, "JSON error"},
      {"a value that cannot be written, a stale revision", current, 1, {"conv"}, false, false, "JSON error"},
      {"a value that cannot be written, corrupt", R"({"revision":2,"value":)", 2, {"conv"}, false, false,
       "JSON error"},
      {"the largest revision", current, UINT64_MAX, {"conv"}, true, false, kChanged},
      {"an unsafe key", std::nullopt, 0, {"a", ".."}, true, false, "Invalid key"},
  };
  enum class When { kAtOnce, kAfterTheFileWork, kWhileAnotherWriterHoldsTheLock };
  const struct {
    std::string_view name;
    When when;
  } timings[] = {{"finished at once", When::kAtOnce},
                 {"finished after the file work", When::kAfterTheFileWork},
                 {"finished while another writer holds the lock", When::kWhileAnotherWriterHoldsTheLock}};
  const fs::path lock = root_ / "conv.lock";
  // Whether a lock on conv.lock can be had now (it is free).
  const auto lock_is_free = [&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  for (const auto& t : timings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ", " + std::string(c.name));
      fs::remove_all(root_);
      if (c.current) plant(*c.current);
      fs::create_directories(root_);
      ::chmod(root_.c_str(), 0700);
      int held = -1;
      if (t.when == When::kWhileAnotherWriterHoldsTheLock) {
        held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
      }
      auto started = store_.start_blocking_versioned_write(c.key, c.expected);
      if (t.when == When::kAfterTheFileWork && c.checks) {
        // The job holds the lock once it got that far; a private store's job
        // then makes its temporary file last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (GetParam() == StoreKind::Private ? storage_test::temporary_files(root_).empty() : lock_is_free()) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      std::thread releasing;
      if (held >= 0) {
        // Let the other writer go once this write is waiting for it.
        releasing = std::thread([held] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ::close(held);
        });
      }
      const Result<std::uint64_t> result =
          c.writable ? std::move(started).finish(pj::Value(8)) : std::move(started).finish(unwritable);
      if (releasing.joinable()) releasing.join();
      const std::string stored = fs::exists(doc_) ? read_file(doc_) : std::string("(none)");
      EXPECT_TRUE(storage_test::temporary_files(root_).empty());
      EXPECT_TRUE(lock_is_free());
      if (c.refusal.empty()) {
        ASSERT_THAT(result, Succeeded());
        EXPECT_EQ(*result, c.expected + 1);
        EXPECT_EQ(stored, "{\"revision\":" + std::to_string(c.expected + 1) + ",\"value\":8,\"retired\":false}");
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message().starts_with(c.refusal)) << result.error().message();
        EXPECT_EQ(stored, c.current.value_or("(none)"));
      }
    }
  }
  // The write this process installed last is still known: a rewrite checks
  // it and goes on from its revision.
  fs::remove_all(root_);
  plant(current);
  ASSERT_THAT(store_.start_blocking_versioned_write({"conv"}, 2).finish(pj::Value(9)), Succeeded());
  EXPECT_THAT(store_.start_blocking_versioned_write({"conv"}, 2).finish(pj::Value(10)), FailedWithMessage(kChanged));
  auto again = store_.start_blocking_versioned_write({"conv"}, 3).finish(pj::Value(10));
  ASSERT_THAT(again, Succeeded());
  EXPECT_EQ(*again, 4u);
  EXPECT_EQ(read_file(doc_), R"({"revision":4,"value":10,"retired":false})");
}

// A value's compact text made by the caller is written as finish writes the
// value: the same document, the same revision check, and a rewrite goes on
// from it.
TEST_P(VersionedStore, ABlockingWriteOfReadyMadeCompactText) {
  plant(R"({"revision":2,"value":7,"retired":false})");
  auto value = pj::parse(R"([{"a":[1,"\u00e9"]},"x",[]])");
  ASSERT_TRUE(value);
  std::string compact;
  auto nesting = pj::try_write_compact_text_nesting(compact, *value);
  ASSERT_TRUE(nesting);
  const auto finish = [&](std::uint64_t expected) {
    auto write = store_.start_blocking_versioned_write({"conv"}, expected);
    std::string document = write.compact_buffer();
    document += compact;
    return std::move(write).finish_compact(std::move(document), *nesting);
  };
  ASSERT_THAT(finish(2), Succeeded());
  const std::string written = read_file(doc_);
  EXPECT_EQ(written, "{\"revision\":3,\"value\":" + compact + ",\"retired\":false}");
  auto read = store_.read_versioned<pj::Value>({"conv"}).get();
  ASSERT_THAT(read, Succeeded());
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->value, *value);
  EXPECT_THAT(finish(2), FailedWithMessage(kChanged));
  EXPECT_EQ(read_file(doc_), written);
  // Again from revision 3, in the memory of the document installed before:
  // the same text as a fresh buffer gives.
  ASSERT_THAT(finish(3), Succeeded());
  EXPECT_EQ(read_file(doc_), "{\"revision\":4,\"value\":" + compact + ",\"retired\":false}");
  // A buffer that lost its head is refused, and nothing is written.
  {
    auto write = store_.start_blocking_versioned_write({"conv"}, 4);
    EXPECT_THAT(std::move(write).finish_compact(compact, *nesting), ::testing::Not(Succeeded()));
  }
  EXPECT_EQ(read_file(doc_), "{\"revision\":4,\"value\":" + compact + ",\"retired\":false}");
  auto again = store_.start_blocking_versioned_write({"conv"}, 4).finish(pj::Value(10));
  ASSERT_THAT(again, Succeeded());
  EXPECT_EQ(read_file(doc_), R"({"revision":5,"value":10,"retired":false})");
}

// Dropped unfinished, wherever its job is, a blocking write writes nothing,
// leaves no temporary file behind and lets the next writer in.
TEST_P(VersionedStore, ABlockingWriteDroppedUnfinishedWritesNothing) {
  const std::string current = R"({"revision":2,"value":7,"retired":false})";
  const struct {
    std::string_view name;
    bool until_staged;  // dropped once its temporary file exists, else at once
  } cases[] = {{"dropped at once", false}, {"dropped with its temporary file made", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    plant(current);
    {
      auto started = store_.start_blocking_versioned_write({"conv"}, 2);
      if (c.until_staged && GetParam() == StoreKind::Private) await_temporary(true);
    }
    await_temporary(false);
    // The lock is let go: a blocking writer of the next revision gets in.
    auto finished = store_.start_blocking_versioned_write({"conv"}, 2).finish(8);
    ASSERT_THAT(finished, Succeeded());
    EXPECT_EQ(*finished, 3u);
    EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":8,"retired":false})");
    EXPECT_TRUE(storage_test::temporary_files(root_).empty());
  }
}

// Whether some process waits in flock for the file `path` (a "->" line of
// /proc/locks names its inode).
bool someone_waits_for_lock(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A blocking write whose job waits for a lock another process holds is
// dropped at once, without waiting for it; once the lock is free the job
// lets go of everything, and the next writer gets in.
TEST_P(VersionedStore, ABlockingWriteDroppedWhileItsJobWaitsForTheLockDoesNotWait) {
  plant(R"({"revision":2,"value":7,"retired":false})");
  ASSERT_THAT(store_.write_versioned({"conv"}, 8, 2).get(), Succeeded());
  const fs::path lock = root_ / "conv.lock";
  // Another holder of the document's lock, as another process would be.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto dropped = std::async(std::launch::async, [&] {
    auto started = store_.start_blocking_versioned_write({"conv"}, 3);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!someone_waits_for_lock(lock) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return someone_waits_for_lock(lock);
  });
  const auto waited = dropped.wait_for(std::chrono::seconds(30));
  ::flock(held, LOCK_UN);
  ::close(held);
  ASSERT_EQ(waited, std::future_status::ready) << "dropping the write waited for its job";
  EXPECT_TRUE(dropped.get()) << "the job never waited for the lock";
  await_temporary(false);
  auto next = store_.start_blocking_versioned_write({"conv"}, 3).finish(9);
  ASSERT_THAT(next, Succeeded());
  EXPECT_EQ(read_file(doc_), R"({"revision":4,"value":9,"retired":false})");
}

// A started write whose caller keeps it without finishing holds the lock for
// a bounded time only: other writers get in, and the late finish fails
// without writing.
TEST_P(VersionedStore, AStartedWriteKeptUnfinishedLetsTheLockGo) {
  plant(R"({"revision":2,"value":7,"retired":false})");
  const JsonStorage bounded = store_.with_value_wait(std::chrono::milliseconds(200));
  auto kept = bounded.start_versioned_write({"conv"}, 2);
  auto other = store_.write_versioned({"conv"}, 8, 2).get();
  ASSERT_THAT(other, Succeeded());
  EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":8,"retired":false})");
  EXPECT_THAT(std::move(kept).finish(9).get(), ::testing::Not(Succeeded()));
  EXPECT_EQ(read_file(doc_), R"({"revision":3,"value":8,"retired":false})");
  await_temporary(false);
}

// The calling thread's read is the pool's read.
TEST_P(VersionedStore, TheBlockingReadIsTheRead) {
  const struct {
    std::string_view name;
    std::optional<std::string> current;
    Key key;
  } cases[] = {
      {"a document", R"({"revision":2,"value":7,"retired":false})", {"conv"}},
      {"no document", std::nullopt, {"conv"}},
      {"corrupt", R"({"revision":2,"value":)", {"conv"}},
      {"not UTF-8", std::string("{\"revision\":2,\"value\":\"\xff\"}"), {"conv"}},
      {"an unsafe key", std::nullopt, {"a", ".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    if (c.current) plant(*c.current);
    const auto pooled = store_.read_versioned<int>(c.key).get();
    const auto here = store_.read_blocking<Versioned<int>>(c.key);
    ASSERT_EQ(here.has_value(), pooled.has_value());
    if (!pooled) {
      EXPECT_EQ(here.error().message(), pooled.error().message());
      continue;
    }
    ASSERT_EQ(here->has_value(), pooled->has_value());
    if (*pooled) {
      EXPECT_EQ((**here).revision, (**pooled).revision);
    }
  }
}

// A rewrite is sized from the value written last; whatever that was, the
// stored document is exactly the new value's compact text.
TEST_P(VersionedStore, RewritesStoreTheirOwnValueWhateverTheOneBefore) {
  const struct {
    std::string_view name;
    Key key;
    std::size_t length;  // of the value's text
  } writes[] = {
      {"first", {"conv"}, 1000},
      {"the same length", {"conv"}, 1000},
      {"within a sixteenth more", {"conv"}, 1060},
      {"far longer", {"conv"}, 50'000},
      {"far shorter", {"conv"}, 10},
      {"another document", {"other"}, 20'000},
      {"back to the first", {"conv"}, 30'000},
  };
  std::map<Key, std::uint64_t> revisions;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string text(w.length, 'a');
    const std::uint64_t expected = revisions[w.key];
    auto written = store_.write_versioned(w.key, text, expected).get();
    ASSERT_THAT(written, Succeeded());
    revisions[w.key] = *written;
    EXPECT_EQ(read_file(root_ / (w.key.back() + ".json")),
              "{\"revision\":" + std::to_string(expected + 1) + ",\"value\":\"" + text + "\",\"retired\":false}");
  }
}

// A rewrite that follows this process's own write is judged by the bytes it
// finds: the same bytes by the revision written, anything else (changed in
// place, even to the same length) by reading it.
TEST_P(VersionedStore, ARewriteJudgesWhatItFindsAfterTheLastWrite) {
  const std::string written = R"({"revision":1,"value":"abc","retired":false})";
  const struct {
    std::string_view name;
    std::optional<std::string> found;  // none: the write's own bytes
    std::uint64_t expected;
    std::string_view refusal;  // empty: stored; else how the error begins
  } cases[] = {
      {"its own bytes", std::nullopt, 1, ""},
      {"its own bytes, a stale revision named", std::nullopt, 0, kChanged},
      {"another revision of the same length", R"({"revision":7,"value":"abc","retired":false})", 1, kChanged},
      {"another value at the same revision", R"({"revision":1,"value":"xyz","retired":false})", 1, ""},
      {"broken at the same length", R"({"revision":1,"value":[abc],"retired":false})", 1, "JSON error"},
      {"retired", R"({"revision":1,"value":"abc","retired":true})", 1, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ASSERT_THAT(store_.write_versioned({"conv"}, std::string("abc"), 0).get(), Succeeded());
    ASSERT_EQ(read_file(doc_), written);
    if (c.found) write_file(doc_, *c.found, 0600);
    const Result<std::uint64_t> result = store_.write_versioned({"conv"}, std::string("next"), c.expected).get();
    if (c.refusal.empty()) {
      ASSERT_THAT(result, Succeeded());
      EXPECT_EQ(read_file(doc_), R"({"revision":2,"value":"next","retired":false})");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message().starts_with(c.refusal)) << result.error().message();
      EXPECT_EQ(read_file(doc_), c.found.value_or(written));
    }
  }
}

// A value nested too deep to read back as a document's value is written, and
// the rewrite after it fails as reading it would, though this process wrote it.
TEST_P(VersionedStore, ARewriteAfterAValueTooDeepToReadBackFails) {
  for (const std::size_t depth : {126u, 127u, 128u}) {
    SCOPED_TRACE(depth);
    fs::remove_all(root_);
    pj::Value value(1);
    for (std::size_t i = 0; i < depth; ++i) value = pj::Value(pj::Array{std::move(value)});
    ASSERT_THAT(store_.write_versioned({"conv"}, value, 0).get(), Succeeded());
    const std::string first = read_file(doc_);
    const Result<std::uint64_t> rewritten = store_.write_versioned({"conv"}, pj::Value(2), 1).get();
    if (depth <= 127) {
      EXPECT_THAT(rewritten, Succeeded());
      continue;
    }
    ASSERT_FALSE(rewritten.has_value());
    EXPECT_TRUE(rewritten.error().message().starts_with("JSON error")) << rewritten.error().message();
    EXPECT_EQ(read_file(doc_), first);
  }
}

TEST(CheckRevision, JudgesTheCurrentDocument) {
  using transaction::persistence::check_revision;
  const Result<std::string> missing = fail(StorageError::io(ENOENT));
  EXPECT_THAT(check_revision(missing, 0), Succeeded());
  EXPECT_THAT(check_revision(missing, 1), FailedWithMessage(kChanged));
  const Result<std::string> unsafe = fail(StorageError::refused(Refusal::kUnsafePath));
  EXPECT_THAT(check_revision(unsafe, 0), FailedWithMessage("Invalid key: SessionPathUnsafe"));
  const Result<std::string> io = fail(StorageError::io(EIO));
  EXPECT_THAT(check_revision(io, 0), FailedWithMessage(io.error().message()));
  EXPECT_THAT(check_revision(std::string(R"({"revision":4,"value":{"big":[1,2,3]}})"), 4), Succeeded());
  EXPECT_THAT(check_revision(std::string(R"({"revision":4,"value":null})"), 3), FailedWithMessage(kChanged));
}

// The writer's own form is judged without the record reader; every other
// text is judged as the reader sees it.
TEST(CheckRevision, TheWrittenFormAndItsLookAlikesAgreeWithTheRecordReader) {
  using transaction::persistence::check_revision;
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string deeper = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    std::uint64_t expected;
    const char* outcome;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"revision":7,"value":[{"a":"b"}],"retired":false})", 7, nullptr},
      {R"({"revision":7,"value":[{"a":"b"}],"retired":false})", 6, kChanged.c_str()},
      {R"({"revision":7,"value":[],"retired":true})", 7, kChanged.c_str()},
      {R"({"revision":0,"value":1,"retired":false})", 0, nullptr},
      {R"({"revision":18446744073709551615,"value":1,"retired":false})", UINT64_MAX, nullptr},
      {R"({"revision":18446744073709551616,"value":1,"retired":false})", 0, "expected u64"},
      {R"({"revision":07,"value":1,"retired":false})", 7, "invalid number"},
      // A value whose text ends like the flag: one more key, given twice.
      {R"({"revision":7,"value":1,"retired":true,"retired":false})", 7, "duplicate field `retired`"},
      {R"({"revision":7,"value":1,"x":{"retired":false},"retired":false})", 7, nullptr},
      {R"({"revision":7,"value":,"retired":false})", 7, "expected value"},
      {R"({"revision":7,"value":"unclosed,"retired":false})", 7, "expected `,` or `}`"},
      {R"({"revision":7,"value":1,"retired":false} )", 7, nullptr},
      {R"({"value":1,"revision":7})", 7, nullptr},
      {R"([7,1,false])", 7, nullptr},
      {R"({"revision":7,"value":)" + deep + R"(,"retired":false})", 7, nullptr},
      {R"({"revision":7,"value":)" + deeper + R"(,"retired":false})", 7, "recursion limit exceeded"},
      {"{\"revision\":7,\"value\":\"\xff\",\"retired\":false}", 7, "invalid unicode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const Result<std::string> current = c.text;
    if (c.outcome == nullptr) {
      EXPECT_THAT(check_revision(current, c.expected), Succeeded());
    } else {
      auto checked = check_revision(current, c.expected);
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error().message(), ::testing::HasSubstr(c.outcome));
    }
  }
}

}  // namespace
}  // namespace brenvik_storage::json
