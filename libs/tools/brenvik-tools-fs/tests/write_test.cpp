/*
 * Checks WriteTool in a temporary root: new files and folders, the preview, the refusals,
 * permission bits and the sandbox route. Overwriting needs a recorded read, so tests write the
 * file through the tool first, call record_read or drop file_time_state. Cases that depend on the
 * umask or a file size limit run in a helper program, which leaves the test process's own settings
 * alone.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include "brenvik_tools_fs/write.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::write {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;

// lstat looks at a link itself and not at its target. The mask 07777 keeps the setuid bit visible,
// and a failed call gives 0, which no test expects.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. Hidden names are listed too, so a temporary
  // file left behind would show.
  std::sort(out.begin(), out.end());
  return out;
}

// The helper's exit status and output.
std::pair<int, std::string> run_helper(const std::string& mask, const std::string& limit, const fs::path& target,
                                       std::size_t bytes) {
  // The command goes through a shell. The quotes protect spaces in the target, but the path must
  // not contain a single quote.
  const std::string command = std::string(OV_WRITE_HELPER) + " " + mask + " " + limit + " '" + target.string() +
                              "' " + std::to_string(bytes);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // pclose waits for the command and returns a wait status, in which an end other than a normal
  // exit becomes -1.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Write : public ::testing::Test {
 protected:
  // The tool reports resolved paths, so targets are built from the canonical root; a link in the
  // temporary folder's own path would otherwise upset the comparisons.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  brenvik_tools_core::tool::ToolResult write(const std::string& path, const std::string& content) {
    return tool_.execute(args({{"filePath", path}, {"content", content}}), ctx_);
  }
  testing_support::TempDir dir_;
  fs::path root_;
  WriteTool tool_;
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
};

TEST_F(Write, NewFileInNewFoldersWithPreview) {
  const fs::path target = root_ / "new/deeper/notes.txt";
  std::string content;
  // Lines l1 to l9 take 4 bytes each and l10 to l12 take 5, so 51 bytes are reported. The CRs
  // reach the disk, but the preview drops them and stops at l10.
  for (int i = 1; i <= 12; ++i) content += "l" + std::to_string(i) + "\r\n";
  auto out = write(target.string(), content);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->title, "Wrote " + target.string());
  EXPECT_EQ(out->output, "Successfully wrote " + std::to_string(content.size()) + " bytes");
  EXPECT_EQ(json::to_text(out->metadata), R"({"bytes":)" + std::to_string(content.size()) + R"(,"path":")" +
                                              target.string() + R"(","preview":"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10"})");
  EXPECT_EQ(testing_support::read_file(target), content);
  // Recorded as read: a second write passes the guard.
  auto empty = write(target.string(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->output, "Successfully wrote 0 bytes");
  EXPECT_EQ(*empty->metadata.find("preview")->as_string(), "");
  // A lone notes.txt shows that neither write left a temporary file behind.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"notes.txt"});
}

TEST_F(Write, PreviewIsTheFirstTenLinesWhetherOrNotTheContentIsItsOwn) {
  std::string ten, eleven;
  for (int i = 1; i <= 10; ++i) ten += (i > 1 ? "\n" : "") + std::string("l") + std::to_string(i);
  eleven = ten + "\nl11";
  const struct {
    const char* name;
    std::string content;
    std::string preview;
  } cases[] = {
      {"two lines", "a\nb", "a\nb"},
      {"a final line feed is dropped", "a\n", "a"},
      {"a CR before a line feed is dropped", "x\r\ny", "x\ny"},
      {"a CR at the very end is kept", "x\r", "x\r"},
      {"ten lines", ten, ten},
      {"an eleventh line is left out", eleven, ten},
      {"one long line", std::string(100000, 'x'), std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / "preview.txt";
    // With the file gone, each case creates a new one and the overwrite guard plays no part.
    fs::remove(target);
    auto out = write(target.string(), c.content);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out->metadata.find("preview")->as_string(), c.preview);
    // The function called directly must agree with the metadata. Its limit counts lines and not
    // bytes: 100,000 characters on one line come back whole.
    EXPECT_EQ(preview(c.content), c.preview);
    EXPECT_EQ(testing_support::read_file(target), c.content);
  }
}

TEST_F(Write, RefusalsLeaveTheDiskAsItWas) {
  const fs::path existing = dir_.write_file("kept.txt", "old");
  EXPECT_EQ(write(existing.string(), "new").error().message(),
            "Execution failed: You must read the file " + existing.string() +
                " before overwriting it. Use the Read tool first.");
  EXPECT_EQ(testing_support::read_file(existing), "old");

  testing_support::TempDir outside;
  fs::create_symlink(outside.path(), root_ / "escape");
  const std::string outside_text =
      "' - path is outside the project root. All file operations must be within: " + ctx_.directory.string();
  // Three ways out of the root: through a link, through "..", and by a relative path, which is
  // refused and not resolved against the root. The message quotes the path as it was given.
  for (const std::string& path : {(root_ / "escape/x.txt").string(), (root_ / "../x.txt").string(), std::string("rel.txt")}) {
    SCOPED_TRACE(path);
    const auto refused = write(path, "x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Permission denied: Cannot write to '" + path + outside_text);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(tool_.execute(args({}), ctx_).error().message(), "Validation error: filePath is required");
  EXPECT_EQ(tool_.execute(args({{"filePath", existing.string()}, {"content", 1}}), ctx_).error().message(),
            "Validation error: content is required");
  // Without a guard the overwrite goes through.
  auto unguarded = ctx_;
  unguarded.file_time_state.reset();
  EXPECT_TRUE(tool_.execute(args({{"filePath", existing.string()}, {"content", "new"}}), unguarded).has_value());
}

TEST_F(Write, KeepsPermissionBitsAndFollowsALinkedTarget) {
  for (const mode_t mode : {mode_t{0755}, mode_t{0600}, mode_t{04755}}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir_.write_file("script.sh", "#!/bin/sh\n", mode);
    ::chmod(file.c_str(), mode);
    // Stands in for a use of the Read tool, without which the overwrite would be refused.
    ctx_.file_time_state->record_read(ctx_.session_id, file.string());
    ASSERT_TRUE(write(file.string(), "#!/bin/sh\necho hi\n").has_value());
    // The permission bits survive the rewrite but setuid does not: 04755 comes back as 0755.
    EXPECT_EQ(mode_of(file), mode & 0777);
    EXPECT_EQ(testing_support::read_file(file), "#!/bin/sh\necho hi\n");
  }
  // A link inside the root is written through to its target.
  const fs::path real = dir_.write_file("real.txt", "old");
  fs::create_symlink(real, root_ / "link.txt");
  // The read is recorded for the target and not for the link, because the guard is asked about the
  // resolved path.
  ctx_.file_time_state->record_read(ctx_.session_id, real.string());
  auto out = write((root_ / "link.txt").string(), "new");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->title, "Wrote " + real.string());
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(testing_support::read_file(real), "new");
}

TEST_F(Write, UmaskAppliesToNewFilesAndAFailedWriteKeepsTheOldFile) {
  const fs::path fresh = root_ / "fresh.txt";
  EXPECT_EQ(run_helper("027", "0", fresh, 5), (std::pair<int, std::string>{0, "ok"}));
  // A new file gets 0666 less the mask, and 0666 without 027 is 0640.
  EXPECT_EQ(mode_of(fresh), 0640u);

  const fs::path kept = dir_.write_file("kept.txt", "old content", 0644);
  // With a limit of 4096 the 100,000 bytes cannot all be written. The old content must survive
  // that failure, and the folder listing must show no partial file beside it.
  const auto [status, text] = run_helper("022", "4096", kept, 100'000);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "IO error: File too large (os error 27)");
  EXPECT_EQ(testing_support::read_file(kept), "old content");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"fresh.txt", "kept.txt"}));
}

TEST_F(Write, SandboxRouteWritesThroughTheRuntime) {
  auto sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/work");
  sandbox->add_file("/work/old.txt", "old");
  ctx_.sandbox = sandbox;
  // dir_ is mapped to /work, so this host path becomes /work/sub/new.txt, and the metadata carries
  // both names.
  const std::string host = (dir_ / "sub/new.txt").string();
  auto out = write(host, "a\nb");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(json::to_text(out->metadata), R"({"bytes":3,"path":")" + host +
                                              R"(","sandbox_path":"/work/sub/new.txt","sandboxed":true,"preview":"a\nb"})");
  EXPECT_EQ(sandbox->file("/work/sub/new.txt"), "a\nb");
  // The overwrite guard holds in the sandbox too: old.txt was not read first, so the write fails
  // and its content stays.
  EXPECT_EQ(write((dir_ / "old.txt").string(), "x").error().kind(), Kind::ExecutionFailed);
  EXPECT_EQ(sandbox->file("/work/old.txt"), "old");
}

}  // namespace
}  // namespace brenvik_tools_fs::write
