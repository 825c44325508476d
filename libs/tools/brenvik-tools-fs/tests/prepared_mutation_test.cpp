/*
 * Tests file changes done in two steps: prepare_permission works out the change and a review of
 * it, and execute later carries it out. Preparing leaves the disk as it was, so the tests can
 * alter the file, cancel, or leave out the required read between the two steps and see what
 * execute does. The write and edit tools share one context, whose file_time_state holds which
 * files the session has read. The other tests cover the order of refusals while preparing and the
 * size limit of the review text.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>

#include "brenvik_tools_fs/edit.hpp"
#include "brenvik_tools_fs/prepared_mutation.hpp"
#include "brenvik_tools_fs/write.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"
#include <platform/text/utf8.hpp>

namespace brenvik_tools_fs::prepared_mutation {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;

class PreparedMutation : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // The expected messages are built from this path and compared as text, so symbolic links in the
  // temporary folder's path are resolved first. It needs dir_ above it, and ctx_ below it needs
  // root_.
  fs::path root_ = fs::canonical(dir_.path());
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(root_);
  write::WriteTool write_;
  edit::EditTool edit_;

  // For calls that must fail while being prepared. If one succeeds, the failure is recorded and
  // the empty text returned will not equal the expected message either.
  std::string refusal(const brenvik_tools_core::Tool& tool, json::Value a) {
    auto prepared = tool.prepare_permission(std::move(a), root_, platform::async::CancellationToken::none());
    EXPECT_FALSE(prepared.has_value());
    return prepared ? std::string() : prepared.error().message();
  }
};

TEST_F(PreparedMutation, WriteCreatesFileInMissingFolders) {
  auto prepared = write_.prepare_permission(args({{"filePath", "a/b/new.txt"}, {"content", "one\ntwo\n"}}), root_,
                                            platform::async::CancellationToken::none());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  // Success and a non-empty pointer are separate checks, because the result is dereferenced twice
  // below.
  ASSERT_TRUE(*prepared);
  const auto& review = (*prepared)->review();
  // The review lists the missing folders from the outermost inwards, and each line of a new file
  // counts as an addition.
  EXPECT_EQ(json::to_text(*review.serialize()),
            R"({"path":")" + root_.string() + R"(/a/b/new.txt","preimage_present":false,"parents_to_create":[")" +
                root_.string() + R"(/a",")" + root_.string() +
                R"(/a/b"],"additions":2,"deletions":0,"preview":"review[addition]: one\nreview[addition]: two\n","complete":true})");
  // Preparing has only named the folders; nothing may exist until execute runs.
  EXPECT_FALSE(fs::exists(root_ / "a"));
  // execute is called on an rvalue, so a prepared change is used up by running it and another
  // write has to be prepared again.
  auto done = std::move(**prepared).execute(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->title, "Wrote " + root_.string() + "/a/b/new.txt");
  EXPECT_EQ(done->output, "Successfully wrote 8 bytes");
  // The byte count covers both lines with their line feeds, 4 + 4 = 8, while the preview leaves
  // out the last line feed.
  EXPECT_EQ(json::to_text(done->metadata),
            R"({"bytes":8,"path":")" + root_.string() + R"(/a/b/new.txt","preview":"one\ntwo"})");
  EXPECT_EQ(testing_support::read_file(root_ / "a/b/new.txt"), "one\ntwo\n");
  // The same session may change it again without reading it first.
  auto again = write_.prepare_permission(args({{"filePath", "a/b/new.txt"}, {"content", "three\n"}}), root_,
                                         platform::async::CancellationToken::none());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::move(**again).execute(ctx_).has_value());
  EXPECT_EQ(testing_support::read_file(root_ / "a/b/new.txt"), "three\n");
}

TEST_F(PreparedMutation, ExistingFileNeedsAReadAndIdenticalContentWritesNothing) {
  dir_.write_file("f.txt", "same\n");
  // Preparing works without an earlier read. The refusal comes from execute, so the review can be
  // shown before the read is demanded.
  auto prepared = write_.prepare_permission(args({{"filePath", "f.txt"}, {"content", "other\n"}}), root_,
                                            platform::async::CancellationToken::none());
  ASSERT_TRUE(prepared.has_value());
  auto refused = std::move(**prepared).execute(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::ExecutionFailed);
  EXPECT_NE(refused.error().message().find("You must read the file"), std::string::npos);

  // The file has still not been read in this session, yet identical content succeeds, because
  // nothing would be written.
  auto same = write_.prepare_permission(args({{"filePath", "f.txt"}, {"content", "same\n"}}), root_,
                                        platform::async::CancellationToken::none());
  auto unchanged = std::move(**same).execute(ctx_);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->title, "No changes to " + root_.string() + "/f.txt");
  EXPECT_EQ(unchanged->output, "File already contains the requested content");
  EXPECT_TRUE(unchanged->metadata.is_null());
}

TEST_F(PreparedMutation, ChangeBetweenReviewAndApprovalIsRefused) {
  dir_.write_file("f.txt", "before\n");
  // With the read on record, the refusal below can come only from the change made in between, not
  // from a missing read.
  ctx_.file_time_state->record_read(ctx_.session_id, (root_ / "f.txt").string());
  auto prepared = write_.prepare_permission(args({{"filePath", "f.txt"}, {"content", "mine\n"}}), root_,
                                            platform::async::CancellationToken::none());
  ASSERT_TRUE(prepared.has_value());
  // The new content has the same 7 bytes in length as the old, so comparing sizes would not notice
  // the change.
  dir_.write_file("f.txt", "theirs\n");
  auto out = std::move(**prepared).execute(ctx_);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("Concurrent modification detected"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(root_ / "f.txt"), "theirs\n");
}

TEST_F(PreparedMutation, ExactEditReviewAndResult) {
  // The control byte appears in the review as the visible text \x01, but it must stay a single
  // byte in the file after the edit.
  dir_.write_file("f.c", "a\nb\x01\nc\n");
  ctx_.file_time_state->record_read(ctx_.session_id, (root_ / "f.c").string());
  auto prepared = edit_.prepare_permission(
      args({{"filePath", "f.c"}, {"oldString", "c"}, {"newString", "d"}, {"exactOnly", true}}), root_,
      platform::async::CancellationToken::none());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  const std::string preview = (*prepared)->review().preview;
  EXPECT_EQ(preview, "review[context]: a\nreview[context]: b\\x01\nreview[deletion]: c\nreview[addition]: d\n");
  auto done = std::move(**prepared).execute(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->title, "Edited " + root_.string() + "/f.c");
  // The result repeats the reviewed text exactly, so what was approved and what is reported are
  // the same.
  EXPECT_EQ(done->output, preview);
  EXPECT_EQ(json::to_text(done->metadata), R"({"file":")" + root_.string() +
                                               R"(/f.c","additions":1,"deletions":1,"replaced":1,"swapped":false})");
  EXPECT_EQ(testing_support::read_file(root_ / "f.c"), "a\nb\x01\nd\n");
}

TEST_F(PreparedMutation, RefusalsInTheirOrder) {
  dir_.write_file("f.txt", "x\n");
  dir_.write_file("big.txt", std::string(kByteLimit + 1, 'x'));
  dir_.write_file("latin1.txt", "caf\xe9\n");
  EXPECT_EQ(refusal(write_, args({{"content", "x"}})), "Validation error: filePath is required");
  // The call also lacks its content, which shows that the existing file's size is checked before
  // the content argument.
  EXPECT_EQ(refusal(write_, args({{"filePath", "big.txt"}})),
            "Execution failed: Invalid key: Prepared file exceeds byte limit");
  // A lone 0xE9 byte is not valid UTF-8. The old text must be valid even though the new content
  // would replace all of it.
  EXPECT_EQ(refusal(write_, args({{"filePath", "latin1.txt"}, {"content", "x"}})),
            "Validation error: File mutation requires a UTF-8 preimage");
  // Neither exactOnly nor oldString is given, so the missing file is reported ahead of both.
  EXPECT_EQ(refusal(edit_, args({{"filePath", "missing.txt"}})), "Validation error: Edit requires an existing file");
  EXPECT_EQ(refusal(edit_, args({{"filePath", "f.txt"}, {"oldString", "x"}, {"newString", "y"}})),
            "Validation error: Prepared edit requires exactOnly");
  EXPECT_EQ(refusal(edit_, args({{"filePath", "f.txt"}, {"exactOnly", true}, {"newString", "y"}})),
            "Validation error: oldString is required");
  EXPECT_EQ(refusal(write_, args({{"filePath", "f.txt"}})), "Validation error: content is required");
  EXPECT_EQ(refusal(write_, args({{"filePath", "n.txt"}, {"content", std::string(kByteLimit + 1, 'a')}})),
            "Validation error: File mutation exceeds 4 MiB");
  // The limit is inclusive: kByteLimit bytes are accepted, and one byte more was refused just
  // above.
  auto exact = write_.prepare_permission(args({{"filePath", "n.txt"}, {"content", std::string(kByteLimit, 'a')}}),
                                         root_, platform::async::CancellationToken::none());
  EXPECT_TRUE(exact.has_value());
}

TEST_F(PreparedMutation, ReviewTextIsCutOnACharacterBoundary) {
  std::string content;
  // Each é takes two bytes, so a cut at a fixed byte count could fall inside a character.
  for (int i = 0; i < 3000; ++i) content += "ééééééééééééééééééééé\n";
  file_review::Document document("", content);
  const auto [text, complete] = evidence(document);
  EXPECT_FALSE(complete);
  EXPECT_LE(text.size(), kPreviewBudget);
  // A UTF-8 character has at most 4 bytes, so backing up to a boundary gives up at most 3. A
  // shorter text would mean that more was dropped than needed.
  EXPECT_GT(text.size(), kPreviewBudget - 4);
  EXPECT_TRUE(platform::text::is_valid_utf8(text));
}

TEST_F(PreparedMutation, CancelledBeforeItStarts) {
  // Prepared with a token that is not cancelled, so it is execute that has to notice the cancelled
  // token in its own context, before it creates the file.
  auto prepared = write_.prepare_permission(args({{"filePath", "n.txt"}, {"content", "x"}}), root_,
                                            platform::async::CancellationToken::none());
  platform::async::CancellationToken token;
  token.cancel();
  auto ctx = fs_tools_test::context(root_, token);
  auto out = std::move(**prepared).execute(ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Kind::Cancelled);
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));
}

}  // namespace
}  // namespace brenvik_tools_fs::prepared_mutation
