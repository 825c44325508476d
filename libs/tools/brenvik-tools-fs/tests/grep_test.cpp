/*
 * Runs the grep tool against temporary folders and compares its rows, title and metadata exactly,
 * then tests its glob, quoting, sorting and sandbox parts on their own. Most tests write files,
 * call the tool through the fixture and split the output into rows shaped path:line:text. Rows
 * come newest file first, so tests that set no times sort the rows before comparing. One test
 * builds its expected rows with a plain line-by-line RE2 search and holds the tool to the same
 * result. The sandbox test takes its rows from a scripted runtime instead of from files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include "brenvik_tools_fs/grep.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::grep {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;

// Sets access and modification time to a fixed second, so that row order does not depend on how
// quickly the files were written. ASSERT_EQ needs a void function and on failure leaves only this
// helper, so the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Line k holds the word followed by k, so numbered(3, "hit") gives hit1, hit2 and hit3, and a
// row's line number can be checked against its text.
std::string numbered(int n, std::string_view word) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(word) + std::to_string(i) + "\n";
  return out;
}

// Members are built in the order they are declared: ctx_ takes its path from dir_, so dir_ has to
// stay above it.
class Grep : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
  GrepTool tool_;

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // call the test goes on with an empty output, and its own comparisons then fail too.
  brenvik_tools_core::ToolOutput run(json::Value a) {
    auto out = tool_.execute(std::move(a), ctx_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : brenvik_tools_core::ToolOutput{};
  }
  std::string base() const { return dir_.path().string(); }
};

TEST_F(Grep, IdentityAndSchema) {
  EXPECT_EQ(tool_.id(), "grep");
  // The schema is compared as text, so a change in key order or in the wording of a description
  // fails here as well.
  EXPECT_EQ(json::to_text(tool_.parameters_schema()),
            R"x({"type":"object","required":["pattern"],"properties":{"pattern":{"type":"string","description":"The regex pattern to search for"},"path":{"type":"string","description":"The directory to search in (defaults to current directory)"},"include":{"type":"string","description":"File pattern to include in the search (e.g. \"*.js\")"}}})x");
  EXPECT_NE(tool_.description().find("\"function\\s+\\w+\""), std::string::npos);
}

TEST_F(Grep, ErrorsInOrder) {
  // Two cases hold two faults each to fix the order of the checks: the pattern is judged before
  // the path. A pattern that is the number 5 is reported as missing, not as a wrong type.
  const struct {
    json::Value arguments;
    Kind kind;
    std::string text;
  } cases[] = {
      {args({}), Kind::Validation, "pattern is required"},
      {args({{"pattern", 5}, {"path", "/nope"}}), Kind::Validation, "pattern is required"},
      {args({{"pattern", "a("}}), Kind::Validation, "Invalid regex pattern: missing ): a("},
      {args({{"pattern", "a("}, {"path", "missing"}}), Kind::Validation, "Invalid regex pattern: missing ): a("},
      {args({{"pattern", "a"}, {"path", "missing"}}), Kind::Validation, "Path does not exist: " + base() + "/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.arguments));
    auto out = tool_.execute(c.arguments, ctx_);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), "Validation error: " + c.text);
  }
}

TEST_F(Grep, RowsNewestFileFirstWithIgnoredAndHiddenFilesLeftOut) {
  dir_.write_file("old.txt", "needle one\nnothing\nneedle two\n");
  dir_.write_file("new.txt", "a needle\r\n");
  dir_.write_file(".hidden.txt", "needle\n");
  dir_.write_file("skip.log", "needle\n");
  dir_.write_file(".ignore", "*.log\n");
  dir_.write_file("bad.txt", "needle \xff\nneedle ok\n");
  // The times run against the order of writing: new.txt is the latest, then old.txt, then bad.txt,
  // which is the order the rows must have.
  set_mtime(dir_ / "old.txt", 1'600'000'000);
  set_mtime(dir_ / "new.txt", 1'700'000'000);
  set_mtime(dir_ / "bad.txt", 1'500'000'000);
  // The plus must act as a quantifier: read as plain text, need+le would occur in none of the
  // files.
  const auto out = run(args({{"pattern", "need+le"}}));
  EXPECT_EQ(out.title, "Grep: need+le (4 matches)");
  // One row from new.txt, two from old.txt and one from bad.txt make the 4 in the title. The
  // carriage return of new.txt is not part of its row, and the last row has no line feed after it.
  EXPECT_EQ(out.output, base() + "/new.txt:1:a needle\n" + base() + "/old.txt:1:needle one\n" + base() +
                            "/old.txt:3:needle two\n" + base() + "/bad.txt:2:needle ok");
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":4})");

  // No match is a successful call with empty output, not an error.
  const auto none = run(args({{"pattern", "absent"}}));
  EXPECT_EQ(none.title, "Grep: absent (0 matches)");
  EXPECT_EQ(none.output, "");
}

TEST_F(Grep, AnchorsAndClassesStayWithinALine) {
  dir_.write_file("a.txt", "foo\nbar\nx foo\n  bar end\n");
  dir_.write_file("crlf.txt", "end\r\nx\r\n");
  const struct {
    std::string pattern;
    std::vector<std::string> rows;
  } cases[] = {
      {"^foo$", {"a.txt:1:foo"}},
      {"foo\\s+bar", {}},
      {"o[^z]b", {}},
      {"end$", {"a.txt:4:  bar end", "crlf.txt:1:end"}},
      {"^$", {}},
      {"\\Abar", {"a.txt:2:bar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto out = run(args({{"pattern", c.pattern}}));
    std::vector<std::string> rows;
    for (const auto& line : [&] {
           std::vector<std::string> v;
           std::size_t s = 0;
           // When no line feed is left, e is npos and e - s is a huge count, which substr cuts to
           // the rest of the text. The break must come before s = e + 1, which would wrap round to
           // 0 and start over.
           while (s < out.output.size()) {
             auto e = out.output.find('\n', s);
             v.push_back(out.output.substr(s, e - s));
             if (e == std::string::npos) break;
             s = e + 1;
           }
           return v;
         }()) {
      // The whole row is treated as a path to strip the folder in front. This works because the
      // text of these rows contains no slash.
      rows.push_back(fs::path(line).lexically_relative(dir_.path()).string());
    }
    // Neither file has a set time, so their order in the output is not fixed.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(Grep, PerFileAndTotalLimits) {
  dir_.write_file("many.txt", numbered(150, "hit"));
  auto out = run(args({{"pattern", "hit"}}));
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":100})");
  EXPECT_NE(out.output.find("many.txt:100:hit100"), std::string::npos);
  EXPECT_EQ(out.output.find("many.txt:101:"), std::string::npos);

  // Ten files of 100 matches: the 1000th is its file's last, no notice.
  testing_support::TempDir exact;
  for (int i = 0; i < 10; ++i) exact.write_file("f" + std::to_string(i) + ".txt", numbered(100, "hit"));
  // The fixture's context points at dir_, where many.txt would add to the count, so it is replaced
  // by one for the new folder.
  ctx_ = fs_tools_test::context(exact.path());
  out = run(args({{"pattern", "hit"}}));
  EXPECT_EQ(out.title, "Grep: hit (1000 matches)");
  EXPECT_EQ(out.output.find("truncated"), std::string::npos);

  // One more match after the 1000th: the notice ends the text.
  exact.write_file("f9.txt", numbered(50, "hit"));
  // With f9.txt cut to 50 lines, the folder offers 9 * 100 + 50 + 1 + 100 = 1051 matches. That
  // leaves 51 over the limit whichever order the files are read in.
  exact.write_file("g.txt", "hit\n");
  exact.write_file("h.txt", numbered(100, "hit"));
  out = run(args({{"pattern", "hit"}}));
  EXPECT_EQ(out.title, "Grep: hit (1000 matches)");
  EXPECT_TRUE(out.output.ends_with("\n... truncated (reached 1000 matches)"));
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":1000})");
}

TEST_F(Grep, IncludeFilterOnNamesOnly) {
  for (const char* name : {"a.js", "b.ts", "c.tsx", "src/d.ts", "e.jsx"}) dir_.write_file(name, "hit\n");
  const struct {
    std::string include;
    std::vector<std::string> names;
  } cases[] = {
      {"*.js", {"a.js"}},
      {"*.{ts,tsx}", {"b.ts", "c.tsx", "d.ts"}},
      {"*.{ts, tsx }", {"b.ts", "c.tsx", "d.ts"}},
      {"src/*.ts", {}},
      {"}*{", {}},
      {"?.js*", {"a.js", "e.jsx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    const auto out = run(args({{"pattern", "hit"}, {"include", c.include}}));
    std::vector<std::string> names;
    for (std::size_t s = 0; s < out.output.size();) {
      auto e = out.output.find('\n', s);
      const std::string row = out.output.substr(s, e - s);
      // The path ends at the first colon of the row, which relies on the temporary folder's path
      // having none. Taking the file name then turns src/d.ts into d.ts.
      names.push_back(fs::path(row.substr(0, row.find(':'))).filename().string());
      if (e == std::string::npos) break;
      s = e + 1;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(Grep, SingleFileRelativePathAndLongLines) {
  dir_.write_file("sub/one.txt", "hit\n");
  dir_.write_file("sub/two.txt", "hit\n");
  // The relative path is resolved against the context's folder and may name a file. The row shows
  // the absolute path, and two.txt beside it is not searched.
  auto out = run(args({{"pattern", "hit"}, {"path", "sub/one.txt"}}));
  EXPECT_EQ(out.output, base() + "/sub/one.txt:1:hit");
  // A 50 MB line is skipped (its number kept); a 3000-byte line is cut.
  std::string big(50u << 20, 'x');
  big += "hit\n" + std::string(3000, 'y') + "hit\nhit\n";
  dir_.write_file("long/big.txt", big);
  out = run(args({{"pattern", "hit"}, {"path", "long"}}));
  EXPECT_EQ(out.output, base() + "/long/big.txt:2:" + std::string(2000, 'y') + "... [truncated]\n" + base() +
                            "/long/big.txt:3:hit");
}

TEST_F(Grep, FileReportingSizeZeroIsReadToItsEnd) {
  // /proc files report size 0 and answer reads in short pieces long before
  // their end; the last line of the maps file must still be found, both by
  // the whole-buffer search and line by line (an expression with "$").
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // The file must be longer than 8192 bytes and end in this line, otherwise a search that stopped
  // early could pass as well. Systems without such a file skip the test.
  if (text.size() < 8192 || !text.ends_with("[vsyscall]\n")) GTEST_SKIP() << "no maps file ending in [vsyscall]";
  for (const char* pattern : {"\\[vsyscall\\]", "\\[vsyscall\\]$"}) {
    SCOPED_TRACE(pattern);
    auto out = run(args({{"pattern", pattern}, {"path", "/proc/self/maps"}}));
    EXPECT_EQ(json::to_text(out.metadata), R"({"count":1})");
    EXPECT_TRUE(out.output.ends_with("[vsyscall]")) << out.output;
  }
}

TEST_F(Grep, NameThatIsNotUtf8) {
  dir_.write_file(std::string("bad\xff.txt"), "hit\n");
  auto out = run(args({{"pattern", "hit"}}));
  // In the output the byte 0xFF becomes U+FFFD, written here as its three UTF-8 bytes, so the row
  // is valid text but its path no longer opens the file.
  EXPECT_EQ(out.output, base() + "/bad\xEF\xBF\xBD.txt:1:hit");
  // Only names that are text can pass an include filter.
  out = run(args({{"pattern", "hit"}, {"include", "*.txt"}}));
  EXPECT_EQ(out.output, "");
}

TEST_F(Grep, CatastrophicPatternAnswersInLinearTime) {
  // The closing b keeps the run of a's from reaching the end of the line, so there is no match. A
  // backtracking matcher would try every way to split the 50000 letters between the two nested
  // repeats.
  dir_.write_file("a.txt", std::string(50000, 'a') + "b\n");
  const auto start = std::chrono::steady_clock::now();
  const auto out = run(args({{"pattern", "(a+)+$"}}));
  EXPECT_EQ(json::to_text(out.metadata), R"({"count":0})");
  // A guard only; the time itself is measured by the benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The rows a test of every line with the expression gives: each file of `dir`
// read whole, lines split at line feeds with a carriage return before one
// removed, lines that are not UTF-8 passed over, each row "name:number:text"
// with the text cut after 2000 bytes.
std::vector<std::string> rows_by_every_line(const fs::path& dir, const std::string& pattern) {
  const RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  std::vector<std::string> rows;
  // Looks at the top folder only and applies no ignore rules or limits, so fixtures compared this
  // way must stay flat, visible and below 100 matches a file.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // The number rises for skipped lines too, because continue still runs the loop's increment. A
    // line feed at the end of the file gives no extra line, as start then equals the size.
    for (int number = 1; start < text.size(); ++number) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
      if (!platform::text::is_valid_utf8(line) || !RE2::PartialMatch(line, re)) continue;
      // The fixtures' long lines are ASCII, cut as a row's text is.
      std::string shown(line.substr(0, 2000));
      if (line.size() > 2000) shown += "... [truncated]";
      rows.push_back(entry.path().filename().string() + ":" + std::to_string(number) + ":" + shown);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(Grep, LinesFoundAsByATestOfEveryLine) {
  // Optional characters, escapes, classes, groups, flags and multi-byte
  // characters next to plain text: each pattern's rows must be those of a
  // test of every line, whatever the search looks for before testing.
  dir_.write_file("forms.txt",
                  "abd\nabcd\nyz only\ncolor\ncolour\nfoobar\na.b\naxb\nABC\nBCD\nQxyz\n)abc\nabef\ncdef\n"
                  "cd alone\nhello\nxt\nx\xC3\xA9t\na word here\nswordfish\nneedle\r\nParseError\nx-y-z\n"
                  "[call]\n(call)\nac\nabbbc\na{,2}b\nxyz\nxay{z\nTab\there\n\xff needle\nlast needle");
  // A match across a read of 8192 bytes, a line of 20000 bytes, numbers
  // counted over many lines, and a last line without a line feed.
  std::string many;
  // Every thousandth line matches and the filler matches none of the patterns below. That keeps
  // the rows under the tool's limit of 100 a file, which the expected list does not apply.
  for (int i = 1; i <= 3000; ++i) many += i % 1000 == 0 ? "row needle " + std::to_string(i) + "\n" : "filler row\n";
  // The padding puts a multiple of 8192 after the third letter of needle. The lines so far take
  // 33015 bytes, so 250 is left over, 7942 letters are added, and the word starts at 40957 and
  // crosses 40960. The outer remainder turns a padding of 8192 into 0.
  many += std::string((8192 - (many.size() + 3) % 8192) % 8192, 'p') + "needle across\n";
  many += std::string(20000, 'q') + " needle long\nneedle end";
  dir_.write_file("many.txt", many);
  // Many of these would lose rows if text beside a quantifier were taken as required: abc?d must
  // find abd, x*yz must find the line with yz only, and ab{0}c must find ac.
  const std::string_view patterns[] = {
      "abc?d",       "x*yz",          "colou{0,1}r",  "colou{1}r",    "fo{2}bar",      "a\\.b",
      "\\x41BC",     "\\x{42}CD",     "\\pLxyz",      "[)]abc",       "(?:ab|cd)ef",   "ab|cd",
      "(?i)HELLO",   "x\xC3\xA9?t",     "\\bword\\b",   "needle$",      "[[:alpha:]]+Error", "x-y-z",
      "\\Qa.b\\E",   "\\[call\\]",    "\\(call\\)",     "ab{0}c",       "ab+?c",         "ab*",
      "a{,2}b",      "x(?P<n>y)z",    "xa(?s:.)\\{z", "\\tTab|\\there", "(?U)ab+c",    "needle",
      "row needle \\d+", "q+ needle",  "^needle",      "needle\\z",     "\\d{4}$",
  };
  for (const std::string_view pattern : patterns) {
    SCOPED_TRACE(std::string(pattern));
    const std::string text(pattern);
    if (!RE2(text, RE2::Quiet).ok()) continue;  // an expression the compiler refuses is another test's
    const std::vector<std::string> expected = rows_by_every_line(dir_.path(), text);
    // Without this check a pattern that matches no fixture line would compare two empty lists and
    // prove nothing.
    EXPECT_FALSE(expected.empty());
    const auto out = run(args({{"pattern", text}}));
    std::vector<std::string> rows;
    for (std::size_t s = 0; s < out.output.size();) {
      std::size_t e = out.output.find('\n', s);
      if (e == std::string::npos) e = out.output.size();
      rows.push_back(fs::path(out.output.substr(s, e - s)).lexically_relative(dir_.path()).string());
      s = e + 1;
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(Grep, CancelledBeforeTheWalk) {
  platform::async::CancellationToken token;
  dir_.write_file("a.txt", "hit\n");
  // The context is made before the cancel, so the tool has to notice a cancel that comes later
  // through the test's own token.
  auto ctx = fs_tools_test::context(dir_.path(), token);
  token.cancel();
  auto out = tool_.execute(args({{"pattern", "hit"}}), ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Kind::Cancelled);
}

TEST(GrepParts, GlobMatchSortAndShellWords) {
  // Brackets and backslashes are plain characters, a star also crosses slashes, and a question
  // mark takes one whole character, here the two bytes of é.
  const struct {
    std::string_view pattern, text;
    bool matches;
  } globs[] = {{"*.js", "a.js", true},     {"*.js", "a.jsx", false}, {"?.c", "é.c", true},  {"a*b*c", "aXbYbc", true},
               {"[ab]", "a", false},       {"*", "", true},          {"?", "", false},      {"a/*", "a/b/c", true},
               {"**", "x", true},          {"a\\b", "a\\b", true}};
  for (const auto& g : globs) {
    SCOPED_TRACE(std::string(g.pattern) + " ~ " + std::string(g.text));
    EXPECT_EQ(glob_match(g.pattern, g.text), g.matches);
  }
  // Inside single quotes a quote cannot be escaped, so it closes the quoting, adds an escaped
  // quote and opens it again.
  EXPECT_EQ(escape_shell_arg("it's"), "it'\\''s");
  // The -e keeps a pattern that starts with a dash from being read as an option. grep runs when rg
  // is absent or exits non-zero, and the final true makes the command succeed even without
  // matches.
  EXPECT_EQ(build_sandbox_command("-it's", "/w s", std::string("*.c")),
            "rg --line-number --no-heading --color=never --max-count=100 -e '-it'\\''s' '/w s' --glob '*.c' 2>/dev/null"
            " || grep -rn -e '-it'\\''s' '/w s' --include='*.c' 2>/dev/null || true");

  testing_support::TempDir dir;
  dir.write_file("old", "");
  dir.write_file("new", "");
  set_mtime(dir / "old", 1'600'000'000);
  set_mtime(dir / "new", 1'700'000'000);
  const std::string o = (dir / "old").string(), n = (dir / "new").string();
  // The line without a colon is dropped. The path that does not exist is kept but goes last, and
  // the two rows of the older file stay in the order they were given.
  EXPECT_EQ(sort_results_by_mtime({o + ":1:a", "no colon", "/gone:1:x", o + ":2:b", n + ":1:c"}),
            n + ":1:c\n" + o + ":1:a\n" + o + ":2:b\n/gone:1:x");
}

TEST(GrepParts, SandboxedSearchMapsPathsBack) {
  testing_support::TempDir dir;
  auto runtime = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir.path(), "/workspace");
  // The temporary folder stays empty, so rows can come from this script alone. It answers with a
  // carriage return, a blank line, error text and exit code 1, and none of these may reach the
  // rows or fail the call.
  runtime->set_script([](const testing_sandbox::FakeSandboxRuntime::CommandRun&) {
    brenvik_sandbox::SandboxOutput out;
    out.stdout_text = "/workspace/a.c:3:hit\r\n\n/workspace/b.c:1:hit x\n";
    out.stderr_text = "ignored";
    out.exit_code = 1;
    return tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(out);
  });
  auto ctx = fs_tools_test::context(dir.path());
  ctx.sandbox = runtime;
  GrepTool tool;
  auto out = tool.execute(args({{"pattern", "hit"}, {"literal", true}}), ctx);
  ASSERT_TRUE(out.has_value());
  // Paths under /workspace are turned back into paths of the host folder. The blank line is not
  // counted, hence 2.
  EXPECT_EQ(out->output, (dir / "a.c").string() + ":3:hit\n" + (dir / "b.c").string() + ":1:hit x");
  EXPECT_EQ(json::to_text(out->metadata), R"({"count":2,"sandboxed":true})");
  ASSERT_EQ(runtime->commands().size(), 1u);
  EXPECT_EQ(runtime->commands()[0].workdir, "/workspace");
  EXPECT_EQ(runtime->commands()[0].timeout, std::chrono::seconds(60));

  // Here the runtime itself gives an error, which fails the call, unlike a command that ran and
  // exited with 1.
  runtime->set_script([](const testing_sandbox::FakeSandboxRuntime::CommandRun&) {
    return tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(
        tl::unexpect, brenvik_sandbox::SandboxError::not_running());
  });
  out = tool.execute(args({{"pattern", "hit"}}), ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Execution failed: Sandbox grep failed: sandbox is not running");
}

}  // namespace
}  // namespace brenvik_tools_fs::grep
