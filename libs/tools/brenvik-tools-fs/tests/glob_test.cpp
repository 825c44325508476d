/*
 * Exercises the glob tool against a temporary folder tree whose modification times are set by
 * hand, because results are expected newest first. The fixture builds the tree anew for each test,
 * and its run helper executes the tool and turns the listed paths back into relative ones. The
 * tests cover pattern rules, search path, listing and count modes, errors and cancellation. Two
 * further tests cover the sandbox route, where the pattern becomes a find command and the paths
 * that come back are mapped to host paths.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include "brenvik_tools_fs/glob.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::glob {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;

// Sets access and modification time alike, without following a link. A failed assertion leaves
// only this helper, so the calling test is marked as failed but continues.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Glob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every entry gets its own time, newest last in this list.
    const char* files[] = {"a.js", "src/b.js", "src/deep/c.js", "src/x1.ts", "lib/src/x2.ts", ".hidden/d.js", "e.jsx"};
    for (const char* f : files) dir_.write_file(f, "");
    // A link to a folder with a match inside: never followed.
    outside_.write_file("f.js", "");
    fs::create_symlink(outside_.path(), dir_ / "src/link");
    std::int64_t t = 1'600'000'000;
    // Times rise by ten seconds in list order, so "e.jsx" is the newest file and "a.js" the
    // oldest.
    for (const char* f : files) set_mtime(dir_ / f, t += 10);
    // Folders older than every file, the deeper "src" older still.
    set_mtime(dir_ / "lib/src", 1'500'000'010);
    for (const char* d : {"src/deep", "src", "lib", ".hidden"}) set_mtime(dir_ / d, 1'500'000'000);
  }
  // Uses the fixture's context unless another is passed. On an error it records a failure and
  // returns an empty list, so a test that expects no matches still fails.
  std::vector<std::string> run(json::Value a, const brenvik_tools_core::ToolContext* ctx = nullptr) {
    auto out = tool_.execute(std::move(a), ctx ? *ctx : ctx_);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return {};
    std::vector<std::string> relative;
    std::size_t start = 0;
    const std::string& text = out->output;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last path has no line feed after it, so the end of the text closes it. Empty output
      // never enters the loop and gives an empty list.
      if (end == std::string::npos) end = text.size();
      relative.push_back(fs::path(text.substr(start, end - start)).lexically_relative(dir_.path()).string());
      start = end + 1;
    }
    return relative;
  }
  testing_support::TempDir dir_;
  testing_support::TempDir outside_;
  GlobTool tool_;
  // Must stay below dir_, because members are initialised in declaration order and this one reads
  // its path.
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
};

TEST_F(Glob, MatchesUnderGitignoreRulesNewestFirst) {
  using V = std::vector<std::string>;
  const struct {
    std::string_view pattern;
    V found;
  } cases[] = {
      {"*.js", {".hidden/d.js", "src/deep/c.js", "src/b.js", "a.js"}},
      {"src/*.js", {"src/b.js"}},
      {"src/**/x*", {"src/x1.ts"}},
      {"**/x*.ts", {"lib/src/x2.ts", "src/x1.ts"}},
      {"*", {"e.jsx", "a.js", ".hidden", "lib", "src"}},
      {"src/", {"lib/src", "src"}},
      {"nothing*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto found = run(args({{"pattern", c.pattern}}));
    EXPECT_EQ(found, c.found);
  }
  auto out = tool_.execute(args({{"pattern", "nothing*"}}), ctx_);
  EXPECT_EQ(out->title, "Glob: nothing* (0 files)");
  EXPECT_EQ(out->output, "");
  EXPECT_EQ(json::to_text(out->metadata), R"({"count":0})");
}

// A relative search path is taken from the context's folder, and an absolute one works too.
TEST_F(Glob, SearchPathFilesOnlyAndCountMode) {
  EXPECT_EQ(run(args({{"pattern", "*.js"}, {"path", "src"}})), (std::vector<std::string>{"src/deep/c.js", "src/b.js"}));
  EXPECT_EQ(run(args({{"pattern", "*.js"}, {"path", (dir_ / "src/deep").string()}})),
            std::vector<std::string>{"src/deep/c.js"});
  EXPECT_EQ(run(args({{"pattern", "src"}, {"files_only", true}})), std::vector<std::string>{});
  // The string "true" is not a boolean and has no effect, so the folders are still listed.
  EXPECT_EQ(run(args({{"pattern", "src"}, {"files_only", "true"}})), (std::vector<std::string>{"lib/src", "src"}));
  // A file as the search path is no error.
  EXPECT_EQ(run(args({{"pattern", "*"}, {"path", "a.js"}})), std::vector<std::string>{});

  auto count = tool_.execute(args({{"pattern", "*.js"}, {"mode", "count"}}), ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->title, "Glob: *.js");
  EXPECT_EQ(count->output, "[glob] count 4 matches for *.js");
  EXPECT_EQ(json::to_text(count->metadata), R"({"count":4,"mode":"count"})");
  // The mode name is case-sensitive: "COUNT" is not recognised and gives the normal listing.
  auto listed = tool_.execute(args({{"pattern", "*.js"}, {"mode", "COUNT"}}), ctx_);
  EXPECT_EQ(listed->title, "Glob: *.js (4 files)");
}

TEST_F(Glob, Errors) {
  EXPECT_EQ(tool_.execute(args({{"path", "src"}}), ctx_).error().message(), "Validation error: pattern is required");
  EXPECT_EQ(tool_.execute(args({{"pattern", "*"}, {"path", "none"}}), ctx_).error().message(),
            "Validation error: Path does not exist: " + (dir_ / "none").string());
  EXPECT_EQ(tool_.execute(args({{"pattern", "src/[ab"}}), ctx_).error().message(),
            "Execution failed: Invalid glob pattern 'src/[ab': unclosed character class");
  platform::async::CancellationToken stopped;
  // Cancelled before the call, so the tool has to notice the token by itself and report that kind
  // of error.
  stopped.cancel();
  const auto ctx = fs_tools_test::context(dir_.path(), stopped);
  EXPECT_EQ(tool_.execute(args({{"pattern", "*.js"}}), ctx).error().kind(), Kind::Cancelled);
}

// The fixed leading folders move into the search root and the last part becomes the name test. A
// "**" allows any depth, otherwise the depth is held to 1. A single quote in the pattern closes
// the quoted string, adds an escaped quote and opens it again.
TEST(FindCommand, FoldersNamePartsAndQuoting) {
  const struct {
    std::string_view pattern, command;
  } cases[] = {
      {"**/*.js", "find '/w' -type f -name '*.js'"},
      {"src/**/*.ts", "find '/w/src' -type f -name '*.ts'"},
      {"src//**/*.ts", "find '/w/src' -type f -name '*.ts'"},
      {"lib/*.js", "find '/w/lib' -maxdepth 1 -type f -name '*.js'"},
      {"*.js", "find '/w' -maxdepth 1 -type f -name '*.js'"},
      {"/name", "find '/w' -maxdepth 1 -type f -name 'name'"},
      {"it's*.txt", "find '/w' -maxdepth 1 -type f -name 'it'\\''s*.txt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(build_find_command(c.pattern, "/w"), c.command);
  }
}

TEST_F(Glob, SandboxRouteMapsFindOutputBack) {
  auto sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/work");
  sandbox->set_script([](const auto&) {
    brenvik_sandbox::SandboxOutput out;
    // The carriage return and the blank line are there on purpose: neither may reach the result,
    // and the count must stay at 2.
    out.stdout_text = "/work/src/b.js\r\n\n/work/a.js\n";
    out.success = true;
    return tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(out);
  });
  auto ctx = ctx_;
  ctx.sandbox = sandbox;
  auto out = tool_.execute(args({{"pattern", "**/*.js"}}), ctx);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, (dir_ / "src/b.js").string() + "\n" + (dir_ / "a.js").string());
  EXPECT_EQ(json::to_text(out->metadata), R"({"count":2,"sandboxed":true})");
  ASSERT_EQ(sandbox->commands().size(), 1u);
  EXPECT_EQ(sandbox->commands()[0].command, "find '/work' -type f -name '*.js'");
  EXPECT_EQ(sandbox->commands()[0].workdir, fs::path("/work"));
}

}  // namespace
}  // namespace brenvik_tools_fs::glob
