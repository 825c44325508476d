/*
 * Pins down the text, JSON, time and file helpers that the importers build on, mostly with tables
 * of inputs and expected results. Several helpers must match Python's behaviour exactly: truth
 * values, literals, file stems and line breaks. The file tests share a fixture with a temporary
 * folder and cover head_lines, with its limits and refusals, and mtime.
 */
#include "memory_importers/util.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>

#include "test_support.hpp"

namespace memory_importers::util {
namespace {

// Takes the result without a check, so each literal passed here must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Blocks are cut out first and the ends trimmed afterwards; the spaces on both sides of a cut
// stay, which is why "one" and "two" end up two spaces apart. A block ends at the nearest close
// tag, and an open tag without one is left as text.
TEST(CleanText, RemovesReminderBlocksAndTrimsUnicodeSpace) {
  const struct {
    std::string_view name, in, out;
  } cases[] = {
      {"block between words keeps both spaces", "  one <system-reminder>a\nb</system-reminder> two ", "one  two"},
      {"unclosed block stays", "a <system-reminder>b", "a <system-reminder>b"},
      {"nearest close tag", "<system-reminder>x</system-reminder>y</system-reminder>", "y</system-reminder>"},
      {"two blocks", "<system-reminder>1</system-reminder>a<system-reminder>2</system-reminder>b", "ab"},
      {"later unclosed block after a closed one",
       "<system-reminder>1</system-reminder>a<system-reminder>2", "a<system-reminder>2"},
      {"only a block", "<system-reminder>x</system-reminder>", ""},
      {"unicode white space", "\u00a0\u3000text\u2029\u0085", "text"},
      {"zero-width space is not white space", "\u200btext", "\u200btext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.in), c.out);
    // Passing an owned temporary string must give the same result as passing a view.
    EXPECT_EQ(clean_text(std::string(c.in)), c.out);
  }
}

// White space is folded before the length is measured, and the ellipsis counts towards the limit.
// "a b c" has 5 characters, so limit 3 keeps 2 of them, "a" and the space, and adds the ellipsis.
// Limit 0 still yields the ellipsis when there is text to cut.
TEST(Preview, FoldsWordsAndCutsWithAnEllipsis) {
  const struct {
    std::string_view name, in;
    std::size_t limit;
    std::string_view out;
  } cases[] = {
      {"fits", "a  b\n c", 10, "a b c"},
      {"cut keeps the space before it", "a  b\n c", 3, "a \u2026"},
      {"limit 0", "abc", 0, "\u2026"},
      {"empty", "", 5, ""},
      {"blank", " \n\t ", 5, ""},
      {"exact length", "abcde", 5, "abcde"},
      {"characters, not bytes", "\u00e5\u00e6\u00f8\u00e5", 3, "\u00e5\u00e6\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview(c.in, c.limit), c.out);
  }
}

// Strings, lists and objects count as true unless empty, so the text "0" is true while the number
// 0 is not. 1e400 and 1e-400 both lie outside the range of a double, and both are expected to be
// false.
TEST(Truthy, FollowsPythonTruthValues) {
  const struct {
    std::string_view json;
    bool truth;
  } cases[] = {
      {"0", false}, {"0.0", false}, {"-0", false}, {"\"\"", false}, {"[]", false}, {"{}", false},
      {"null", false}, {"false", false}, {"1e400", false}, {"1e-400", false},
      {"\"0\"", true}, {"[0]", true}, {"-1", true}, {"true", true}, {"{\"a\":0}", true}, {"0.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = parse(c.json);
    EXPECT_EQ(truthy(&v), c.truth);
  }
  // A null pointer stands for an absent value and reads as false.
  EXPECT_FALSE(truthy(nullptr));
}

// A number is not converted to text: a value of the wrong type gives the same empty string as a
// missing key, so callers cannot tell the two apart.
TEST(StrOrEmpty, GivesStringsOnly) {
  const json::Value v = parse(R"({"s":"x","n":1})");
  EXPECT_EQ(str_or_empty(v, "s"), "x");
  EXPECT_EQ(str_or_empty(v, "n"), "");
  EXPECT_EQ(str_or_empty(v.object(), "missing"), "");
}

// Single quotes are the default. Text with an apostrophe but no double quote switches to double
// quotes; with both present, single quotes return and the apostrophe is escaped. Numbers keep
// their source spelling, such as 1.50 and 1E+2, so they must not pass through a double.
TEST(PyRepr, WritesPythonLiterals) {
  const struct {
    std::string_view json, repr;
  } cases[] = {
      {R"("it's")", R"("it's")"},
      {R"("it's \"x\"")", R"('it\'s "x"')"},
      {R"("a\tb")", R"('a\tb')"},
      {"[true,null,1.50]", "[True, None, 1.50]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"k":[1E+2,{"n":false}],"x":"\u0001\u007f"})", R"({'k': [1E+2, {'n': False}], 'x': '\x01\x7f'})"},
      {R"("\\")", R"('\\')"},
      {R"("å")", "'å'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(py_repr(parse(c.json)), c.repr);
  }
}

// A number may come as JSON or as text with spaces around it. Large values count as milliseconds:
// 1700000000000 is divided by 1000 and gives the same time as 1700000000 seconds. Even read that
// way, 1e18 is 1e15 seconds, far beyond the calendar. Booleans, NaN and infinity are no times.
TEST(ParseStamp, ReadsTimesAndEpochNumbers) {
  using memory_domain::ids::format_time;
  const struct {
    std::string_view name, json;
    std::optional<std::string_view> time;
  } cases[] = {
      {"seconds as text", R"("1700000000")", "2023-11-14T22:13:20.000000Z"},
      {"milliseconds as a number", "1700000000000", "2023-11-14T22:13:20.000000Z"},
      {"seconds with a fraction", "1700000000.25", "2023-11-14T22:13:20.250000Z"},
      {"padded numeric text", R"("  1700000000.5 ")", "2023-11-14T22:13:20.500000Z"},
      {"offset converted to UTC", R"("2025-03-09T14:05:07+02:00")", "2025-03-09T12:05:07.000000Z"},
      {"plain date-time", R"("2025-03-09 14:05:07.5")", "2025-03-09T14:05:07.500000Z"},
      {"before the epoch", "-1.5", "1969-12-31T23:59:58.500000Z"},
      {"underflow reads as zero", R"("1e-400")", "1970-01-01T00:00:00.000000Z"},
      {"neither time nor number", R"("soon")", std::nullopt},
      {"too large for a float", "1e400", std::nullopt},
      {"NaN text", R"("NaN")", std::nullopt},
      {"inf text", R"("inf")", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"array", "[1]", std::nullopt},
      {"beyond the calendar", "1e18", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value v = parse(c.json);
    const auto t = parse_stamp(&v);
    // Presence is compared first, so a row without a time ends here and the result is dereferenced
    // only when it holds one.
    ASSERT_EQ(t.has_value(), c.time.has_value());
    if (t) {
      EXPECT_EQ(format_time(*t), *c.time);
    }
  }
  EXPECT_FALSE(parse_stamp(nullptr));
}

TEST(ParseStamp, TwoToTheTenSecondsBoundary) {
  // 2e10 seconds is year 2603: still seconds. Just above counts milliseconds.
  const json::Value at = parse("20000000000");
  const json::Value above = parse("20000000001");
  ASSERT_TRUE(parse_stamp(&at));
  EXPECT_EQ(parse_stamp(&at)->seconds(), 20'000'000'000);
  ASSERT_TRUE(parse_stamp(&above));
  EXPECT_EQ(parse_stamp(&above)->seconds(), 20'000'000);
  // 20000000001 milliseconds are 20000000 seconds and 1 millisecond, which is 1000000 nanoseconds.
  EXPECT_EQ(parse_stamp(&above)->nanos(), 1'000'000u);
}

// Both drop only the last extension, and a leading or final dot starts none. They differ at the
// end of a path: py_stem takes whatever follows the last slash, so "folder/" gives nothing, while
// path_stem ignores a trailing slash or "." and gives "folder".
TEST(Stems, FollowPythonAndPathRules) {
  const struct {
    std::string_view in, py, path;
  } cases[] = {
      {"folder/", "", "folder"},
      {"a/b.tar.gz", "b.tar", "b.tar"},
      {".bashrc", ".bashrc", ".bashrc"},
      {"name.", "name.", "name."},
      {"plain", "plain", "plain"},
      {"dir/x.jsonl", "x", "x"},
      {"", "", ""},
      {"a/..", "..", ""},
      {"/", "", ""},
      {"a/b.json/.", ".", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(py_stem(c.in), c.py);
    EXPECT_EQ(path_stem(std::filesystem::path(std::string(c.in))), c.path);
  }
}

TEST(PySplitlines, BreaksAtEveryPythonLineBoundary) {
  using Lines = std::vector<std::string_view>;
  // Literals are split after a hex escape because the escape takes in every hex digit that
  // follows, and b, c and d are hex digits. In "a\r\r\nb" the first CR is a break of its own and
  // the CR LF after it a single one, which leaves one empty line between.
  const struct {
    std::string_view name, in;
    Lines out;
  } cases[] = {
      {"empty", "", {}},
      {"one line feed", "\n", {""}},
      {"crlf is one break", "a\r\nb", {"a", "b"}},
      {"blank line kept, no last piece", "a\n\nb\n", {"a", "", "b"}},
      {"lone cr", "a\rb", {"a", "b"}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
      {"form feed and vertical tab", "a\fb\vc", {"a", "b", "c"}},
      {"separators 1c-1e", "a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
      {"next line, line and paragraph separators", "a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"1f is not a break", "a\x1f" "b", {"a\x1f" "b"}},
      {"other three-byte characters stay", "a\u2027b", {"a\u2027b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(py_splitlines(c.in), c.out);
  }
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class FileUtil : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
};

TEST_F(FileUtil, HeadLinesTakesTheFirstLinesWithoutEndings) {
  const struct {
    std::string_view name, content;
    std::uint64_t count;
    std::vector<std::string> lines;
  } cases[] = {
      {"two of three", "a\nb\nc\n", 2, {"a", "b"}},
      {"no final line feed", "a\nlast", 5, {"a", "last"}},
      {"empty file", "", 3, {}},
      {"every trailing cr and lf", "a\r\r\nb\n", 5, {"a", "b"}},
      {"count 0", "a\n", 0, {}},
      {"empty lines kept", "\n\nx", 5, {"", "", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so each relies on write_file replacing the previous content.
    const auto path = dir_.write_file("f.txt", c.content);
    const auto lines = head_lines(path, c.count);
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, c.lines);
  }
}

TEST_F(FileUtil, HeadLinesRefusesWhatIsNoText) {
  // The bytes FF and FE never occur in valid UTF-8, so the second line cannot be read as text.
  const auto bad = dir_.write_file("bad.txt", "ok\n\xff\xfe\n");
  auto r = head_lines(bad, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::kInvalidData);
  // A bad second line is not reached when one line is asked for.
  EXPECT_TRUE(head_lines(bad, 1));

  const auto missing = head_lines(dir_ / "none.txt", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::kNotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  const auto folder = head_lines(dir_.path(), 1);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "not a regular file");

  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  // head_lines must refuse it without waiting, or the test hangs.
  const auto fifo = dir_ / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = head_lines(fifo, 1);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().kind(), IoError::Kind::kNotRegular);
}

TEST_F(FileUtil, HeadLinesStopsAtAnOverlongLine) {
  // One byte over the limit and no line feed at all: the length must be checked while looking for
  // the line's end.
  const auto path = dir_.write_file("long.txt", std::string(kMaxHeadLine + 1, 'x'));
  const auto r = head_lines(path, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::kInvalidData);
  EXPECT_EQ(r.error().message(), "line longer than 16777216 bytes");
}

// Heads longer than one read: lines that straddle reads, a count reached
// inside a read, the line limit counted from each line's own start.
TEST_F(FileUtil, HeadLinesAcrossReads) {
  std::vector<std::string> many;
  std::string text;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Lengths run through 1 to 200 in a scattered order, for 304500 bytes in all with the line
    // feeds. The changing letter exposes lines that are joined, lost or swapped.
    many.push_back(std::string(1 + (i * 37) % 200, static_cast<char>('a' + i % 26)));
    text += many.back() + "\n";
  }
  const auto path = dir_.write_file("many.txt", text);
  // 2999 stops one line before the end, 3000 matches the file exactly, and 5000 asks for more than
  // there is and gets all 3000 lines.
  for (const std::uint64_t count : {1u, 57u, 2999u, 3000u, 5000u}) {
    SCOPED_TRACE(count);
    const auto lines = head_lines(path, count);
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, std::vector<std::string>(many.begin(), many.begin() + std::min<std::uint64_t>(count, 3000)));
  }

  const std::string at_limit(kMaxHeadLine - 1, 'x');  // with its "\n", just within the limit
  const auto within = dir_.write_file("within.txt", "ok\n" + at_limit + "\ntail");
  const auto lines = head_lines(within, 5);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"ok", at_limit, "tail"}));

  // The extra x makes the text exactly kMaxHeadLine bytes, and its line feed takes the line one
  // past the limit. Asking for one line still succeeds because the long one is not needed.
  const auto over = dir_.write_file("over.txt", "ok\n" + at_limit + "x\n");
  EXPECT_TRUE(head_lines(over, 1));
  const auto second = head_lines(over, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoError::Kind::kInvalidData);
}

TEST_F(FileUtil, MtimeReadsTheFileTimeOrTheEpoch) {
  const auto path = dir_.write_file("t.txt", "x");
  // The file system of the temporary folder must store full nanoseconds for the check below to
  // hold.
  test::set_mtime(path, 1'700'000'000, 123'456'789);
  EXPECT_EQ(mtime(path).seconds(), 1'700'000'000);
  EXPECT_EQ(mtime(path).nanos(), 123'456'789u);
  // A missing file reports no error but the default time, so callers cannot distinguish it from a
  // file dated at the epoch.
  EXPECT_EQ(mtime(dir_ / "missing"), Time());
}

}  // namespace
}  // namespace memory_importers::util
