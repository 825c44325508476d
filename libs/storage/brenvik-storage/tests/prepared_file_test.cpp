/*
 * Checks file replacement in two steps: prepare records the target and its parent folders, and a
 * commit writes a temporary file, checks that nothing has changed and renames it into place. A
 * commit uses the prepared object up, so each is moved into a single commit. A failed commit must
 * leave other parties' work alone and clear away its own temporary file and new folders, or name
 * the folders it could not remove. Cancellation is a function polled along the way, and counting
 * the polls lets a test act at an exact step. The last tests call the path proof and the
 * single-file read directly.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "brenvik_storage/prepared_file.hpp"
#include "test_support.hpp"

namespace brenvik_storage::prepared_file {
namespace {

namespace fs = std::filesystem;
using storage_test::FailedWithIo;
using storage_test::FailedWithMessage;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;

// 4 MiB, far above any content written here, so the size limit matters only in tests that pass a
// smaller one or the largest possible value.
constexpr std::uint64_t kLimit = 4 * 1024 * 1024;
using storage_test::kChanged;
const Cancelled kNeverCancelled = [] { return false; };

// Cancels from the `after`-th poll on, running `at_cancel` once just before.
struct CancelAfter {
  // Counted from one: with 3, the first two polls let the commit go on and the third cancels it.
  int after;
  std::function<void()> at_cancel;
  int polls = 0;
  // The returned function points back at this object, which must outlive the commit. In return,
  // polls can be read afterwards.
  Cancelled fn() {
    return [this] {
      if (++polls < after) return false;
      // Later polls cancel as well, so the callback is taken out of the member before it runs and
      // cannot run twice.
      if (at_cancel) std::exchange(at_cancel, nullptr)();
      return true;
    };
  }
};

TEST(PreparedFile, NewFileInAnExistingFolder) {
  TempDir temp;
  const fs::path target = temp / "new.txt";
  auto prepared = PreparedFile::prepare(target, kLimit);
  ASSERT_THAT(prepared, Succeeded());
  EXPECT_FALSE(prepared->existing().has_value());
  EXPECT_TRUE(prepared->missing_parents().empty());
  EXPECT_THAT(prepared->validate(), Succeeded());
  // validate() above left the object usable; this call consumes it.
  ASSERT_THAT(std::move(*prepared).commit_checked("hello", kNeverCancelled), Succeeded());
  EXPECT_EQ(read_file(target), "hello");
  // A file that did not exist before gets the ordinary creation mode: with a umask of 022 that is
  // 0644.
  EXPECT_EQ(mode_of(target), 0666u & ~storage_test::current_umask());
  EXPECT_TRUE(storage_test::temporary_files(temp.path()).empty());
}

// The replacement is a new file, so the old mode has to be carried over. Only the lower nine bits
// are: 03775 is setgid 02000, sticky 01000 and 0775, and 0775 remains.
TEST(PreparedFile, ReplacedFileKeepsItsPermissionsButNoSetIdBits) {
  const struct {
    std::string_view name;
    mode_t before;
    mode_t after;
  } cases[] = {
      {"0640 kept", 0640, 0640},
      {"0755 kept", 0755, 0755},
      {"setuid dropped", 04755, 0755},
      {"setgid and sticky dropped", 03775, 0775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path target = temp / "file";
    write_file(target, "before", c.before);
    // Makes sure the special bits were really set at the start; if the file system had dropped
    // them, the later check would prove nothing.
    ASSERT_EQ(mode_of(target), c.before);
    auto prepared = PreparedFile::prepare(target, kLimit);
    ASSERT_THAT(prepared, Succeeded());
    ASSERT_TRUE(prepared->existing().has_value());
    EXPECT_EQ(prepared->existing()->content, "before");
    ASSERT_THAT(std::move(*prepared).commit_checked("after", kNeverCancelled), Succeeded());
    EXPECT_EQ(read_file(target), "after");
    // The umask must not shape this mode: with 022, the 0775 row would come out as 0755.
    EXPECT_EQ(mode_of(target), c.after);
  }
}

TEST(PreparedFile, RefusesBadTargets) {
  TempDir temp;
  // The link points at the temporary folder itself, so link/f would lead to an ordinary place. It
  // is refused for passing through a link, not for where it ends.
  fs::create_directory_symlink(temp.path(), temp / "link");
  write_file(temp / "readonly", "x", 0444);
  write_file(temp / "linked", "x", 0644);
  // A rename replaces one name only: the other would keep the old content, and the two would
  // silently part.
  fs::create_hard_link(temp / "linked", temp / "linked2");
  const struct {
    std::string_view name;
    fs::path target;
    std::uint64_t limit;
    std::string message;
  } cases[] = {
      {"relative target", "relative/file", kLimit, "Invalid key: Invalid prepared target"},
      {"largest limit", temp / "f", UINT64_MAX, "Invalid key: Invalid prepared target"},
      {"root", "/", kLimit, "Invalid key: Missing filename"},
      {"through a linked folder", temp / "link" / "f", kLimit, "Invalid key: SessionPathUnsafe"},
      {"at a link", temp / "link", kLimit, "Invalid key: SessionPathUnsafe"},
      {"hard-linked file", temp / "linked", kLimit, "Invalid key: SessionPathUnsafe"},
      {"no write bit", temp / "readonly", kLimit, "IO error: permission denied"},
  };
  // Both ways of preparing must refuse these targets with the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(PreparedFile::prepare(c.target, c.limit), FailedWithMessage(c.message));
    EXPECT_THAT(PreparedFile::prepare_with_parents(c.target, c.limit), FailedWithMessage(c.message));
  }
  // Kept out of the table because the two ways differ here: prepare needs the parent to exist,
  // while prepare_with_parents accepts a missing one.
  EXPECT_THAT(PreparedFile::prepare(temp / "missing" / "f", kLimit), FailedWithIo(IoKind::NotFound));
}

// The limit is inclusive: five bytes pass a limit of 5 and fail one of 4. The limit given at
// preparation also binds the new content, so six bytes are refused at commit and the old file
// stays.
TEST(PreparedFile, ByteLimitOnReadAndCommit) {
  TempDir temp;
  const fs::path target = temp / "file";
  write_file(target, "12345");
  EXPECT_THAT(PreparedFile::prepare(target, 5), Succeeded());
  EXPECT_THAT(PreparedFile::prepare(target, 4), FailedWithMessage("Invalid key: Prepared file exceeds byte limit"));
  auto prepared = PreparedFile::prepare(target, 5);
  ASSERT_THAT(prepared, Succeeded());
  EXPECT_THAT(std::move(*prepared).commit_checked("123456", kNeverCancelled),
              FailedWithMessage("Invalid key: Prepared file exceeds byte limit"));
  EXPECT_EQ(read_file(target), "12345");
}

// Every change between preparation and commit fails the commit and leaves the
// other party's work as it left it.
TEST(PreparedFile, EveryChangeSincePreparationIsDetected) {
  // file_exists says whether f holds "before" when it is prepared. The one-byte case writes
  // "Xefore", also six bytes long, so a comparison of sizes alone would miss it.
  const struct {
    std::string_view name;
    bool file_exists;
    std::function<void(const fs::path& dir)> change;
    std::function<void(const fs::path& dir)> verify;
  } cases[] = {
      {"one byte changed", true, [](const fs::path& d) { write_file(d / "f", "Xefore"); },
       [](const fs::path& d) { EXPECT_EQ(read_file(d / "f"), "Xefore"); }},
      {"mode changed", true, [](const fs::path& d) { ::chmod((d / "f").c_str(), 0600); },
       [](const fs::path& d) { EXPECT_EQ(mode_of(d / "f"), 0600u); }},
      {"created meanwhile", false, [](const fs::path& d) { write_file(d / "f", "theirs"); },
       [](const fs::path& d) { EXPECT_EQ(read_file(d / "f"), "theirs"); }},
      {"deleted meanwhile", true, [](const fs::path& d) { fs::remove(d / "f"); },
       [](const fs::path& d) { EXPECT_FALSE(storage_test::exists_no_follow(d / "f")); }},
      {"replaced by a link", true,
       [](const fs::path& d) {
         // The decoy lies outside the prepared folder. Its unchanged content shows that the commit
         // did not write through the link.
         write_file(d.parent_path() / "decoy", "decoy");
         fs::remove(d / "f");
         fs::create_symlink(d.parent_path() / "decoy", d / "f");
       },
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "f"));
         EXPECT_EQ(read_file(d.parent_path() / "decoy"), "decoy");
       }},
      {"link planted where none was", false,
       [](const fs::path& d) {
         write_file(d.parent_path() / "decoy", "decoy");
         fs::create_symlink(d.parent_path() / "decoy", d / "f");
       },
       [](const fs::path& d) { EXPECT_EQ(read_file(d.parent_path() / "decoy"), "decoy"); }},
      {"parent renamed and replaced", true,
       [](const fs::path& d) {
         // The new folder holds a file with the same path and content as before. Only the identity
         // of the folder and file differs, and that has to be enough to fail the commit.
         fs::rename(d, d.parent_path() / "moved");
         write_file(d / "f", "before");
       },
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "f"), "before");
         EXPECT_EQ(read_file(d.parent_path() / "moved" / "f"), "before");
       }},
      {"parent renamed away", true, [](const fs::path& d) { fs::rename(d, d.parent_path() / "moved"); },
       [](const fs::path& d) {
         EXPECT_FALSE(fs::exists(d));
         EXPECT_EQ(read_file(d.parent_path() / "moved" / "f"), "before");
       }},
      {"parent swapped for a link", true,
       [](const fs::path& d) {
         // The old path still reaches the very same file, now by way of a link, and the commit
         // must fail even so.
         fs::rename(d, d.parent_path() / "moved");
         fs::create_directory_symlink(d.parent_path() / "moved", d);
       },
       [](const fs::path& d) { EXPECT_EQ(read_file(d.parent_path() / "moved" / "f"), "before"); }},
  };
  enum class When { BeforeCommit, DuringCommit };
  // Each change is tried at two moments, since a check at the start of the commit cannot see what
  // happens after it.
  for (const When when : {When::BeforeCommit, When::DuringCommit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (when == When::BeforeCommit ? " before commit" : " during commit"));
      TempDir temp;
      const fs::path dir = temp / "dir";
      fs::create_directory(dir);
      if (c.file_exists) write_file(dir / "f", "before", 0644);
      auto prepared = PreparedFile::prepare(dir / "f", kLimit);
      ASSERT_THAT(prepared, Succeeded());
      Result<void> result;
      if (when == When::BeforeCommit) {
        c.change(dir);
        // validate() reports the change without consuming the object, so the commit that follows
        // has to find it again by itself.
        EXPECT_THAT(prepared->validate(), FailedWithMessage(kChanged));
        result = std::move(*prepared).commit_checked("ours", kNeverCancelled);
      } else {
        // After our temporary file is written, just before the final check.
        result = std::move(*prepared).commit_existing("ours", [&]() -> Result<void> {
          // The callback makes the change and then reports success, so the failure can only come
          // from a check made after it.
          c.change(dir);
          return {};
        });
      }
      EXPECT_THAT(result, FailedWithMessage(kChanged));
      c.verify(dir);
      if (fs::is_directory(dir)) {
        EXPECT_TRUE(storage_test::temporary_files(dir).empty());
      }
      // A renamed folder takes the temporary file along, so the cleanup has to reach it through
      // the folder itself and not through its old path.
      if (fs::exists(temp / "moved")) {
        EXPECT_TRUE(storage_test::temporary_files(temp / "moved").empty());
      }
    }
  }
}

TEST(PreparedFile, MissingParentsAreCreatedAtCommit) {
  TempDir temp;
  const fs::path a = temp / "a";
  fs::create_directory(a);
  const fs::path target = a / "b" / "c" / "d" / "file";
  auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
  ASSERT_THAT(prepared, Succeeded());
  // Missing folders are listed from the outermost inward, the order in which they can be created.
  const std::vector<fs::path> expected = {a / "b", a / "b" / "c", a / "b" / "c" / "d"};
  EXPECT_EQ(prepared->missing_parents(), expected);
  // Preparation only looks; the folders are made by the commit.
  EXPECT_FALSE(fs::exists(a / "b"));
  EXPECT_THAT(prepared->validate(), Succeeded());
  ASSERT_THAT(std::move(*prepared).commit_checked("content", kNeverCancelled), Succeeded());
  EXPECT_EQ(read_file(target), "content");
  EXPECT_EQ(mode_of(a / "b" / "c"), 0777u & ~storage_test::current_umask());
}

TEST(PreparedFile, FailedCommitRemovesTheFoldersItMade) {
  TempDir temp;
  const fs::path a = temp / "a";
  fs::create_directory(a);
  const fs::path target = a / "b" / "c" / "d" / "file";
  auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
  ASSERT_THAT(prepared, Succeeded());
  // Polls: the start, one per folder (3), after the last one, then the
  // check just before the rename (the sixth), where it fails.
  CancelAfter cancel{6, nullptr};
  EXPECT_THAT(std::move(*prepared).commit_checked("content", cancel.fn()),
              FailedWithMessage("IO error: operation interrupted"));
  // Exactly six polls, so nothing asks again after the cancellation. The next test relies on this
  // count to act just before the rename.
  EXPECT_EQ(cancel.polls, 6);
  EXPECT_FALSE(fs::exists(a / "b"));
  // The folder a was there before the commit, so the rollback stops short of it.
  EXPECT_TRUE(fs::is_empty(a));
}

TEST(PreparedFile, RollbackNamesWhatItCouldNotRemove) {
  TempDir temp;
  const fs::path a = temp / "a";
  fs::create_directory(a);
  const fs::path target = a / "b" / "c" / "d" / "file";
  auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
  ASSERT_THAT(prepared, Succeeded());
  // Just before the rename, someone moves the new c aside and puts another folder in its place.
  CancelAfter cancel{6, [&] {
                       fs::rename(a / "b" / "c", a / "b" / "c-moved");
                       fs::create_directory(a / "b" / "c");
                     }};
  // Folders are undone from the deepest up. The c now in place is not the one that was made, so it
  // is kept, and b cannot go because it still holds c and c-moved.
  const std::string residue = "; approved parent cleanup residue: " + (a / "b" / "c").string() + ", " +
                              (a / "b").string();
  // The prefix appears twice because the first error's full text is wrapped in a new IO error that
  // adds the residue.
  EXPECT_THAT(std::move(*prepared).commit_checked("content", cancel.fn()),
              FailedWithMessage("IO error: IO error: operation interrupted" + residue));
  // d was removed through the folder it was made in, wherever that went.
  EXPECT_TRUE(fs::is_directory(a / "b" / "c-moved"));
  EXPECT_FALSE(fs::exists(a / "b" / "c-moved" / "d"));
  // This folder is empty and could be removed by name. That it remains shows the rollback compares
  // identity first.
  EXPECT_TRUE(fs::is_directory(a / "b" / "c"));
}

TEST(PreparedFile, CancellationBeforeOrBetweenFolderCreations) {
  TempDir temp;
  const fs::path target = temp / "x" / "y" / "z" / "file";
  {
    auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
    ASSERT_THAT(prepared, Succeeded());
    platform::async::CancellationToken token;
    token.cancel();
    // The first poll comes before any folder is made, so a token cancelled beforehand leaves the
    // disk untouched.
    EXPECT_THAT(std::move(*prepared).commit_checked("c", token), FailedWithIo(IoKind::Interrupted));
    EXPECT_FALSE(fs::exists(temp / "x"));
  }
  {
    auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
    ASSERT_THAT(prepared, Succeeded());
    CancelAfter cancel{3, nullptr};  // after x was made, before y
    // Poll 1 is the start, poll 2 comes before x and poll 3 before y. So x exists when the commit
    // stops and has to be removed again.
    EXPECT_THAT(std::move(*prepared).commit_checked("c", cancel.fn()), FailedWithIo(IoKind::Interrupted));
    EXPECT_FALSE(fs::exists(temp / "x"));
  }
}

// A folder recorded as missing must still be missing at commit. The b made by someone else is not
// adopted, although the commit would have made one of that name.
TEST(PreparedFile, FolderCreatedByAnotherPartyFailsTheCommitBeforeAnyFolderIsMade) {
  TempDir temp;
  const fs::path target = temp / "b" / "c" / "file";
  auto prepared = PreparedFile::prepare_with_parents(target, kLimit);
  ASSERT_THAT(prepared, Succeeded());
  fs::create_directory(temp / "b");
  write_file(temp / "b" / "theirs", "theirs");
  EXPECT_THAT(prepared->validate(), FailedWithMessage(kChanged));
  EXPECT_THAT(std::move(*prepared).commit_checked("c", kNeverCancelled), FailedWithMessage(kChanged));
  EXPECT_FALSE(fs::exists(temp / "b" / "c"));
  EXPECT_EQ(read_file(temp / "b" / "theirs"), "theirs");
}

TEST(PreparedFile, ProofLimits) {
  std::string deep = "/tmp";
  // The folder tmp counts as one component, so this path has 257 and is refused, while the path
  // with 255 added folders further down has 256 and just fits.
  for (int i = 0; i < 256; ++i) deep += "/d";
  EXPECT_THAT(traversal::Proof::prepare(deep), FailedWithMessage("Invalid key: Traversal proof exceeds component limit"));
  EXPECT_THAT(PreparedFile::prepare_with_parents(deep + "/file", kLimit),
              FailedWithMessage("Invalid key: Traversal proof exceeds component limit"));

  std::string wide = "/tmp";
  // Each step adds 251 bytes, 32,634 in all, but the path has only 131 components. The byte limit
  // is therefore the one that answers.
  for (int i = 0; i < 130; ++i) wide += "/" + std::string(250, 'w');
  EXPECT_THAT(traversal::Proof::prepare(wide), FailedWithMessage("Invalid key: Traversal proof exceeds byte limit"));

  EXPECT_THAT(traversal::Proof::prepare("relative"), FailedWithMessage("Invalid key: Invalid traversal root"));
  // Two dots are refused outright and not resolved, even though the path could be shortened to /x.
  EXPECT_THAT(traversal::Proof::prepare("/tmp/../x"), FailedWithMessage("Invalid key: Invalid traversal component"));

  std::string fits = "/tmp";
  for (int i = 0; i < 255; ++i) fits += "/d";
  auto proof = traversal::Proof::prepare(fits);
  ASSERT_THAT(proof, Succeeded());
  // Existing and missing folders together account for every component. Adding them up keeps the
  // test independent of how much of the path exists on the machine.
  EXPECT_EQ(proof->existing().size() + proof->missing().size(), 256u);
}

TEST(PreparedFile, ReadTargetSeesAbsentPresentAndHazards) {
  TempDir temp;
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const Descriptor owned(folder);
  // A missing file is a success holding an empty value; errors are kept for files that are there
  // but cannot be accepted.
  auto absent = read_target(folder, "none", 10);
  ASSERT_THAT(absent, Succeeded());
  EXPECT_FALSE(absent->has_value());
  write_file(temp / "f", "0123456789");
  auto present = read_target(folder, "f", 10);
  ASSERT_THAT(present, Succeeded());
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((*present)->content, "0123456789");
  EXPECT_THAT(read_target(folder, "f", 9), FailedWithMessage("Invalid key: Prepared file exceeds byte limit"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // read has to refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(read_target(folder, "fifo", 10), FailedWithMessage("Invalid key: SessionPathUnsafe"));
}

}  // namespace
}  // namespace brenvik_storage::prepared_file
