/*
 * Checks JsonStorage calls that take a document policy, a size limit or ready-made JSON text,
 * against real files in a temporary folder. A typical test plants a file or a link, calls a plain
 * or a private store, and then compares the result or error text with the bytes and mode bits left
 * on disk. The two stores share one runtime and live in sibling folders, so one test can run the
 * same call on both kinds.
 */
#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>

#include "brenvik_storage/json.hpp"
#include "test_support.hpp"

namespace brenvik_storage::json {
namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using recovery::adapter::DocumentPolicy;
using storage_test::FailedWithMessage;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::Succeeded;
using storage_test::TempDir;
using storage_test::write_file;

class Policies : public ::testing::Test {
 protected:
  // Declared ahead of the stores because their initialisers use the runtime handle and the folder
  // path; destruction runs the other way, so the stores go first.
  platform::async::Runtime runtime_;
  TempDir temp_;
  JsonStorage plain_{temp_ / "plain", StoreKind::Plain, runtime_.handle()};
  JsonStorage private_{temp_ / "private", StoreKind::Private, runtime_.handle()};
};

TEST_F(Policies, PrivatePolicyDemandsAPrivateDocumentOnEitherKind) {
  // Mode 0644 lets group and others read, which the private policy refuses; the plain read below
  // returns the same file.
  write_file(temp_ / "plain" / "doc.json", "{}", 0644);
  EXPECT_THAT(plain_.read_bounded_with_policy({"doc"}, 100, DocumentPolicy::Private).get(),
              FailedWithMessage("Invalid key: PrivateStateUnsafe"));
  auto plain_read = plain_.read_bounded_with_policy({"doc"}, 100, DocumentPolicy::Plain).get();
  ASSERT_THAT(plain_read, Succeeded());
  EXPECT_EQ(plain_read->value(), "{}");

  // On a plain store the private policy also refuses a link it would otherwise follow.
  write_file(temp_ / "elsewhere.json", "{}", 0600);
  // The link's target is 0600, so its mode cannot be the reason for the refusal; the link itself
  // is.
  fs::create_symlink(temp_ / "elsewhere.json", temp_ / "plain" / "linked.json");
  EXPECT_THAT(plain_.read_bounded_with_policy({"linked"}, 100, DocumentPolicy::Private).get(),
              FailedWithMessage("Invalid key: SessionPathUnsafe"));
  EXPECT_THAT(plain_.read_bounded_with_policy({"linked"}, 100, DocumentPolicy::Plain).get(), Succeeded());
  // A private store never follows it.
  fs::create_directories(temp_ / "private");
  fs::create_symlink(temp_ / "elsewhere.json", temp_ / "private" / "linked.json");
  EXPECT_THAT(private_.read_bounded_with_policy({"linked"}, 100, DocumentPolicy::Plain).get(),
              FailedWithMessage("Invalid key: SessionPathUnsafe"));
}

TEST_F(Policies, BoundsAndMissingFolders) {
  for (const JsonStorage* store : {&plain_, &private_}) {
    for (const DocumentPolicy policy : {DocumentPolicy::Plain, DocumentPolicy::Private}) {
      // A missing folder counts as a missing document: the call succeeds with an empty optional.
      auto none = store->read_bounded_with_policy({"no", "folder", "doc"}, 100, policy).get();
      ASSERT_THAT(none, Succeeded());
      EXPECT_FALSE(none->has_value());
      // This document is missing too, yet the call fails instead of returning empty, so an
      // unusable bound is reported ahead of absence.
      EXPECT_THAT(store->read_bounded_with_policy({"no", "doc"}, UINT64_MAX, policy).get(),
                  FailedWithMessage("Invalid key: Invalid recovery size bound"));
    }
  }
  ASSERT_THAT(private_.install_document_with_policy({"doc"}, "12345", DocumentPolicy::Private).get(), Succeeded());
  // The limit is inclusive: the five bytes of "12345" pass with 5 and fail with 4.
  EXPECT_THAT(private_.read_bounded({"doc"}, 5).get(), Succeeded());
  EXPECT_THAT(private_.read_bounded({"doc"}, 4).get(), FailedWithMessage("Invalid key: LegacySessionTooLarge"));
}

TEST_F(Policies, InstallsByPolicy) {
  // Reading the mask briefly sets it to 0 for the whole process, so it is done before any store
  // call creates a file.
  const mode_t umask_value = storage_test::current_umask();
  ASSERT_THAT(plain_.install_document_with_policy({"a", "doc"}, "plain bytes", DocumentPolicy::Plain).get(),
              Succeeded());
  EXPECT_EQ(read_file(temp_ / "plain" / "a" / "doc.json"), "plain bytes");
  // A plain install follows the umask: with 022 the result is 0666 & ~022 = 0644.
  EXPECT_EQ(mode_of(temp_ / "plain" / "a" / "doc.json"), 0666u & ~umask_value);

  // The private policy makes a plain store behave like a private one for the call.
  ASSERT_THAT(plain_.install_document_with_policy({"b", "doc"}, "x", DocumentPolicy::Private).get(), Succeeded());
  EXPECT_EQ(mode_of(temp_ / "plain" / "b" / "doc.json"), 0600u);
  EXPECT_EQ(mode_of(temp_ / "plain" / "b"), 0700u);

  // The policy judges the file already there, while the store kind still decides the new mode:
  // Private refuses the 0644 file, Plain replaces it, and the replacement is 0600.
  write_file(temp_ / "private" / "doc.json", "old", 0644);
  EXPECT_THAT(private_.install_document_with_policy({"doc"}, "new", DocumentPolicy::Private).get(),
              FailedWithMessage("Invalid key: PrivateStateUnsafe"));
  EXPECT_EQ(read_file(temp_ / "private" / "doc.json"), "old");
  ASSERT_THAT(private_.install_document_with_policy({"doc"}, "new", DocumentPolicy::Plain).get(), Succeeded());
  EXPECT_EQ(read_file(temp_ / "private" / "doc.json"), "new");
  EXPECT_EQ(mode_of(temp_ / "private" / "doc.json"), 0600u);
  EXPECT_TRUE(storage_test::temporary_files(temp_ / "private").empty());
  EXPECT_TRUE(storage_test::temporary_files(temp_ / "plain" / "a").empty());
}

TEST_F(Policies, SerializedWritesMustBeOneJsonValue) {
  const struct {
    std::string_view name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"one value", R"({"a":1})", true},
      {"surrounded by JSON whitespace", " \t\r\n[1]\n", true},
      {"two values", R"({"a":1}{"b":2})", false},
      {"two values with a space", "1 2", false},
      {"empty", "", false},
      {"not JSON", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so a rejected write can be shown to leave the earlier bytes in
    // place.
    write_file(temp_ / "private" / "s.json", "previous", 0600);
    auto written = private_.write_serialized({"s"}, c.bytes).get();
    if (c.accepted) {
      ASSERT_THAT(written, Succeeded());
      // Accepted text is stored byte for byte, surrounding whitespace included, not parsed and
      // printed again.
      EXPECT_EQ(read_file(temp_ / "private" / "s.json"), c.bytes);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), StorageError::Kind::Json);
      EXPECT_EQ(read_file(temp_ / "private" / "s.json"), "previous");
    }
  }
}

TEST_F(Policies, PrivateJsonIsBoundedByTheCallersLimit) {
  // The limit applies to the indented text that lands on disk, so the test measures that same
  // layout; a limit equal to its size is accepted.
  const std::string text = pj::to_text(pj::Value(pj::Array{1, 2}), {.layout = pj::Layout::kIndented});
  ASSERT_THAT(plain_.write_private_json({"acct"}, pj::Value(pj::Array{1, 2}), text.size()).get(), Succeeded());
  const fs::path file = temp_ / "plain" / "acct.json";
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(mode_of(file), 0600u);

  // One byte over the limit writes nothing.
  const pj::Value longer(pj::Array{1, 2, 3});
  const std::size_t longer_size = pj::to_text(longer, {.layout = pj::Layout::kIndented}).size();
  EXPECT_THAT(plain_.write_private_json({"acct"}, longer, longer_size - 1).get(),
              FailedWithMessage("Invalid key: PrivateStateTooLarge"));
  EXPECT_EQ(read_file(file), text);

  // Reading under the private policy works on this plain store because write_private_json left the
  // file at 0600.
  auto back = plain_.read_bounded_with_policy({"acct"}, 8192, DocumentPolicy::Private).get();
  ASSERT_THAT(back, Succeeded());
  EXPECT_EQ(back->value(), text);
}

}  // namespace
}  // namespace brenvik_storage::json
