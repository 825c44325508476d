/*
 * Checks two file primitives on real files: read_bounded_blocking, which takes a root, a document
 * path, a byte bound and an access mode, and install_serialized, which puts bytes at a path. A
 * read has three outcomes that the tests keep apart: the content, an empty optional for a missing
 * document, and an error with a fixed message. The fixture gives a fresh temporary folder in which
 * the store folder does not exist yet, so a test that needs a document writes it first.
 */
#include "brenvik_storage/recovery/adapter.hpp"
#include "transaction_persistence.hpp"
#include "test_support.hpp"

namespace brenvik_storage {
namespace {

namespace fs = std::filesystem;
using recovery::adapter::read_bounded_blocking;
using recovery::adapter::ReadAccess;
using storage_test::FailedWithMessage;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;

const std::string kTooLarge = "Invalid key: LegacySessionTooLarge";

class BoundedRead : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path root_ = temp_ / "store";
  fs::path doc_ = root_ / "doc.json";
};

TEST_F(BoundedRead, BoundIsInclusive) {
  // The bound is the largest size accepted: 5 bytes pass with bound 5 and fail with bound 4, and
  // an empty file passes even with bound 0.
  const struct {
    std::string_view name;
    std::string content;
    std::uint64_t bound;
    bool fits;
  } cases[] = {
      {"empty with bound 0", "", 0, true},
      {"one byte with bound 0", "x", 0, false},
      {"bound equal to size", "12345", 5, true},
      {"bound one below size", "12345", 4, false},
      {"large bound", "12345", 1u << 20, true},
  };
  for (const ReadAccess access : {ReadAccess::Ordinary, ReadAccess::Verified, ReadAccess::Private}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " access " + std::to_string(static_cast<int>(access)));
      write_file(doc_, c.content, 0600);
      auto read = read_bounded_blocking(root_, doc_, c.bound, access);
      if (c.fits) {
        ASSERT_THAT(read, Succeeded());
        // An empty file is still a document, so the first case must give an optional holding ""
        // and not an empty optional.
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, c.content);
      } else {
        EXPECT_THAT(read, FailedWithMessage(kTooLarge));
      }
    }
  }
}

TEST_F(BoundedRead, LargestBoundIsRefusedBeforeAnyFileAccess) {
  // With a usable bound this missing path would give an empty optional, so getting the error shows
  // that the bound is checked first.
  EXPECT_THAT(read_bounded_blocking(root_, root_ / "missing.json", UINT64_MAX, ReadAccess::Verified),
              FailedWithMessage("Invalid key: Invalid recovery size bound"));
  EXPECT_THAT(read_bounded_blocking("relative/nowhere", "relative/nowhere/x.json", UINT64_MAX, ReadAccess::Ordinary),
              FailedWithMessage("Invalid key: Invalid recovery size bound"));
}

TEST_F(BoundedRead, MissingDocumentOrFolderIsNone) {
  for (const ReadAccess access : {ReadAccess::Ordinary, ReadAccess::Verified, ReadAccess::Private}) {
    for (const fs::path& path : {doc_, root_ / "no" / "such" / "doc.json"}) {
      SCOPED_TRACE(path.string());
      auto read = read_bounded_blocking(root_, path, 100, access);
      ASSERT_THAT(read, Succeeded());
      EXPECT_FALSE(read->has_value());
    }
  }
  // Looking for a document must not create the store folder.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(BoundedRead, PrivateAccessDemandsMode0600AndOneLink) {
  write_file(doc_, "{}", 0644);
  EXPECT_THAT(read_bounded_blocking(root_, doc_, 100, ReadAccess::Private),
              FailedWithMessage("Invalid key: PrivateStateUnsafe"));
  EXPECT_THAT(read_bounded_blocking(root_, doc_, 100, ReadAccess::Verified), Succeeded());
  EXPECT_THAT(read_bounded_blocking(root_, doc_, 100, ReadAccess::Ordinary), Succeeded());
}

TEST_F(BoundedRead, OnlyOrdinaryAccessFollowsALinkAtTheDocument) {
  // Mode 0600 keeps the target acceptable to Private access, so the refusal below can come from
  // the link alone.
  write_file(temp_ / "elsewhere.json", "{}", 0600);
  fs::create_directories(root_);
  fs::create_symlink(temp_ / "elsewhere.json", doc_);
  EXPECT_THAT(read_bounded_blocking(root_, doc_, 100, ReadAccess::Private),
              FailedWithMessage("Invalid key: SessionPathUnsafe"));
  EXPECT_THAT(read_bounded_blocking(root_, doc_, 100, ReadAccess::Verified),
              FailedWithMessage("Invalid key: SessionPathUnsafe"));
  auto followed = read_bounded_blocking(root_, doc_, 100, ReadAccess::Ordinary);
  ASSERT_THAT(followed, Succeeded());
  EXPECT_EQ(followed->value(), "{}");
}

TEST(InstallSerialized, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  TempDir temp;
  // Neither a nor b exists yet, so the first install has to create both.
  const fs::path target = temp / "a" / "b" / "name.json";
  ASSERT_THAT(transaction::persistence::install_serialized(target, "one"), Succeeded());
  ASSERT_THAT(transaction::persistence::install_serialized(target, "two"), Succeeded());
  EXPECT_EQ(read_file(target), "two");
  // The file gets the mode an ordinary new file would: with umask 022, 0666 becomes 0644.
  EXPECT_EQ(storage_test::mode_of(target), 0666u & ~storage_test::current_umask());
  EXPECT_TRUE(storage_test::temporary_files(target.parent_path()).empty());

  // A rename that cannot happen (a non-empty folder stands at the target)
  // fails and takes its temporary file with it.
  const fs::path blocked = temp / "blocked.json";
  write_file(blocked / "inside", "x");
  EXPECT_FALSE(transaction::persistence::install_serialized(blocked, "x").has_value());
  // The temporary file is looked for beside the target, in the target's parent folder.
  EXPECT_TRUE(storage_test::temporary_files(temp.path()).empty());
  EXPECT_EQ(read_file(blocked / "inside"), "x");

  EXPECT_THAT(transaction::persistence::install_serialized("/", "x"), FailedWithMessage("Invalid key: Missing parent"));
}

}  // namespace
}  // namespace brenvik_storage
