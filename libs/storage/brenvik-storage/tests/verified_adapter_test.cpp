/*
 * Exercises the adapters that open, list, install, remove and lease files below a store's root,
 * and checks the disk as well as the results. Path-based calls take the root and a target and walk
 * down to it; install_checked and install_checked_named instead take the folder descriptor
 * obtained from parent(), whose result must outlive them. Their hook runs after the temporary file
 * exists and before the rename, which is where tests inspect it, refuse it or tamper with it.
 * Lease tests add a second thread and helper processes to show who is excluded and when the lock
 * is given up.
 */
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "verified_read_adapter.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "test_support.hpp"

namespace brenvik_storage {
namespace {

namespace fs = std::filesystem;
using storage_test::FailedWithIo;
using storage_test::FailedWithMessage;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;
using verified_write_adapter::Policy;

// Shared by the refusals of links, of unexpected file types and of targets outside the root;
// FailedWithMessage compares the whole text.
const std::string kUnsafe = "Invalid key: SessionPathUnsafe";

// Reads from the descriptor's current offset, so it returns the full content only for a freshly
// opened file. The caller keeps ownership of the descriptor.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

class VerifiedAdapter : public ::testing::Test {
 protected:
  // The folder's initial mode depends on the umask, so chmod fixes it at 0700; a test that needs a
  // looser root changes it itself.
  void SetUp() override {
    fs::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
  }
  TempDir temp_;
  // One level below the temporary folder, which leaves room for siblings such as "outside" and
  // "storex" that an operation on the root must not touch. It is built from temp_, so it has to be
  // declared after it.
  fs::path root_ = temp_ / "store";
};

TEST_F(VerifiedAdapter, InstallsPrivatelyThroughMissingFolders) {
  ::chmod(root_.c_str(), 0755);
  const fs::path target = root_ / "a" / "b" / "doc.json";
  ASSERT_THAT(verified_write_adapter::install(root_, target, "{\"v\":1}"), Succeeded());
  EXPECT_EQ(read_file(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  // The root was loosened to 0755 above, so this shows that install tightens an existing root,
  // while "a" and "b" are created at 0700.
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_TRUE(storage_test::temporary_files(root_ / "a" / "b").empty());

  auto fd = verified_read_adapter::open(root_, target);
  ASSERT_THAT(fd, Succeeded());
  EXPECT_EQ(read_all(fd->get()), "{\"v\":1}");
  // Close-on-exec keeps the open document from leaking into a program this process starts.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(VerifiedAdapter, ExistingTargetsAreJudgedByPolicy) {
  const fs::path target = root_ / "doc.json";
  // A rename needs write permission on the folder, not on the file it replaces, so the 0444 case
  // would go through if install did not judge the target separately.
  const struct {
    std::string_view name;
    mode_t mode;
    Policy policy;
    std::string failure;  // empty: replaced
  } cases[] = {
      {"0644 under plain is replaced", 0644, Policy::Plain, ""},
      {"0600 under private is replaced", 0600, Policy::Private, ""},
      {"0644 under private is refused", 0644, Policy::Private, "Invalid key: PrivateStateUnsafe"},
      {"0444 has no write bit", 0444, Policy::Plain, "IO error: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "old", c.mode);
    auto result = verified_write_adapter::install_with_policy(root_, target, "new", c.policy);
    if (c.failure.empty()) {
      ASSERT_THAT(result, Succeeded());
      EXPECT_EQ(read_file(target), "new");
      // The new file does not inherit the old mode: a replaced 0644 document also ends at 0600.
      EXPECT_EQ(mode_of(target), 0600u);
    } else {
      EXPECT_THAT(result, FailedWithMessage(c.failure));
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(mode_of(target), c.mode);
    }
    EXPECT_TRUE(storage_test::temporary_files(root_).empty());
    // Needed between cases, because write_file opens the path for writing and an ordinary user
    // cannot reopen the 0444 file left by the last one.
    fs::remove(target);
  }
  write_file(target, "old", 0444);
  // The same refusal through install, which takes no policy, this time matched by its I/O kind
  // instead of its text.
  EXPECT_THAT(verified_write_adapter::install(root_, target, "new"), FailedWithIo(IoKind::PermissionDenied));
}

TEST_F(VerifiedAdapter, TemporaryFileIsHiddenPrivateAndRemovedOnFailure) {
  auto folder = verified_write_adapter::parent(root_, root_ / "doc.json");
  ASSERT_THAT(folder, Succeeded());
  write_file(root_ / "doc.json", "old", 0600);
  std::vector<std::string> seen;
  verified_write_adapter::InstallHook hook;
  // The names are collected inside the check because the temporary file is gone once the call
  // returns. The error returned here comes back to the caller unchanged.
  hook.check = [&]() -> Result<void> {
    seen = storage_test::temporary_files(root_);
    return fail(StorageError::invalid_key("check refused"));
  };
  EXPECT_THAT(verified_write_adapter::install_checked(folder->folder.get(), "doc.json", "new", 0600,
                                                      verified_write_adapter::SetMode::Yes, 0600, hook),
              FailedWithMessage("Invalid key: check refused"));
  ASSERT_EQ(seen.size(), 1u);
  // The name starts with a dot and carries 26 characters from digits and lowercase letters without
  // i, l, o and u, 35 characters in total.
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.msg_[0-9a-hjkmnp-tv-z]{26}\.tmp)"))) << seen[0];
  EXPECT_TRUE(storage_test::temporary_files(root_).empty());
  EXPECT_EQ(read_file(root_ / "doc.json"), "old");
}

// The caller's temporary name is used as given, and the failure names the step:
// a refused check before the rename, a folder in the way at the rename.
TEST_F(VerifiedAdapter, NamedInstallationReportsTheFailedStep) {
  auto folder = verified_write_adapter::parent(root_, root_ / "doc.json");
  ASSERT_THAT(folder, Succeeded());
  using verified_write_adapter::InstallStep;
  const struct {
    std::string_view name;
    bool refuse_check;
    bool folder_in_the_way;
    InstallStep step;
  } cases[] = {
      {"check refused", true, false, InstallStep::Write},
      {"rename onto a non-empty folder", false, true, InstallStep::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may leave a file or a folder under this name; remove_all clears either one
    // and accepts a missing path.
    fs::remove_all(root_ / "doc.json");
    if (c.folder_in_the_way) {
      // A file cannot be renamed onto a folder, so this case passes the check and fails one step
      // later.
      fs::create_directory(root_ / "doc.json");
      write_file(root_ / "doc.json" / "inner", "x", 0600);
    } else {
      write_file(root_ / "doc.json", "old", 0600);
    }
    std::vector<std::string> seen;
    verified_write_adapter::InstallHook hook;
    hook.check = [&]() -> Result<void> {
      seen = storage_test::temporary_files(root_);
      if (c.refuse_check) return fail(StorageError::invalid_key("check refused"));
      return {};
    };
    auto installed = verified_write_adapter::install_checked_named(
        folder->folder.get(), "doc.json", "new", 0600, verified_write_adapter::SetMode::Yes, 0640, hook,
        ".doc.json.1f.tmp");
    ASSERT_FALSE(installed.has_value());
    // The named variant wraps its failure: step says how far the installation got, and the nested
    // error holds the usual storage error.
    EXPECT_EQ(installed.error().step, c.step);
    // Exactly one temporary file with the given name shows that the check ran and that no
    // generated name was used beside it.
    EXPECT_EQ(seen, std::vector<std::string>{".doc.json.1f.tmp"});
    EXPECT_FALSE(fs::exists(root_ / ".doc.json.1f.tmp"));
  }
  fs::remove_all(root_ / "doc.json");
  // A name containing a path separator could place the temporary file outside the open folder, so
  // it is rejected.
  auto installed = verified_write_adapter::install_checked_named(
      folder->folder.get(), "doc.json", "new", 0600, verified_write_adapter::SetMode::Yes, 0640, {}, "../x");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().error.message(), "Invalid key: Invalid temporary name");
  ASSERT_TRUE(verified_write_adapter::install_checked_named(folder->folder.get(), "doc.json", "new", 0600,
                                                            verified_write_adapter::SetMode::Yes, 0640, {},
                                                            ".doc.json.2.tmp")
                  .has_value());
  EXPECT_EQ(read_file(root_ / "doc.json"), "new");
  // Of the two modes passed, the one after SetMode::Yes is what the finished document carries:
  // 0640, not 0600.
  EXPECT_EQ(mode_of(root_ / "doc.json"), 0640u);
}

TEST_F(VerifiedAdapter, ReplacedOrLinkedTemporaryFileIsDetectedBeforeTheRename) {
  auto folder = verified_write_adapter::parent(root_, root_ / "doc.json");
  ASSERT_THAT(folder, Succeeded());
  write_file(root_ / "doc.json", "old", 0600);
  // Both cases act inside the check, the gap between writing the temporary file and renaming it.
  // The first puts a different file under the same name; the second keeps the file but raises its
  // link count to 2, so it stays reachable through another name.
  const struct {
    std::string_view name;
    std::function<void(const fs::path&)> interfere;
    bool planted_file_survives;
  } cases[] = {
      {"replaced by another file",
       [](const fs::path& tmp) {
         fs::remove(tmp);
         write_file(tmp, "planted", 0600);
       },
       true},
      {"given a second hard link", [&](const fs::path& tmp) { fs::create_hard_link(tmp, temp_ / "grabbed"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path temporary;
    verified_write_adapter::InstallHook hook;
    hook.check = [&]() -> Result<void> {
      // Taking the first match is enough only while one ".tmp" file exists in the root, which the
      // cleanup at the end of each round keeps true.
      temporary = root_ / storage_test::temporary_files(root_).at(0);
      c.interfere(temporary);
      // The hook reports success, so the failure expected below has to come from the adapter's own
      // look at the temporary file.
      return {};
    };
    EXPECT_THAT(verified_write_adapter::install_checked(folder->folder.get(), "doc.json", "new", 0600,
                                                        verified_write_adapter::SetMode::Yes, 0600, hook),
                FailedWithMessage("Concurrent modification detected"));
    EXPECT_EQ(read_file(root_ / "doc.json"), "old");
    // Cleanup removes only the file it created, never a planted one.
    EXPECT_EQ(fs::exists(temporary), c.planted_file_survives);
    // The planted file survives the call, and the next round could pick it up instead of its own
    // temporary file. Where nothing is left, remove just returns false.
    fs::remove(temporary);
    fs::remove(temp_ / "grabbed");
  }
}

// A hazard planted at one depth of root/a/b/doc.json: every operation that
// reaches it is refused and nothing below the temporary folder changes.
TEST_F(VerifiedAdapter, HazardsAtEveryDepthAreRefusedAndChangeNothing) {
  // Holds a second a/b/doc.json tree with its own content, so a followed link would reach
  // something real and show up as a changed snapshot or a successful call.
  const fs::path outside = temp_ / "outside";
  enum class Hazard { Symlink, File, Fifo, HardLink };
  const struct {
    std::string_view name;
    fs::path at;  // relative to the temporary folder
    Hazard hazard;
  } cases[] = {
      {"root is a link", "store", Hazard::Symlink},
      {"root is a file", "store", Hazard::File},
      {"root is a FIFO", "store", Hazard::Fifo},
      {"first folder is a link", "store/a", Hazard::Symlink},
      {"first folder is a file", "store/a", Hazard::File},
      {"first folder is a FIFO", "store/a", Hazard::Fifo},
      {"second folder is a link", "store/a/b", Hazard::Symlink},
      {"second folder is a file", "store/a/b", Hazard::File},
      {"second folder is a FIFO", "store/a/b", Hazard::Fifo},
      {"document is a link", "store/a/b/doc.json", Hazard::Symlink},
      {"document is a FIFO", "store/a/b/doc.json", Hazard::Fifo},
      {"document is hard-linked", "store/a/b/doc.json", Hazard::HardLink},
      {"lock file is a link", "store/a/b/doc.lock", Hazard::Symlink},
      {"lock file is a FIFO", "store/a/b/doc.lock", Hazard::Fifo},
      {"lock file is hard-linked", "store/a/b/doc.lock", Hazard::HardLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each hazard. When the root is itself a link, remove_all deletes the
    // link and not what it points to.
    fs::remove_all(root_);
    fs::remove_all(outside);
    fs::create_directories(root_ / "a" / "b");
    // With folders at 0700 and the document at 0600, permissions give no ground for a refusal,
    // which leaves the planted hazard.
    for (const fs::path& p : {root_, root_ / "a", root_ / "a" / "b"}) ::chmod(p.c_str(), 0700);
    write_file(root_ / "a" / "b" / "doc.json", "doc", 0600);
    fs::create_directories(outside / "a" / "b");
    write_file(outside / "a" / "b" / "doc.json", "outside", 0600);

    const fs::path at = temp_ / c.at;
    switch (c.hazard) {
      case Hazard::Symlink: {
        // A link to a twin of what should stand there, so following it would "work".
        const fs::path twin = outside / fs::relative(at, root_);
        // The twin has to be computed before this removal and the new link, since fs::relative
        // resolves links on disk. For store/a/b the relative part is a/b and the twin is
        // outside/a/b; for the root it is ".", which weakly_canonical folds away below.
        fs::remove_all(at);
        // The outside tree has no lock file, so one is created to keep the link from dangling; a
        // dangling link could fail for lack of a target.
        if (c.at.extension() == ".lock" && !fs::exists(twin)) write_file(twin, "", 0600);
        fs::create_symlink(fs::weakly_canonical(twin), at);
        break;
      }
      case Hazard::File:
        fs::remove_all(at);
        write_file(at, "file", 0600);
        break;
      case Hazard::Fifo:
        fs::remove_all(at);
        // Opening a FIFO that has no process at the other end can block, so these cases also show
        // that the adapters return instead of hanging.
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Hazard::HardLink:
        // The document already exists here but the lock file does not, and a hard link needs an
        // existing file.
        if (!fs::exists(at)) write_file(at, "", 0600);
        fs::create_hard_link(at, temp_ / "second-link");
        break;
    }
    // Taken after the hazard is planted and over the whole temporary folder, so it also covers the
    // outside tree and the second link. It reads the content of regular files only, so a FIFO does
    // not block it.
    const auto before = storage_test::snapshot(temp_.path());

    const fs::path doc = root_ / "a" / "b" / "doc.json";
    // Decides which operations meet the hazard. A bad lock file concerns only lease; a bad
    // document concerns open, both installs and remove; a bad root or folder stops those and also
    // list and lease.
    const bool lock_case = c.at.extension() == ".lock";
    const bool document_case = c.at.extension() == ".json";
    if (!lock_case) {
      EXPECT_THAT(verified_read_adapter::open(root_, doc), FailedWithMessage(kUnsafe));
      EXPECT_THAT(verified_write_adapter::install(root_, doc, "new"), FailedWithMessage(kUnsafe));
      EXPECT_THAT(verified_write_adapter::install_private(root_, doc, "new"), FailedWithMessage(kUnsafe));
      EXPECT_THAT(verified_write_adapter::remove_with_policy(root_, doc, Policy::Plain), FailedWithMessage(kUnsafe));
    }
    if (!lock_case && !document_case) {
      EXPECT_THAT(verified_read_adapter::list(root_, {"a", "b"}), FailedWithMessage(kUnsafe));
    }
    if (!document_case) {
      EXPECT_THAT(verified_write_adapter::lease(root_, root_ / "a" / "b" / "doc.lock",
                                                verified_write_adapter::LeaseWait::NonBlocking),
                  FailedWithMessage(kUnsafe));
    }
    EXPECT_EQ(storage_test::snapshot(temp_.path()), before);
    // Only the hard-link cases create this name, and creating it a second time would throw, so it
    // is cleared after each round.
    fs::remove(temp_ / "second-link");
  }
}

TEST_F(VerifiedAdapter, RootBelowALinkedAncestorWorksOnceCanonicalised) {
  fs::create_directories(temp_ / "real" / "profile");
  fs::create_directory_symlink(temp_ / "real", temp_ / "linked");
  // The "store" folder does not exist yet. The refused install must not create it, and
  // canonical_root has to cope with its absence.
  const fs::path through_link = temp_ / "linked" / "profile" / "store";
  const fs::path target = through_link / "doc.json";
  // Walked as given, the linked ancestor is refused like any other link.
  EXPECT_THAT(verified_write_adapter::install(through_link, target, "x"), FailedWithMessage(kUnsafe));

  // The existing part is resolved, so "linked" becomes "real", and the missing "store" is appended
  // as written.
  const fs::path canonical = key::canonical_root(through_link);
  EXPECT_EQ(canonical, temp_ / "real" / "profile" / "store");
  ASSERT_THAT(verified_write_adapter::install(canonical, canonical / "doc.json", "x"), Succeeded());
  EXPECT_EQ(read_file(temp_ / "real" / "profile" / "store" / "doc.json"), "x");

  // A root that is itself a link stays a link, and stays refused.
  fs::create_directory_symlink(temp_ / "real" / "profile" / "store", temp_ / "root-link");
  // Only the ancestors are resolved and the last component is kept, so the adapter still sees the
  // link and can refuse it.
  const fs::path root_link = key::canonical_root(temp_ / "root-link");
  EXPECT_EQ(root_link, temp_ / "root-link");
  EXPECT_THAT(verified_read_adapter::open(root_link, root_link / "doc.json"), FailedWithMessage(kUnsafe));

  // Missing folders below the existing ancestor are kept as they stand.
  EXPECT_EQ(key::canonical_root(temp_ / "linked" / "new" / "deeper" / "store"),
            temp_ / "real" / "new" / "deeper" / "store");
}

TEST_F(VerifiedAdapter, TargetsMustLieBelowTheRoot) {
  // "storex" begins with the same characters as "store", so a plain text prefix test would accept
  // it; the comparison has to go by whole path components.
  const struct {
    std::string_view name;
    fs::path target;
    // The two texts differ only for the root itself: opening misses a parent below the root,
    // installing misses a file name.
    std::string open_failure;
    std::string install_failure;
  } cases[] = {
      {"sibling with a shared prefix", temp_ / "storex" / "doc.json", kUnsafe, kUnsafe},
      {"the root itself", root_, "Invalid key: Missing parent", "Invalid key: Missing filename"},
      {"climbing out", root_ / ".." / "doc.json", kUnsafe, kUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(verified_read_adapter::open(root_, c.target), FailedWithMessage(c.open_failure));
    EXPECT_THAT(verified_write_adapter::install(root_, c.target, "x"), FailedWithMessage(c.install_failure));
  }
  // This is where root/../doc.json would have landed had the climb been followed.
  EXPECT_FALSE(fs::exists(temp_ / "doc.json"));
  EXPECT_FALSE(fs::exists(temp_ / "storex"));
}

TEST_F(VerifiedAdapter, ReadingAndListingCreateNothing) {
  EXPECT_THAT(verified_read_adapter::open(root_, root_ / "missing" / "doc.json"), FailedWithIo(IoKind::NotFound));
  EXPECT_THAT(verified_read_adapter::open(root_, root_ / "doc.json"), FailedWithIo(IoKind::NotFound));
  // Listing treats a missing folder as an empty one, whereas open reports NotFound for a document
  // below it.
  auto keys = verified_read_adapter::list(root_, {"missing", "deeper"});
  ASSERT_THAT(keys, Succeeded());
  EXPECT_TRUE(keys->empty());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // Removing something that is not there counts as success, even when its folder is missing too,
  // and the walk does not create that folder.
  EXPECT_THAT(verified_write_adapter::remove_with_policy(root_, root_ / "missing" / "doc.json", Policy::Plain),
              Succeeded());
  EXPECT_THAT(verified_write_adapter::remove_with_policy(root_, root_ / "doc.json", Policy::Private), Succeeded());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(VerifiedAdapter, ListsJsonEntriesOfOneFolder) {
  const fs::path folder = root_ / "p";
  write_file(folder / "notes.json", "{}");
  write_file(folder / "x.json", "{}");
  // A folder whose name ends in ".json" is listed as key "y": entries are chosen by name, not by
  // type. The file inside it stays out because the listing does not descend.
  fs::create_directories(folder / "y.json");
  write_file(folder / "a.txt", "");
  // Stripping the suffix leaves an empty last key part, which is kept as a key.
  write_file(folder / ".json", "{}");
  write_file(folder / "z.JSON", "{}");
  // The byte 0xff cannot occur in valid UTF-8, so this name is left out of the result.
  write_file(folder / std::string("bad\xff.json"), "{}");
  write_file(folder / "y.json" / "deeper.json", "{}");
  auto keys = verified_read_adapter::list(root_, {"p"});
  ASSERT_THAT(keys, Succeeded());
  // Directory order is unspecified, so the keys are sorted before being compared with the expected
  // list.
  std::sort(keys->begin(), keys->end());
  const std::vector<Key> expected = {{"p", ""}, {"p", "notes"}, {"p", "x"}, {"p", "y"}};
  EXPECT_EQ(*keys, expected);

  // The root holds only the folder "p", which lacks the ".json" ending, so listing the top level
  // finds nothing.
  auto top = verified_read_adapter::list(root_, {});
  ASSERT_THAT(top, Succeeded());
  EXPECT_TRUE(top->empty());
  // Appending an absolute path with operator/ discards the left side, so this prefix would replace
  // the root altogether; ".." would climb out of it.
  EXPECT_THAT(verified_read_adapter::list(root_, {"/etc"}), FailedWithMessage(kUnsafe));
  EXPECT_THAT(verified_read_adapter::list(root_, {".."}), FailedWithMessage(kUnsafe));
}

TEST_F(VerifiedAdapter, RemoveJudgesTheTargetAndDeletesIt) {
  write_file(root_ / "doc.json", "x", 0644);
  // A refused removal leaves the 0644 file in place; the plain policy then accepts the same file
  // and deletes it.
  EXPECT_THAT(verified_write_adapter::remove_with_policy(root_, root_ / "doc.json", Policy::Private),
              FailedWithMessage("Invalid key: PrivateStateUnsafe"));
  EXPECT_TRUE(fs::exists(root_ / "doc.json"));
  ASSERT_THAT(verified_write_adapter::remove_with_policy(root_, root_ / "doc.json", Policy::Plain), Succeeded());
  EXPECT_FALSE(fs::exists(root_ / "doc.json"));
}

TEST_F(VerifiedAdapter, NulInANameIsAnInvalidArgument) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, which an ordinary literal would end at. A system call
  // given the raw characters would see only "doc", hence the last check that no such file
  // appeared.
  const fs::path target = root_ / ("doc\0.json"s);
  auto result = verified_write_adapter::install(root_, target, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_error(), EINVAL);
  EXPECT_FALSE(fs::exists(root_ / "doc"));
}

TEST_F(VerifiedAdapter, LeaseExcludesOtherHoldersAndIsReleasedOnDrop) {
  using verified_write_adapter::LeaseWait;
  // Neither the folder "q" nor the lock file exists yet; taking the lease creates both with
  // private modes.
  const fs::path lock = root_ / "q" / "doc.lock";
  auto first = verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking);
  ASSERT_THAT(first, Succeeded());
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(root_ / "q"), 0700u);
  // A started program that inherited this descriptor could keep the lock file open after the lease
  // is dropped.
  EXPECT_EQ(::fcntl(first->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The first lease belongs to this same process, so exclusion applies between holders and not
  // merely between processes.
  EXPECT_THAT(verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking),
              FailedWithMessage("Concurrent modification detected"));

  // Another process is excluded as well.
  {
    // The helper prints "busy" and still exits with 0, so being refused is a normal answer and
    // cannot be mistaken for a crash.
    testing_support::Child child(storage_test::helper_path(), {"try-lease", root_.string(), lock.string()});
    EXPECT_EQ(child.line(), "busy");
    EXPECT_EQ(child.wait(), 0);
  }

  // A blocking taker on another thread waits and gets it once the holder drops it.
  Result<verified_write_adapter::Lease> second = fail(StorageError::read_only());
  // The waiter may ask before or after the lease is dropped; the result is the same. Since second
  // starts as an error, the success checked below must come from this thread, and join has to come
  // before that read.
  std::thread waiter([&] { second = verified_write_adapter::lease(root_, lock, LeaseWait::Blocking); });
  *first = verified_write_adapter::Lease();
  waiter.join();
  ASSERT_THAT(second, Succeeded());
  // Overwriting the result destroys the lease inside it; without this the next non-blocking
  // attempt would be refused.
  second = fail(StorageError::read_only());
  EXPECT_THAT(verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking), Succeeded());
  EXPECT_TRUE(fs::exists(lock));  // lock files are never deleted
}

TEST_F(VerifiedAdapter, LeaseHeldByAnotherProcessIsReleasedWhenItEnds) {
  using verified_write_adapter::LeaseWait;
  const fs::path lock = root_ / "doc.lock";
  testing_support::Child holder(storage_test::helper_path(), {"hold-lease", root_.string(), lock.string()});
  // Waiting for this line ensures the other process has the lease before the attempt below.
  ASSERT_EQ(holder.line(), "held");
  EXPECT_THAT(verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking),
              FailedWithMessage("Concurrent modification detected"));
  // The holder gets no chance to release anything itself. The next attempt neither waits nor
  // retries, so the test relies on the process being gone when kill returns.
  holder.kill();
  EXPECT_THAT(verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking), Succeeded());
}

TEST_F(VerifiedAdapter, BlockingOnALeaseThisTaskHoldsIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  using verified_write_adapter::LeaseWait;
  const fs::path lock = root_ / "doc.lock";
  // This lease must stay alive through the second call, since the case is about a holder waiting
  // for itself.
  auto held = verified_write_adapter::lease(root_, lock, LeaseWait::NonBlocking);
  ASSERT_THAT(held, Succeeded());
  // Without the debug check this call would wait for a lease that only the waiting thread could
  // drop, so it reports LockPoisoned instead of blocking.
  auto again = verified_write_adapter::lease(root_, lock, LeaseWait::Blocking);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::LockPoisoned);
#endif
}

}  // namespace
}  // namespace brenvik_storage
