/*
 * Tests JsonStorage from key to file on disk: the last component of a key names a .json file and
 * the components before it name folders under the root. The asynchronous calls run as jobs on a
 * Runtime, and get() waits for the result; the _blocking calls work on the calling thread and are
 * held to the same outcomes. Tests of the Store fixture run once for a Plain and once for a
 * Private store. Several tests place files by hand and set modes first, since a private store
 * works with 0600 files in 0700 folders.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>
#include <platform/log/log.hpp>

#include "brenvik_storage/json.hpp"
#include "test_support.hpp"

namespace brenvik_storage::json {
namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using recovery::adapter::DocumentPolicy;
using storage_test::FailedWithIo;
using storage_test::FailedWithMessage;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;

struct Note {
  std::string title;
  std::uint32_t count = 0;
};

// Maps Note to JSON for reading and writing; the field order here is the order in the output,
// title before count. The record is static because callers get a reference to it.
const pj::Record<Note>& describe(pj::Tag<Note>) {
  static const pj::Record<Note> record{"Note", {
      pj::field("title", &Note::title),
      pj::field("count", &Note::count),
  }};
  return record;
}

// Puts keys in a fixed order, so that a comparison does not depend on the order in which a listing
// returns them.
std::vector<Key> sorted(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Members are built from top to bottom and destroyed in reverse: the store takes the root path and
// the runtime's handle, so both must come before it, and it goes before the runtime does. The root
// folder is not created here, which lets tests check that a call leaves it absent.
class Store : public ::testing::TestWithParam<StoreKind> {
 protected:
  platform::async::Runtime runtime_;
  TempDir temp_;
  fs::path root_ = temp_ / "store";
  JsonStorage store_{root_, GetParam(), runtime_.handle()};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, Store, ::testing::Values(StoreKind::Plain, StoreKind::Private),
                         [](const auto& info) { return info.param == StoreKind::Plain ? "Plain" : "Private"; });

TEST_P(Store, WritesPrettyJsonAndReadsItBack) {
  // A dot in the last component starts an extension that .json replaces: "report.old" is stored as
  // report.json, the same document that the key "report" reads below.
  ASSERT_THAT(store_.write({"x", "report.old"}, Note{"a", 2}).get(), Succeeded());
  const fs::path file = root_ / "x" / "report.json";
  EXPECT_EQ(read_file(file), "{\n  \"title\": \"a\",\n  \"count\": 2\n}");
  EXPECT_TRUE(storage_test::temporary_files(root_ / "x").empty());
  if (GetParam() == StoreKind::Private) {
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(root_ / "x"), 0700u);
    EXPECT_EQ(mode_of(root_), 0700u);
  }

  auto note = store_.read<Note>({"x", "report"}).get();
  ASSERT_THAT(note, Succeeded());
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->title, "a");
  EXPECT_EQ((*note)->count, 2u);

  auto keys = store_.list({"x"}).get();
  ASSERT_THAT(keys, Succeeded());
  // A listing returns whole keys, with the folder's components in front, so a result can be passed
  // straight back to read.
  EXPECT_EQ(*keys, (std::vector<Key>{{"x", "report"}}));

  // Through the interface, as JSON values.
  const Storage& storage = store_;
  auto value = storage.read_value({"x", "report"}).get();
  ASSERT_THAT(value, Succeeded());
  EXPECT_EQ(pj::to_text(**value), R"({"title":"a","count":2})");
  ASSERT_THAT(storage.write_as({"x", "second"}, Note{"b", 3}).get(), Succeeded());
  EXPECT_EQ(read_file(root_ / "x" / "second.json"), "{\n  \"title\": \"b\",\n  \"count\": 3\n}");
  auto typed = storage.read_as<Note>({"x", "second"}).get();
  ASSERT_THAT(typed, Succeeded());
  EXPECT_EQ((*typed)->title, "b");
}

TEST_P(Store, MissingDocumentsAreNoneNotErrors) {
  for (const Key& key : {Key{"never"}, Key{"no", "such", "folder"}}) {
    auto read = store_.read<Note>(key).get();
    ASSERT_THAT(read, Succeeded());
    EXPECT_FALSE(read->has_value());
  }
  auto keys = store_.list({"no", "such"}).get();
  ASSERT_THAT(keys, Succeeded());
  EXPECT_TRUE(keys->empty());
  auto here = store_.list_blocking({"no", "such"});
  ASSERT_THAT(here, Succeeded());
  EXPECT_TRUE(here->empty());
  EXPECT_THAT(store_.remove({"no", "such", "folder"}).get(), Succeeded());
  EXPECT_FALSE(fs::exists(root_));
}

// Each call gets a key it must refuse. The listing is tried with ".." but not with an empty key,
// because an empty key there means the root folder itself. The root staying absent shows that the
// keys are refused before anything is created.
TEST_P(Store, KeyRefusalsReachEveryOperation) {
  const std::string empty = "Invalid key: Key cannot be empty";
  const std::string bad = "Invalid key: Invalid key component: ..";
  EXPECT_THAT(store_.read<Note>({}).get(), FailedWithMessage(empty));
  EXPECT_THAT(store_.write({"a", ".."}, Note{}).get(), FailedWithMessage(bad));
  EXPECT_THAT(store_.remove({"a", ".."}).get(), FailedWithMessage(bad));
  EXPECT_THAT(store_.list({"a", ".."}).get(), FailedWithMessage(bad));
  EXPECT_THAT(store_.list_blocking({"a", ".."}), FailedWithMessage(bad));
  EXPECT_THAT(store_.read_bounded({"a", ".."}, 10).get(), FailedWithMessage(bad));
  EXPECT_THAT(store_.write_versioned({"a", ".."}, 1, 0).get(), FailedWithMessage(bad));
  EXPECT_THAT(store_.try_operation_lease({}).get(), FailedWithMessage(empty));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_P(Store, ListTakesJsonDocumentsOfOneFolder) {
  const fs::path folder = root_ / "p";
  // Names are matched by their ending, case included: a.lock, a.tmp and a.JSON are left out, and
  // c.d.json loses just its last extension and gives "c.d".
  for (const char* name : {"a.json", "a.lock", "a.tmp", "a.JSON", ".json", "c.d.json"}) write_file(folder / name, "{}");
  // A folder named b.json is listed like a document, which is why "b" is among the expected keys;
  // inner.json inside it is not, so the listing does not descend.
  fs::create_directories(folder / "b.json");
  write_file(folder / "b.json" / "inner.json", "{}");
  ::chmod(root_.c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  auto keys = store_.list({"p"}).get();
  ASSERT_THAT(keys, Succeeded());
  std::vector<Key> expected = {{"p", "a"}, {"p", "b"}, {"p", "c.d"}};
  // The private listing takes every name ending in ".json", so ".json" gives "".
  if (GetParam() == StoreKind::Private) expected.insert(expected.begin(), {"p", ""});
  EXPECT_EQ(sorted(*keys), expected);
  // The listing on the calling thread takes the same names.
  auto here = store_.list_blocking({"p"});
  ASSERT_THAT(here, Succeeded());
  EXPECT_EQ(sorted(*here), expected);

  write_file(root_ / "top.json", "{}");
  auto top = store_.list({}).get();
  ASSERT_THAT(top, Succeeded());
  EXPECT_EQ(*top, (std::vector<Key>{{"top"}}));
  EXPECT_EQ(store_.list_blocking({}), top);
}

TEST_P(Store, RemoveLeavesFolderAndLockFile) {
  ASSERT_THAT(store_.write_versioned({"c", "doc"}, 1, 0).get(), Succeeded());
  EXPECT_TRUE(fs::exists(root_ / "c" / "doc.lock"));
  ASSERT_THAT(store_.remove({"c", "doc"}).get(), Succeeded());
  EXPECT_FALSE(fs::exists(root_ / "c" / "doc.json"));
  // The lock file outlives its document. A file lock belongs to the open file and not to its name,
  // so deleting it could let a second caller create and lock a new file while the first lock is
  // still held.
  EXPECT_TRUE(fs::exists(root_ / "c" / "doc.lock"));
  EXPECT_THAT(store_.remove({"c", "doc"}).get(), Succeeded());
}

TEST_P(Store, WrongShapeIsAJsonError) {
  write_file(root_ / "n.json", R"({"title": 5, "count": 1})", 0600);
  ::chmod(root_.c_str(), 0700);
  auto read = store_.read<Note>({"n"}).get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StorageError::Kind::Json);
  // The position is that of the wrong value: in {"title": 5 the digit is the 11th character.
  EXPECT_EQ(read.error().message(), "JSON error: invalid type: integer `5`, expected a string at line 1 column 11");
}

// read_blocking runs read's work on the calling thread: every outcome, found,
// missing or refused, is the one the job gives.
TEST_P(Store, ReadOnTheCallingThreadGivesWhatTheJobGives) {
  write_file(root_ / "d" / "good.json", R"({"title": "a", "count": 2})", 0600);
  write_file(root_ / "d" / "shape.json", R"({"title": 5, "count": 1})", 0600);
  write_file(root_ / "d" / "torn.json", R"({"title": "a",)", 0600);
  write_file(root_ / "d" / "utf8.json", "{\"title\": \"\xff\", \"count\": 1}", 0600);
  write_file(root_ / "d" / "linked.json", R"({"title": "b", "count": 3})", 0600);
  ASSERT_EQ(::link((root_ / "d" / "linked.json").c_str(), (root_ / "d" / "second_link.json").c_str()), 0);
  ::chmod(root_.c_str(), 0700);
  ::chmod((root_ / "d").c_str(), 0700);
  // Folds a read into one text so that both ways can be compared at once: "failed: " and the
  // message, "none", or title and count such as "a/2".
  const auto outcome = [](const Result<std::optional<Note>>& read) -> std::string {
    if (!read) return "failed: " + read.error().message();
    if (!*read) return "none";
    return (*read)->title + "/" + std::to_string((*read)->count);
  };
  const struct {
    std::string_view name;
    Key key;
  } cases[] = {
      {"a document", {"d", "good"}},        {"a missing one", {"d", "never"}},
      {"a missing folder", {"no", "such"}}, {"the wrong shape", {"d", "shape"}},
      {"torn JSON", {"d", "torn"}},         {"invalid UTF-8", {"d", "utf8"}},
      {"two links", {"d", "linked"}},       {"an empty key", {}},
      {"an invalid key", {"d", ".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No fixed text is expected here because the two store kinds may answer a case differently;
    // what counts is that both ways agree.
    EXPECT_EQ(outcome(store_.read_blocking<Note>(c.key)), outcome(store_.read<Note>(c.key).get()));
  }
  // One outcome is pinned, since two reads that failed alike would pass the loop.
  EXPECT_EQ(outcome(store_.read_blocking<Note>({"d", "good"})), "a/2");
}

// write_blocking and write_serialized_blocking do write's work on the calling
// thread: each outcome (the result, the bytes and mode left behind, no
// temporary file) is the one the job gives, case by case on the same files.
TEST_P(Store, WriteOnTheCallingThreadGivesWhatTheJobGives) {
  const fs::path folder = root_ / "d";
  const struct {
    std::string_view name;
    Key key;
    std::string_view bytes;  // written as they are; a Note when empty
    // Prepares the files of a case. It returns void, which ASSERT_EQ inside it needs; a failed
    // assertion there leaves the setup and not the test.
    std::function<void()> setup;
  } cases[] = {
      {"a new document in a new folder", {"d", "new"}, "", [] {}},
      {"replacing a document", {"d", "old"}, "", [&] { write_file(folder / "old.json", "{}", 0600); }},
      {"a document with two links",
       {"d", "linked"},
       "",
       [&] {
         write_file(folder / "linked.json", "{}", 0600);
         ASSERT_EQ(::link((folder / "linked.json").c_str(), (folder / "other.json").c_str()), 0);
       }},
      {"a folder in the document's place", {"d", "dir"}, "", [&] { fs::create_directories(folder / "dir.json"); }},
      {"serialized bytes", {"d", "raw"}, R"({"a": [1, 2]})", [] {}},
      {"bytes that are no JSON", {"d", "raw"}, R"({"a": )", [] {}},
      {"an invalid key", {"d", ".."}, "", [] {}},
  };
  // Describes a write by its result and by what it left on disk. Modes appear in decimal, so 0600
  // reads as 384 (6 * 64), and a folder in the document's place counts as "absent" because it is
  // no regular file.
  const auto outcome = [&](const Key& key, const Result<void>& written) {
    std::string out = written ? "ok" : "failed: " + written.error().message();
    if (key.size() == 2 && key[1] != "..") {
      const fs::path file = folder / (key[1] + ".json");
      out += " | " + (fs::is_regular_file(file) ? read_file(file) : "absent");
      if (fs::is_regular_file(file)) out += " | mode " + std::to_string(mode_of(file));
    }
    out += " | temporary files " + std::to_string(storage_test::temporary_files(folder).size());
    return out;
  };
  const Note note{"a", 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string by_job;
    std::string here;
    for (const bool blocking : {false, true}) {
      // Both runs of a case start from an empty root; otherwise the second would find the first
      // one's document and do a replacement.
      fs::remove_all(root_);
      fs::create_directories(root_);
      ::chmod(root_.c_str(), 0700);
      c.setup();
      // The setup may have created the folder, so its mode is set afterwards and only if it
      // exists.
      if (fs::exists(folder)) ::chmod(folder.c_str(), 0700);
      Result<void> written = c.bytes.empty() ? (blocking ? store_.write_blocking(c.key, note)
                                                         : store_.write(c.key, note).get())
                                             : (blocking ? store_.write_serialized_blocking(c.key, c.bytes)
                                                         : store_.write_serialized(c.key, std::string(c.bytes)).get());
      (blocking ? here : by_job) = outcome(c.key, written);
    }
    EXPECT_EQ(here, by_job);
  }
  fs::remove_all(root_);
  EXPECT_THAT(store_.write_blocking({"n", "doc"}, note), Succeeded());
  EXPECT_EQ(read_file(root_ / "n" / "doc.json"), "{\n  \"title\": \"a\",\n  \"count\": 2\n}");
}

TEST(PlainStore, InvalidUtf8IsAnIoError) {
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage store(temp / "s", StoreKind::Plain, runtime.handle());
  // The quotes are well-formed JSON, so the bad byte alone causes the error, which is of kind Io
  // here and not Json.
  write_file(temp / "s" / "bad.json", "\"\xff\"");
  EXPECT_THAT(store.read<pj::Value>({"bad"}).get(), FailedWithIo(IoKind::InvalidData));
}

// The private store's own bound, shown with a sparse file so the test needs no
// such amount of disk: exactly 256 MiB passes the bound (and then is no JSON),
// one byte more is refused before it is read.
TEST(PrivateStore, ReadsDocumentsUpTo256MiB) {
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage store(temp / "s", StoreKind::Private, runtime.handle());
  fs::create_directories(temp / "s");
  const fs::path doc = temp / "s" / "big.json";
  const int fd = ::open(doc.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Growing a file this way fills it with zero bytes, which are no JSON: a Json error therefore
  // means that the size check was passed.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDocumentBound)), 0);
  auto exact = store.read<pj::Value>({"big"}).get();
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().kind(), StorageError::Kind::Json);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDocumentBound + 1)), 0);
  ::close(fd);
  EXPECT_THAT(store.read<pj::Value>({"big"}).get(), FailedWithMessage("Invalid key: LegacySessionTooLarge"));
}

TEST(PrivateStore, RootBelowALinkedAncestorIsCanonicalisedOnce) {
  platform::async::Runtime runtime;
  TempDir temp;
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "linked");
  // The folders profile and data do not exist yet, so the constructor resolves the link in the
  // part of the path that exists and keeps the rest as given.
  const JsonStorage store(temp / "linked" / "profile" / "data", StoreKind::Private, runtime.handle());
  EXPECT_EQ(store.root(), temp / "real" / "profile" / "data");
  ASSERT_THAT(store.write({"doc"}, Note{"x", 1}).get(), Succeeded());
  EXPECT_TRUE(fs::exists(temp / "real" / "profile" / "data" / "doc.json"));

  // A link at the root itself is refused, as everywhere below it.
  fs::create_directory_symlink(temp / "real" / "profile" / "data", temp / "root-link");
  const JsonStorage at_link(temp / "root-link", StoreKind::Private, runtime.handle());
  EXPECT_THAT(at_link.read<Note>({"doc"}).get(), FailedWithMessage("Invalid key: SessionPathUnsafe"));
}

TEST(StoreRuntime, WorkThatCannotRunIsReportedAsTheRuntimeDescribesIt) {
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage private_store(temp / "p", StoreKind::Private, runtime.handle());
  const JsonStorage plain_store(temp / "q", StoreKind::Plain, runtime.handle());
  // Both stores are built while the runtime still runs; complete() confirms that it is down before
  // any work is submitted.
  ASSERT_TRUE(runtime.shutdown(platform::async::Deadline::after(std::chrono::seconds(10))).complete());
  EXPECT_THAT(private_store.read<Note>({"doc"}).get(), FailedWithMessage("Lock poisoned: The runtime is shut down"));
  EXPECT_THAT(private_store.write_versioned({"doc"}, 1, 0).get(),
              FailedWithMessage("Lock poisoned: The runtime is shut down"));
  // The plain store's own file reading, listing and removal say it their way.
  EXPECT_THAT(plain_store.read<Note>({"doc"}).get(), FailedWithMessage("IO error: background task failed"));
  EXPECT_THAT(plain_store.list({}).get(), FailedWithMessage("IO error: background task failed"));
}

TEST(StoreLogging, ReadsWritesAndRemovalsAreDebugEvents) {
  // The capture comes first so that it is in place before the store logs and is destroyed after
  // the runtime.
  platform::log::Capture capture(platform::log::Level::kDebug);
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage store(temp / "s", StoreKind::Private, runtime.handle());
  ASSERT_THAT(store.write({"doc"}, Note{"x", 1}).get(), Succeeded());
  ASSERT_THAT(store.read<Note>({"doc"}).get(), Succeeded());
  ASSERT_THAT(store.remove({"doc"}).get(), Succeeded());
  // The path is built from root() because a private store may have resolved links in the path it
  // was given.
  const std::string path = (store.root() / "doc.json").string();
  for (const char* message : {"Writing to storage", "Reading from storage", "Removing from storage"}) {
    SCOPED_TRACE(message);
    const auto records = capture.records();
    const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->level, platform::log::Level::kDebug);
    ASSERT_NE(found->field("path"), nullptr);
    EXPECT_EQ(*found->field("path"), path);
  }
}

}  // namespace
}  // namespace brenvik_storage::json
