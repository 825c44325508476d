/*
 * Tests the literal-text search behind the grep tool, mostly by calling execute directly on files
 * written to a fresh temporary folder. The run helper unwraps a successful result, and rows strips
 * the folder prefix so that expectations can use relative paths. The tests fix the order of
 * argument checks, the three output modes with their metadata, paging, context lines, and the
 * handling of NUL bytes and very long lines. The last one goes through GrepTool to show that a
 * literal call gives the same kind of answer.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>

#include "brenvik_tools_fs/grep.hpp"
#include "brenvik_tools_fs/grep_query.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::grep_query {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;

class GrepQuery : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());

  brenvik_tools_core::ToolOutput run(json::Value a) {
    // A failure is recorded here and an empty output returned, so the caller's own checks can
    // still run.
    auto out = execute(a, ctx_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : brenvik_tools_core::ToolOutput{};
  }
  // The text with the folder prefix taken off every row.
  std::string rows(const brenvik_tools_core::ToolOutput& out) const {
    std::string text = out.output;
    const std::string prefix = dir_.path().string() + "/";
    // Searches from the start after every removal. Each pass shortens the text, so the loop ends
    // once no prefix is left.
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
  }
};

// Most cases hold two faults at once, and the expected message shows which is checked first:
// pattern, mode, path, include, then head_limit. A missing path together with the bad include
// "[x", for example, reports the path. A pattern that is not a string counts as absent.
TEST_F(GrepQuery, ErrorsInTheirOrder) {
  const struct {
    json::Value arguments;
    Kind kind;
    std::string message;
  } cases[] = {
      {args({{"mode", "bad"}}), Kind::Validation, "Validation error: pattern is required"},
      {args({{"pattern", 1}}), Kind::Validation, "Validation error: pattern is required"},
      {args({{"pattern", "x"}, {"mode", "bad"}, {"path", "missing"}}), Kind::Validation,
       "Validation error: Unknown grep output mode"},
      {args({{"pattern", "x"}, {"path", "missing"}, {"include", "[x"}}), Kind::FileNotFound,
       "File not found: " + (dir_ / "missing").string()},
      {args({{"pattern", "x"}, {"include", "[x"}, {"head_limit", 0}}), Kind::Validation,
       "Validation error: Invalid include pattern"},
      {args({{"pattern", "x"}, {"head_limit", 0}}), Kind::Validation, "Validation error: head_limit must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.arguments));
    auto out = execute(c.arguments, ctx_);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST_F(GrepQuery, LiteralPatternCaseAndModes) {
  dir_.write_file("a.txt", "a.b\naxb\nA.B\n(x)\n");
  dir_.write_file("b/c.txt", "a.b again\n");
  // Contains a match but appears in none of the expected results, which shows that hidden files
  // are left out.
  dir_.write_file(".hidden", "a.b\n");
  // The dot is plain text, so "a.b" never finds "axb". The metadata totals describe the whole
  // search, not the page shown: with head_limit 1 one file is listed, yet count stays 2 and
  // truncated is true. In files_with_matches mode count is the number of files, so it can be lower
  // than matching_lines, as with 2 against 3.
  const struct {
    json::Value arguments;
    std::string text;
    std::string metadata;
  } cases[] = {
      {args({{"pattern", "a.b"}}), "a.txt:1:a.b\nb/c.txt:1:a.b again",
       R"({"matching_lines":2,"matching_files":2,"count":2,"mode":"matches","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"case_insensitive", true}}), "a.txt:1:a.b\na.txt:3:A.B\nb/c.txt:1:a.b again",
       R"({"matching_lines":3,"matching_files":2,"count":3,"mode":"matches","offset":0,"truncated":false})"},
      {args({{"pattern", "(x)"}}), "a.txt:4:(x)",
       R"({"matching_lines":1,"matching_files":1,"count":1,"mode":"matches","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"mode", "count"}, {"context_lines", 3}}),
       "[grep] count 2 matching lines in 2 files for a.b",
       R"({"matching_lines":2,"matching_files":2,"count":2,"mode":"count","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"mode", "files_with_matches"}, {"case_insensitive", true}}), "a.txt\nb/c.txt",
       R"({"matching_lines":3,"matching_files":2,"count":2,"mode":"files_with_matches","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"mode", "files_with_matches"}, {"head_limit", 1}}), "a.txt",
       R"({"matching_lines":2,"matching_files":2,"count":2,"mode":"files_with_matches","offset":0,"truncated":true})"},
      {args({{"pattern", "a.b"}, {"include", "b/*"}}), "b/c.txt:1:a.b again",
       R"({"matching_lines":1,"matching_files":1,"count":1,"mode":"matches","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"include", "c.{txt,md}"}}), "b/c.txt:1:a.b again",
       R"({"matching_lines":1,"matching_files":1,"count":1,"mode":"matches","offset":0,"truncated":false})"},
      {args({{"pattern", "a.b"}, {"path", "b"}}), "b/c.txt:1:a.b again",
       R"({"matching_lines":1,"matching_files":1,"count":1,"mode":"matches","offset":0,"truncated":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.arguments));
    const auto out = run(c.arguments);
    EXPECT_EQ(rows(out), c.text);
    EXPECT_EQ(json::to_text(out.metadata), c.metadata);
    EXPECT_EQ(out.title, "Grep: " + *c.arguments.find("pattern")->if_string());
  }
}

// An offset of 5 with a limit of 3 shows hits 6 to 8 and is truncated, while a limit of 5 reaches
// hit 10 exactly and is not. A negative, fractional or string limit is ignored and all ten rows
// come back, unlike 0, which is an error. The largest offset plus 9 would wrap round to 8 in 64
// bits, so that case guards the end calculation.
TEST_F(GrepQuery, OffsetHeadLimitAndTheirFallbacks) {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "hit " + std::to_string(i) + "\n";
  dir_.write_file("a.txt", text);
  const struct {
    json::Value arguments;
    std::string first, last;
    std::size_t rows;
    bool truncated;
  } cases[] = {
      {args({{"pattern", "hit"}, {"offset", 5}, {"head_limit", 3}}), "a.txt:6:hit 6", "a.txt:8:hit 8", 3, true},
      {args({{"pattern", "hit"}, {"offset", 5}, {"head_limit", 5}}), "a.txt:6:hit 6", "a.txt:10:hit 10", 5, false},
      {args({{"pattern", "hit"}, {"head_limit", 50000}}), "a.txt:1:hit 1", "a.txt:10:hit 10", 10, false},
      {args({{"pattern", "hit"}, {"head_limit", -1}}), "a.txt:1:hit 1", "a.txt:10:hit 10", 10, false},
      {args({{"pattern", "hit"}, {"head_limit", 1.5}}), "a.txt:1:hit 1", "a.txt:10:hit 10", 10, false},
      {args({{"pattern", "hit"}, {"head_limit", "2"}}), "a.txt:1:hit 1", "a.txt:10:hit 10", 10, false},
      {args({{"pattern", "hit"}, {"offset", 18446744073709551615u}, {"head_limit", 9}}), "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.arguments));
    const auto out = run(c.arguments);
    const std::string r = rows(out);
    // Rows are separated by line feeds with none at the end, hence the extra one. Empty text needs
    // its own branch, or it would count as one row.
    const auto count = r.empty() ? 0 : std::count(r.begin(), r.end(), '\n') + 1;
    EXPECT_EQ(static_cast<std::size_t>(count), c.rows);
    EXPECT_TRUE(r.starts_with(c.first));
    EXPECT_TRUE(r.ends_with(c.last));
    EXPECT_EQ(out.metadata.find("truncated")->as_bool().value(), c.truncated);
  }
}

// Matches use ":" and context lines use "-" as separators. With one line of context, "l4" is
// printed twice, once after "m3" and once before "m5", because the lines kept for leading context
// are not cleared when a match is printed. The first match in b.txt gets nothing from the end of
// a.txt.
TEST_F(GrepQuery, ContextQueueIsNotEmptiedAndStaysInItsFile) {
  dir_.write_file("a.txt", "l1\nl2\nm3\nl4\nm5\nl6\nl7\n");
  dir_.write_file("b.txt", "m1\nl2\n");
  const auto out = run(args({{"pattern", "m"}, {"context_lines", 1}}));
  EXPECT_EQ(rows(out), "a.txt-2-l2\na.txt:3:m3\na.txt-4-l4\na.txt-4-l4\na.txt:5:m5\na.txt-6-l6\nb.txt:1:m1\nb.txt-2-l2");
  // A context wider than the file stops at its first and last line. "m3" is ordinary context here,
  // since the pattern is "m5".
  const auto wide = run(args({{"pattern", "m5"}, {"context_lines", 99}}));
  EXPECT_EQ(rows(wide), "a.txt-1-l1\na.txt-2-l2\na.txt-3-m3\na.txt-4-l4\na.txt:5:m5\na.txt-6-l6\na.txt-7-l7");
}

TEST_F(GrepQuery, NulLineEndsTheFileAndLongLinesAreSkipped) {
  // The length is given because the literal contains a NUL, which would otherwise end the string
  // after "hit". Neither that line nor "hit 4" behind it is reported, while the two hits before it
  // are kept.
  dir_.write_file("bin.dat", std::string("hit 1\nhit 2\nhit\0 3\nhit 4\n", 25));
  // The first line is over two million characters long and is skipped although it contains the
  // pattern. It still counts as a line, so the next hit is numbered 2.
  dir_.write_file("long.txt", std::string(2u << 20, 'h') + "hit\nhit ok\n");
  const auto out = run(args({{"pattern", "hit"}}));
  EXPECT_EQ(rows(out), "bin.dat:1:hit 1\nbin.dat:2:hit 2\nlong.txt:2:hit ok");
}

TEST_F(GrepQuery, CancelledDuringTheWalk) {
  platform::async::CancellationToken token;
  // The token is already cancelled when the search starts, and the file would match, so only the
  // cancellation can explain the missing result.
  token.cancel();
  dir_.write_file("a.txt", "hit\n");
  auto out = execute(args({{"pattern", "hit"}}), fs_tools_test::context(dir_.path(), token));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Cancelled");
}

TEST_F(GrepQuery, GrepToolHandsLiteralCallsOver) {
  dir_.write_file("a.txt", "a.b\naxb\n");
  grep::GrepTool tool;
  // The count tells the two searches apart: as a regular expression "a.b" would also match "axb"
  // and give 2 lines instead of 1.
  auto out = tool.execute(args({{"pattern", "a.b"}, {"literal", true}, {"mode", "count"}}), ctx_);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "[grep] count 1 matching lines in 1 files for a.b");
}

}  // namespace
}  // namespace brenvik_tools_fs::grep_query
