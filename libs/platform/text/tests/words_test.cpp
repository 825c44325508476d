/*
 * Checks the character predicates and the word splitter against utf8proc's categories and against
 * tables of cases. One test sweeps the whole code space for letters the predicate misses; the
 * tables then pin down the borders between letters, digits, marks and malformed UTF-8.
 */
#include "platform/text/words.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

namespace platform::text {
namespace {

TEST(Alphabetic, CoversEveryLetterAndLetterNumber) {
  // Alphabetic is the letters, Nl and Other_Alphabetic: every letter must be
  // in the generated table, whatever order its source lists ranges in.
  std::size_t letters = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
        ++letters;
        // FAIL returns from the test, so only the first missing code point is reported, in hex.
        if (!is_alphabetic(c)) FAIL() << "U+" << std::hex << static_cast<unsigned>(c);
        break;
      default:
        break;
    }
  }
  // Guards the sweep itself: if no category matched, the loop would check nothing and still pass.
  EXPECT_GT(letters, 130000u);
}

// U+0301 and U+0345 are both nonspacing marks yet differ here, so the general category alone
// cannot decide is_alphabetic.
TEST(Alphabetic, Characters) {
  const struct {
    std::string_view name;
    char32_t c;
    bool alphabetic;
    bool alphanumeric;
  } cases[] = {
      {"ascii letter", U'q', true, true},
      {"ascii digit", U'7', false, true},
      {"underscore", U'_', false, false},
      {"space", U' ', false, false},
      {"combining acute (Mn, not alphabetic)", 0x0301, false, false},
      {"ypogegrammeni (Other_Alphabetic)", 0x0345, true, true},
      {"arabic-indic three (Nd)", 0x0663, false, true},
      {"roman numeral one (Nl)", 0x2160, true, true},
      {"superscript two (No)", 0x00b2, false, true},
      {"vulgar half (No)", 0x00bd, false, true},
      {"ideograph", 0x4e2d, true, true},
      {"ideographic space", 0x3000, false, false},
      {"emoji", 0x1f600, false, false},
      {"last plane-2 ideograph", 0x2a6df, true, true},
      {"beyond the last range", 0x10ffff, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric);
  }
}

TEST(Words, Runs) {
  using W = std::vector<std::string_view>;
  // A hex escape swallows the hex digits that follow it, so a literal is split where a letter such
  // as a or c comes next: \xad followed by a would otherwise be read as \xada.
  const struct {
    std::string_view name;
    std::string text;
    W expected;
  } cases[] = {
      {"empty", "", {}},
      {"punctuation only", " -- !? ", {}},
      {"ascii with underscore", "Is the X-ray snake_case up?", {"Is", "the", "X", "ray", "snake_case", "up"}},
      {"accented letters stay in the word", "Día día", {"D\xc3\xad" "a", "d\xc3\xad" "a"}},
      {"arabic-indic digit is a word", "\xd9\xa3", {"\xd9\xa3"}},
      {"ideographic space splits", "\xe4\xb8\xad\xe3\x80\x80\xe6\x96\x87", {"\xe4\xb8\xad", "\xe6\x96\x87"}},
      {"combining mark splits (not alphanumeric)", "e\xcc\x81t", {"e", "t"}},
      {"invalid byte splits", "ab\xff" "cd", {"ab", "cd"}},
      {"cut sequence at the end", "ab\xe4\xb8", {"ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views are compared by content, and c.text outlives the comparison.
    EXPECT_EQ(words(c.text), c.expected);
  }
}

}  // namespace
}  // namespace platform::text
