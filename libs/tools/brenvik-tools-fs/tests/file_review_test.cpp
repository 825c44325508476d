/*
 * Pins down how Document compares an old and a new text and presents the result as numbered rows
 * of context, deletions, additions, elisions and notices. Most tests build two strings, construct
 * a Document, flatten its rows into short strings through the shared helpers, and compare them and
 * the change counts with fixed expectations. Large inputs cover the switch from the table
 * comparison to the cheaper prefix-and-suffix method. A randomised test takes the opposite route:
 * it walks the rows with one cursor per side and checks that they account for both texts.
 */
#include "brenvik_tools_fs/file_review.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brenvik_tools_fs::file_review {
namespace {

using brenvik_tools_core::prepared::FileReviewOp;
using brenvik_tools_core::prepared::FileReviewRow;

// "C 1 1 text", "D 3 - text", "A - 2 text", "E 44", "N No content changes"
std::string render(const FileReviewRow& row) {
  const auto number = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  switch (row.op) {
    case FileReviewOp::Context: return "C " + number(row.old_line) + " " + number(row.new_line) + " " + std::string(row.text);
    case FileReviewOp::Deletion: return "D " + number(row.old_line) + " " + number(row.new_line) + " " + std::string(row.text);
    case FileReviewOp::Addition: return "A " + number(row.old_line) + " " + number(row.new_line) + " " + std::string(row.text);
    case FileReviewOp::Elision: return "E " + std::to_string(row.count);
    case FileReviewOp::Notice: return "N " + std::string(row.text);
  }
  // Reached only when op holds none of the values handled above, so such a row shows up as a
  // readable mismatch.
  return "?";
}

std::vector<std::string> rows_of(const Document& doc) {
  std::vector<std::string> out;
  // The largest possible count asks for every row from 0 on. This leans on viewport clamping its
  // end, which the Viewport test checks on its own.
  for (const FileReviewRow& row : doc.viewport(0, std::numeric_limits<std::size_t>::max())) out.push_back(render(row));
  return out;
}

// Lines "l1\n" … "l<n>\n", with line `replaced` (1-based) as "new\n".
std::string numbered(std::size_t n, std::size_t replaced = 0) {
  std::string text;
  // Counting starts at 1, so the default of 0 for the replaced line matches nothing and leaves the
  // text unchanged.
  for (std::size_t i = 1; i <= n; ++i) text += (i == replaced ? std::string("new") : "l" + std::to_string(i)) + "\n";
  return text;
}

// Line numbers count each side separately, and a marker for a changed final line feed takes the
// number after the last real line. It also counts as a change: removing the line feed from
// "a\nb\n" gives deletion row 3 and one deletion.
TEST(Document, GoldenRows) {
  std::vector<std::string> line_50 = {"E 44"};
  for (int i = 45; i <= 49; ++i) line_50.push_back("C " + std::to_string(i) + " " + std::to_string(i) + " l" + std::to_string(i));
  line_50.push_back("D 50 - l50");
  line_50.push_back("A - 50 new");
  for (int i = 51; i <= 55; ++i) line_50.push_back("C " + std::to_string(i) + " " + std::to_string(i) + " l" + std::to_string(i));
  line_50.push_back("E 45");

  const struct {
    std::string_view name;
    std::string before;
    std::string after;
    std::vector<std::string> rows;
    std::uint64_t additions;
    std::uint64_t deletions;
  } cases[] = {
      {"identical", "a\nb\n", "a\nb\n", {"N No content changes"}, 0, 0},
      {"both empty", "", "", {"N No content changes"}, 0, 0},
      {"empty to three lines, no marker", "", "x\ny\nz", {"A - 1 x", "A - 2 y", "A - 3 z"}, 3, 0},
      {"three lines to empty", "x\ny\n", "", {"D 1 - x", "D 2 - y"}, 0, 2},
      {"trailing newline removed", "a\nb\n", "a\nb", {"C 1 1 a", "C 2 2 b", "D 3 - (trailing newline removed)"}, 0, 1},
      {"trailing newline added", "a\nb", "a\nb\n", {"C 1 1 a", "C 2 2 b", "A - 3 (trailing newline added)"}, 1, 0},
      {"line 50 of 100", numbered(100), numbered(100, 50), line_50, 1, 1},
      {"first line: no context before",
       "a\nb\nc\n", "x\nb\nc\n", {"D 1 - a", "A - 1 x", "C 2 2 b", "C 3 3 c"}, 1, 1},
      {"last line: no context after", "a\nb\nc\n", "a\nb\nx\n", {"C 1 1 a", "C 2 2 b", "D 3 - c", "A - 3 x"}, 1, 1},
      {"replacement: deletion first", "old\n", "new\n", {"D 1 - old", "A - 1 new"}, 1, 1},
      {"carriage returns stay", "a\r\nb\r\n", "a\r\nc\r\n", {"C 1 1 a\r", "D 2 - b\r", "A - 2 c\r"}, 1, 1},
      {"a lone line feed is one empty line", "\n", "x\n", {"D 1 - ", "A - 1 x"}, 1, 1},
      {"short context between two changes", "a\nb\nc\nd\n", "A\nb\nc\nD\n",
       {"D 1 - a", "A - 1 A", "C 2 2 b", "C 3 3 c", "D 4 - d", "A - 4 D"}, 2, 2},
      {"no final line feed on either side: no marker", "a", "a\nb", {"C 1 1 a", "A - 2 b"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc(c.before, c.after);
    EXPECT_EQ(rows_of(doc), c.rows);
    EXPECT_EQ(doc.additions(), c.additions);
    EXPECT_EQ(doc.deletions(), c.deletions);
  }
}

// Above the limit only the common start and end are matched, and everything between them becomes
// one block of deletions followed by one block of additions. Both texts share their first ten and
// last ten lines, so 9000 - 20 = 8980 lines are deleted and 8000 - 20 = 7980 added.
TEST(Document, LargeTextsUsePrefixAndSuffix) {
  // 9000 and 8000 lines: 17 000 in total, above the table's line limit.
  std::string before;
  std::string after;
  for (int i = 0; i < 9000; ++i) before += (i < 10 || i >= 8990 ? "same" + std::to_string(i) : "old" + std::to_string(i)) + "\n";
  for (int i = 0; i < 8000; ++i) after += (i < 10 ? "same" + std::to_string(i) : i >= 7990 ? "same" + std::to_string(i + 1000) : "new" + std::to_string(i)) + "\n";
  const Document doc(before, after);
  EXPECT_EQ(doc.deletions(), 8980u);
  EXPECT_EQ(doc.additions(), 7980u);
  const std::vector<std::string> head = {"E 5", "C 6 6 same5", "C 7 7 same6", "C 8 8 same7", "C 9 9 same8", "C 10 10 same9",
                                         "D 11 - old10"};
  const auto rows = rows_of(doc);
  // One elision, five context rows, the two blocks, five context rows and one elision. The first
  // deletion is therefore at index 6, the first addition at 6 + 8980, and the last addition is
  // seventh from the end.
  ASSERT_EQ(rows.size(), 1u + 5 + 8980 + 7980 + 5 + 1);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 7), head);
  EXPECT_EQ(rows[6 + 8979], "D 8990 - old8989");
  EXPECT_EQ(rows[6 + 8980], "A - 11 new10") << "one deletion block, then one addition block";
  EXPECT_EQ(rows[rows.size() - 7], "A - 7990 new7989");
  EXPECT_EQ(rows[rows.size() - 6], "C 8991 7991 same8990");
  EXPECT_EQ(rows.back(), "E 5");
}

TEST(Document, LargeTextWithMarkerAndNoSuffix) {
  std::string before;
  for (int i = 0; i < 9000; ++i) before += "x" + std::to_string(i) + "\n";
  // The old text is a prefix of the new one, which lacks the final line feed:
  // no common suffix, and the old side's marker comes after the added middle.
  std::string after = before + "tail";
  const Document doc(before, after);
  const auto rows = rows_of(doc);
  const std::vector<std::string> expected_tail = {"C 9000 9000 x8999", "A - 9001 tail",
                                                  "D 9001 - (trailing newline removed)"};
  // All 9000 old lines are common prefix. Five of them stay as context and 8995 are elided, then
  // come the added "tail" and the marker row, which makes eight rows.
  ASSERT_EQ(rows.size(), 1u + 5 + 2);
  EXPECT_EQ(rows.front(), "E 8995");
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()), expected_tail);
  EXPECT_EQ(doc.additions(), 1u);
  EXPECT_EQ(doc.deletions(), 1u);
}

TEST(Document, Viewport) {
  const Document doc("1\n2\n3\n4\n", "1\n2\nx\n4\n");  // rows: C C D A C -> 5 rows
  ASSERT_EQ(doc.row_count(), 5u);
  const auto from_3 = doc.viewport(3, 10);
  ASSERT_EQ(from_3.size(), 2u);
  EXPECT_EQ(render(from_3[0]), "A - 3 x");
  // A start at or past the row count gives an empty result, not an error.
  EXPECT_TRUE(doc.viewport(5, 10).empty());
  EXPECT_TRUE(doc.viewport(7, 1).empty());
  // Start plus count would wrap round to 0 here if it were added without a check. Four rows are
  // expected, those from index 1 to the end.
  EXPECT_EQ(doc.viewport(1, std::numeric_limits<std::size_t>::max()).size(), 4u) << "the end saturates";
  EXPECT_EQ(doc.viewport(std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()).size(), 0u);
  EXPECT_EQ(doc.row(5), std::nullopt);
}

// Context and Deletion rows, with elisions standing for their lines, are the
// old text line by line, numbered in order; Context and Addition rows the new.
TEST(Document, RowsRebuildBothTexts) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round can
  // be repeated by its number.
  std::mt19937 random(20261216);
  const std::string_view vocabulary[] = {"a", "b", "c", "", "a\r", "\u00e9"};
  const auto pick_text = [&](std::size_t lines) {
    // The small vocabulary makes repeated lines frequent, which gives the comparison many possible
    // alignments. The empty line and the one ending in a carriage return test that line content is
    // kept exactly.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines; ++i) out.emplace_back(vocabulary[random() % std::size(vocabulary)]);
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> old_lines = pick_text(random() % 30);
    std::vector<std::string> new_lines = old_lines;
    const int edits = static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for an insertion at the end. Erasing and
      // replacing need an existing line and do nothing in that case.
      const std::size_t at = new_lines.empty() ? 0 : random() % (new_lines.size() + 1);
      switch (random() % 3) {
        case 0: new_lines.insert(new_lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(vocabulary[random() % 6])); break;
        case 1: if (at < new_lines.size()) new_lines.erase(new_lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: if (at < new_lines.size()) new_lines[at] = "z"; break;
      }
    }
    const auto join = [](const std::vector<std::string>& lines, bool final_line_feed) {
      std::string text;
      // Without the final line feed, a last line that is empty leaves no trace: {"a", ""} joins to
      // "a\n", which is one line. That is why the expected lines are later split from the joined
      // text and not taken from these vectors.
      for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || final_line_feed ? "\n" : "");
      return text;
    };
    const bool old_final = random() % 2 == 0;
    const bool new_final = random() % 2 == 0;
    const std::string before = join(old_lines, old_final);
    const std::string after = join(new_lines, new_final);
    const Document doc(before, after);

    // The lines each side is made of, markers included.
    const auto side_lines = [](const std::string& text, const std::string& other, bool is_old) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
          lines.push_back(text.substr(start));
          break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      // The marker belongs to the side that ends in a line feed when the other does not. If either
      // text is empty there is no marker, as in the fixed cases above.
      if (!text.empty() && !other.empty() && text.back() == '\n' && other.back() != '\n') {
        lines.emplace_back(is_old ? kTrailingNewlineRemoved : kTrailingNewlineAdded);
      }
      return lines;
    };
    const auto expected_old = side_lines(before, after, true);
    const auto expected_new = side_lines(after, before, false);

    std::size_t old_at = 0;
    std::size_t new_at = 0;
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    for (const FileReviewRow& row : doc.viewport(0, doc.row_count())) {
      switch (row.op) {
        case FileReviewOp::Context:
          // These checks end the test on failure, so a surplus row cannot index past the expected
          // lines.
          ASSERT_LT(old_at, expected_old.size());
          ASSERT_LT(new_at, expected_new.size());
          EXPECT_EQ(row.text, expected_old[old_at]);
          EXPECT_EQ(row.text, expected_new[new_at]);
          EXPECT_EQ(row.old_line, old_at + 1);
          EXPECT_EQ(row.new_line, new_at + 1);
          ++old_at, ++new_at;
          break;
        case FileReviewOp::Deletion:
          ASSERT_LT(old_at, expected_old.size());
          EXPECT_EQ(row.text, expected_old[old_at]);
          EXPECT_EQ(row.old_line, old_at + 1);
          ++old_at, ++deleted;
          break;
        case FileReviewOp::Addition:
          ASSERT_LT(new_at, expected_new.size());
          EXPECT_EQ(row.text, expected_new[new_at]);
          EXPECT_EQ(row.new_line, new_at + 1);
          ++new_at, ++added;
          break;
        case FileReviewOp::Elision:
          // An elision hides unchanged lines only, so both cursors skip the same number. The
          // numbers of the rows after it then prove that the count was right.
          old_at += row.count;
          new_at += row.count;
          break;
        case FileReviewOp::Notice:
          // A notice stands in for the whole comparison, so it is right only if both sides have
          // equal lines, markers included. The cursors jump to the end because no other rows cover
          // those lines.
          EXPECT_EQ(expected_old, expected_new);
          old_at = expected_old.size();
          new_at = expected_new.size();
          break;
      }
    }
    // Both cursors must finish at the end, or lines missing from the tail of the rows would go
    // unnoticed.
    EXPECT_EQ(old_at, expected_old.size());
    EXPECT_EQ(new_at, expected_new.size());
    EXPECT_EQ(added, doc.additions());
    EXPECT_EQ(deleted, doc.deletions());
  }
}

}  // namespace
}  // namespace brenvik_tools_fs::file_review

namespace brenvik_tools_fs::file_review {
namespace {

// Lines 100 and 900 changed and the text cut to `lines`: the table shows two
// small changes, the prefix-and-suffix method one block from line 100 on.
TEST(Document, TableCellLimitChoosesTheMethod) {
  const auto text = [](std::size_t lines, bool changed) {
    std::string t;
    for (std::size_t i = 1; i <= lines; ++i) t += (changed && (i == 100 || i == 900) ? "changed" : "l" + std::to_string(i)) + "\n";
    return t;
  };
  // 1000 x 1000 cells: exactly the limit, so the table.
  const Document at_limit(text(999, false), text(999, true));
  // The table finds the two changed lines separately and keeps the 800 or so lines between them as
  // context.
  EXPECT_EQ(at_limit.deletions(), 2u);
  EXPECT_EQ(at_limit.additions(), 2u);
  // 1001 x 1000 cells: over it.
  const Document over_limit(text(1000, false), text(999, true));
  // The first 99 lines are common. The old text ends in "l1000" and the new one in "l999", so
  // there is no common suffix, leaving 1000 - 99 = 901 deletions and 999 - 99 = 900 additions.
  EXPECT_EQ(over_limit.deletions(), 901u);
  EXPECT_EQ(over_limit.additions(), 900u);
}

}  // namespace
}  // namespace brenvik_tools_fs::file_review
