/*
 * Lists temporary folders with the list tool and compares the whole tree text, the title and the
 * metadata. The fixture ties the tool's context to a fresh folder, so a call without a path lists
 * that folder. The tests fix the order of entries, which names are left out by default, by an
 * ignore file or by the caller's globs, the limit of 100 files, and what empty folders and bad
 * globs give.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>

#include "brenvik_tools_fs/list.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::list {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;

class List : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
  ListTool tool_;
  std::string base() const { return dir_.path().string(); }

  // A failed call is recorded and replaced by an empty output, so the test goes on to its
  // comparisons instead of reading a missing value.
  brenvik_tools_core::ToolOutput run(json::Value a) {
    auto out = tool_.execute(std::move(a), ctx_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : brenvik_tools_core::ToolOutput{};
  }
};

TEST_F(List, SchemaAndDescription) {
  EXPECT_EQ(json::to_text(tool_.parameters_schema()),
            R"x({"type":"object","properties":{"path":{"type":"string","description":"The absolute path to the directory to list (must be absolute, not relative)"},"ignore":{"type":"array","items":{"type":"string"},"description":"List of glob patterns to ignore"}}})x");
  EXPECT_TRUE(tool_.description().starts_with("Lists files and directories in a given path with tree structure.\n\n"));
}

TEST_F(List, TreeWithFoldersFirstAndNamesByBytes) {
  for (const char* name : {"src/main.c", "README", "src/deep/z.h", "src/B.c", "a/x", ".env.example", "Zed"}) {
    dir_.write_file(name, "");
  }
  // Within each folder the subfolders come first, then the files, both in byte order. So B.c
  // stands before main.c, and .env.example before README and Zed. The 7 counts files only, not the
  // three folders, and the hidden file is listed.
  const auto out = run(args({}));
  EXPECT_EQ(out.title, base() + " (7 files)");
  EXPECT_EQ(out.output, base() + "/\n"
                                 "  a/\n"
                                 "    x\n"
                                 "  src/\n"
                                 "    deep/\n"
                                 "      z.h\n"
                                 "    B.c\n"
                                 "    main.c\n"
                                 "  .env.example\n"
                                 "  README\n"
                                 "  Zed\n");
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":7,"truncated":false,"path":")" + base() + R"("})");
}

TEST_F(List, DefaultNamesIgnoreFilesAndIgnoreGlobs) {
  // node_modules is left out at any depth, and build and src/obj go without being asked for. A
  // name that only starts the same way, such as build.gradle, stays, and so does bin as a plain
  // file.
  for (const char* name : {"node_modules/m.js", "lib/node_modules/n.js", "build/out", "build.gradle", "binary.c",
                           "environment.yml", "target.txt", "src/obj/tool", "src/bin", "keep.c", "drop.tmp",
                           "gen/a.c", "only_ignored/x.log", "docs/a.md"}) {
    dir_.write_file(name, "");
  }
  dir_.write_file(".ignore", "*.log\n");
  const auto out = run(args({{"ignore", json::Array{json::Value("*.tmp"), json::Value(5), json::Value(nullptr),
                                                    json::Value("gen/"), json::Value("docs/**")}}}));
  EXPECT_EQ(out.output, base() + "/\n"
                                 "  src/\n"
                                 "    bin\n"
                                 "  .ignore\n"
                                 "  binary.c\n"
                                 "  build.gradle\n"
                                 "  environment.yml\n"
                                 "  keep.c\n"
                                 "  target.txt\n");
}

TEST_F(List, HundredFilesCountAsTruncated) {
  // Exactly 100 files already count as truncated although all of them fit. Removing one brings the
  // plain title with 99 back.
  for (int i = 0; i < 100; ++i) dir_.write_file("f" + std::to_string(1000 + i), "");
  auto out = run(args({}));
  EXPECT_EQ(out.title, base() + " (showing 100 files, truncated)");
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":100,"truncated":true,"path":")" + base() + R"("})");
  fs::remove(dir_ / "f1000");
  out = run(args({}));
  EXPECT_EQ(out.title, base() + " (99 files)");
}

TEST_F(List, EmptyAndMissingFolders) {
  // A missing folder is answered like an empty one: a successful call with the root line alone and
  // a count of 0.
  for (const std::string& path : {base(), base() + "/missing"}) {
    SCOPED_TRACE(path);
    const auto out = run(args({{"path", path}}));
    EXPECT_EQ(out.title, path + " (0 files)");
    EXPECT_EQ(out.output, path + "/\n");
    EXPECT_EQ(json::to_text(out.metadata), R"({"count":0,"truncated":false,"path":")" + path + R"("})");
  }
}

TEST_F(List, BadIgnoreGlobFailsTheCall) {
  // An invalid glob fails the whole call and is named in the message, unlike entries that are not
  // strings, which are skipped.
  auto out = tool_.execute(args({{"ignore", json::Array{json::Value("[a")}}}), ctx_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Execution failed: Invalid glob pattern '[a': unclosed character class");
}

}  // namespace
}  // namespace brenvik_tools_fs::list
