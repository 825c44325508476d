/*
 * Checks ReadTool on files in a temporary folder: the numbered window of lines, the cuts and
 * limits, and the refusals for odd, sensitive or missing paths. The fixture's read helper sends a
 * path and optional extras through execute with one context, whose FileTimeState lets a test ask
 * whether the read was recorded. Two tests put a FakeSandboxRuntime into a copy of that context to
 * take the sandbox route.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include "brenvik_tools_fs/read.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::read {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolError;
using fs_tools_test::args;
using Kind = ToolError::Kind;

// A sparse file of `size` bytes with `text` at the start.
fs::path sparse(const fs::path& path, std::uint64_t size, std::string_view text = "x") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Growing the file this way leaves a hole that reads as zeros, so ten mebibytes cost almost no
  // disk space.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

class Read : public ::testing::Test {
 protected:
  brenvik_tools_core::tool::ToolResult read(const fs::path& path,
                                            std::initializer_list<std::pair<std::string, json::Value>> extra = {}) {
    auto a = args({{"filePath", path.string()}});
    for (const auto& [k, v] : extra) a.object().insert_or_assign(k, v);
    return tool_.execute(a, ctx_);
  }
  testing_support::TempDir dir_;
  ReadTool tool_;
  // Declared after dir_ because members are built in declaration order and this one takes its
  // path.
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
};

TEST_F(Read, NumbersTheWindowAndRecordsTheRead) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\r\n";
  const fs::path file = dir_.write_file("a.txt", text);
  auto out = read(file, {{"offset", 9}, {"limit", 2}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->title, "Read " + file.string());
  EXPECT_EQ(out->output, "   10|\tline 10\n   11|\tline 11");
  EXPECT_EQ(json::to_text(out->metadata),
            R"({"lines":2,"offset":9,"path":")" + file.string() + R"(","sandboxed":false})");
  EXPECT_TRUE(ctx_.file_time_state->assert_not_modified("session-1", file.string()).has_value());

  // An offset or limit that is not a non-negative integer is ignored rather than refused: 5.0 and
  // -3 act as offset 0, and "3" leaves the default limit. An offset equal to the line count is a
  // successful empty read.
  const struct {
    std::string_view name;
    json::Value offset, limit;
    std::string_view first_line;
    std::uint64_t lines;
  } cases[] = {
      {"fraction falls back", 5.0, json::Value(), "    1|\tline 1", 12},
      {"negative falls back", -3, "3", "    1|\tline 1", 12},
      {"past the end", 12, json::Value(), "", 0},
      {"limit zero", 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = read(file, {{"offset", c.offset}, {"limit", c.limit}});
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->output.substr(0, window->output.find('\n')), c.first_line);
    // This counts the lines returned, not those in the file: 12 for the full window, 0 past the
    // end.
    EXPECT_EQ(*window->metadata.find("lines")->as_u64(), c.lines);
  }
}

TEST_F(Read, LongLinesLargeNumbersAndEmptyFiles) {
  std::string text(99'999, '\n');
  text += "last";
  auto far = read(dir_.write_file("many.txt", text), {{"offset", 99'999}});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->output, "100000|\tlast");

  // The limit is 2000 bytes per line. Exactly 2000 stays whole, 2001 is cut and marked, and where
  // the cut would split a two-byte character it moves back to 1999.
  const std::string two_k(2000, 'a');
  const std::string cut = std::string(1999, 'b') + "é";  // 2001 bytes; the cut falls inside "é"
  auto lines = read(dir_.write_file("long.txt", two_k + "\n" + two_k + "c\n" + cut + "\n"));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->output, "    1|\t" + two_k + "\n    2|\t" + two_k + "... [truncated]\n    3|\t" +
                               std::string(1999, 'b') + "... [truncated]");

  auto empty = read(dir_.write_file("empty.txt", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->output, "");
  EXPECT_EQ(*empty->metadata.find("lines")->as_u64(), 0u);

  // A lone 0xE9 is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD; the read still
  // succeeds.
  auto invalid = read(dir_.write_file("latin1.txt", "caf\xe9\n"));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->output, "    1|\tcaf\xEF\xBF\xBD");
}

TEST_F(Read, BinaryProbeAndSizeLimit) {
  // The probe for a NUL covers the first 8192 bytes. Index 8191 is the last one inside it and
  // index 8192 the first beyond, so the second file is shown as text.
  std::string at_8191(8192, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(8193, 'a');
  at_8192[8192] = '\0';
  const fs::path binary = dir_.write_file("bin", at_8191);
  auto detected = read(binary);
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(detected->output,
            "[Binary file: 8192 bytes]\n\nThis file appears to be binary and cannot be displayed as text.");
  EXPECT_EQ(json::to_text(detected->metadata),
            R"({"binary":true,"size":8192,"path":")" + binary.string() + R"(","sandboxed":false})");
  // Not recorded: a later change is refused by the guard.
  EXPECT_FALSE(ctx_.file_time_state->assert_not_modified("session-1", binary.string()).has_value());
  EXPECT_EQ(read(dir_.write_file("late-nul", at_8192))->output.substr(0, 7), "    1|\t");

  // The limit is inclusive: 10485760 bytes are accepted and one more is refused.
  EXPECT_TRUE(read(sparse(dir_ / "exact", kMaxFileBytes)).has_value());
  EXPECT_EQ(read(sparse(dir_ / "over", kMaxFileBytes + 1)).error().message(),
            "Validation error: File too large (10485761 bytes). Maximum allowed size is 10485760 bytes.");
}

TEST_F(Read, RefusesWhatIsNotARegularFileAtOnce) {
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a plain
  // open and read would hang the test. A folder fails differently, as an Io error with EISDIR.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read(dir_ / "fifo").error().message(), "Validation error: Not a regular file: " + (dir_ / "fifo").string());
  EXPECT_EQ(read("/dev/zero").error().message(), "Validation error: Not a regular file: /dev/zero");
  const auto folder = read(dir_.make_dir("folder"));
  EXPECT_EQ(folder.error().kind(), Kind::Io);
  EXPECT_EQ(folder.error().os_error(), EISDIR);
}

TEST(Sensitive, NamesAndSubstrings) {
  // Matching is case-sensitive and looks beyond the file name: the folder sub.env counts, while
  // .Env and ENV do not. A credentials file is sensitive under .aws, but /p/credentials.txt is
  // not.
  const struct {
    std::string_view path;
    bool sensitive;
  } cases[] = {
      {"/p/.env", true},          {"/p/.env.local", true},  {"/p/.envrc", true},
      {"/p/sub.env/x.txt", true}, {"/home/u/.ssh/id_rsa.pub", true}, {"/p/app.env.example", true},
      {"/p/x/secrets.json.bak", true}, {"/p/.aws/credentials", true}, {"/p/ENV", false},
      {"/p/.Env", false},         {"/p/credentials.txt", false}, {"/p/notes.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_sensitive_file(std::string(c.path)), c.sensitive);
  }
}

TEST_F(Read, SensitiveGateComesFirstAndFollowsLinks) {
  const fs::path env = dir_.write_file(".env", "KEY=1\n");
  fs::create_symlink(env, dir_ / "notes.txt");
  const std::string refusal = ". This file may contain secrets or credentials.";
  EXPECT_EQ(read(env).error().message(), "Permission denied: Cannot read sensitive file: " + env.string() + refusal);
  EXPECT_EQ(read(dir_ / "notes.txt").error().kind(), Kind::PermissionDenied);
  // This file does not exist, yet the answer is the permission refusal, so the name is checked
  // before a missing file is reported.
  EXPECT_EQ(read(dir_ / "missing/.env.test").error().kind(), Kind::PermissionDenied);
  // Approved on the host: read.
  auto approved = tool_.execute_after_permission(args({{"filePath", env.string()}}), ctx_);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->output, "    1|\tKEY=1");
  // Approved in a sandbox: still refused.
  auto sandboxed = ctx_;
  sandboxed.sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/work");
  EXPECT_EQ(tool_.execute_after_permission(args({{"filePath", env.string()}}), sandboxed).error().kind(),
            Kind::PermissionDenied);
}

TEST_F(Read, MissingFilesSuggestASimilarName) {
  dir_.write_file("x/config.json", "{}");
  dir_.write_file("x/README.md", "");
  dir_.write_file("y/ab1", "");
  // A suggestion comes from the folder of the missing path: config.jsn is one letter short of
  // config.json. With no near name, or no such folder, the message ends without that part.
  const struct {
    std::string_view name;
    fs::path missing;
    std::string suggestion;
  } cases[] = {
      {"one letter short", dir_ / "x/config.jsn", (dir_ / "x/config.json").string()},
      {"ASCII case folded", dir_ / "x/README.MD", (dir_ / "x/README.md").string()},
      {"nothing close", dir_ / "x/zzzzzzzz", ""},
      {"missing folder", dir_ / "nowhere/config.jsn", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = read(c.missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::FileNotFound);
    std::string expected = "File not found: File not found: " + c.missing.string();
    if (!c.suggestion.empty()) expected += "\n\nDid you mean: " + c.suggestion;
    EXPECT_EQ(failed.error().message(), expected);
  }
}

TEST_F(Read, SandboxRouteReadsThroughTheRuntime) {
  auto sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/work");
  // The file is added under its sandbox path while the call names it by its host path, so success
  // depends on dir_ being mapped to /work.
  sandbox->add_file("/work/in.txt", "inside\n");
  auto ctx = ctx_;
  ctx.sandbox = sandbox;
  auto out = tool_.execute(args({{"filePath", (dir_ / "in.txt").string()}}), ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output, "    1|\tinside");
  EXPECT_EQ(*out->metadata.find("sandboxed")->as_bool(), true);
  EXPECT_EQ(tool_.execute(args({{"filePath", (dir_ / "none.txt").string()}}), ctx).error().kind(),
            Kind::FileNotFound);
  EXPECT_EQ(tool_.execute(args({{"filePath", 3}}), ctx).error().message(), "Validation error: filePath is required");
}

}  // namespace
}  // namespace brenvik_tools_fs::read
