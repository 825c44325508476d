/*
 * Checks the text helpers: counting and cutting by character, folding white space to one line,
 * stemming, splitting into tokens, and quoting in Python's style. Most tests run a table of inputs
 * and exact outputs. Two of them compare a pair of functions instead, so that the bounded line
 * agrees with the full line and the token visitor agrees with the token list.
 */
#include "memory_domain/text.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace memory_domain::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Characters are code points, not bytes: "héllo" has six bytes but counts five. Asking for more
// than there is returns the whole text.
TEST(MemoryText, CountingAndTakingCharacters) {
  EXPECT_EQ(char_len("héllo"), 5u);
  EXPECT_EQ(char_len(""), 0u);
  EXPECT_EQ(char_len("🙂a"), 2u);
  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("héllo", 10), "héllo");
  EXPECT_EQ(take_chars("🙂🙂", 1), "🙂");
}

// The ellipsis counts towards the limit, so "hello world" at 5 keeps four letters. White space
// before the cut is dropped: "ab   cdef" at 5 first keeps "ab" and two spaces, then trims them.
// Text that fits is returned untouched, padding included, and a limit of 0 still gives an ellipsis
// unless the text is empty.
TEST(MemoryText, Clip) {
  const struct {
    std::string_view text;
    std::size_t limit;
    std::string_view expected;
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"hello world", 5, "hell…"},
      {"ab   cdef", 5, "ab…"},
      {"ab\u3000\u00a0cdef", 5, "ab…"},
      {"ab", 1, "…"},
      {"a", 0, "…"},
      {"", 0, ""},
      {"  padded  ", 10, "  padded  "},
      {"héllo wörld", 7, "héllo…"},
      {"🙂🙂🙂", 2, "🙂…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.limit));
    EXPECT_EQ(clip(c.text, c.limit), c.expected);
  }
}

// A run of white space becomes one space, and runs at either end vanish. Unicode spaces and line
// separators count too.
TEST(MemoryText, OneLine) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"  a\n\tb", "a b"},
      {"a\u2028b\u0085c\u00a0d\u3000e\u200af", "a b c d e f"},
      {" \n\t\v\f\r ", ""},
      {"", ""},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is not white space
      {"word", "word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(one_line(c.text), c.expected);
  }
}

// The bounded form gives the whole line's first characters, at every bound,
// whatever stands at the cut: folded white space, several-byte characters.
TEST(MemoryText, OneLinePrefixIsTheLinesStart) {
  // The literal with the invalid byte is split because "b" is a hex digit and would otherwise be
  // read as part of the escape.
  const std::string_view texts[] = {"",
                                    "  a\n\tb  ",
                                    "\u00e5\u00e5 \u00e5",
                                    "a\u2028b\u0085c  d\u3000e",
                                    "word",
                                    "  lead and trail  ",
                                    "x \u4e2d\u6587 y\n\nz",
                                    "ascii\x01run\x7f and\vmore\rtext",
                                    "cut\xff"
                                    "byte abc\u00e5def",
                                    "plain words one space apart",
                                    "two  spaces",
                                    "end\ttab"};
  for (std::string_view text : texts) {
    const std::string whole = one_line(text);
    const std::size_t length = char_len(whole);
    // Runs one past the length, so `more` is seen to turn false exactly when the bound equals the
    // length.
    for (std::size_t max = 0; max <= length + 1; ++max) {
      SCOPED_TRACE(std::string(text) + " at " + std::to_string(max));
      const OneLinePrefix prefix = one_line_prefix(text, max);
      EXPECT_EQ(prefix.text, std::string(take_chars(whole, max)));
      EXPECT_EQ(prefix.more, length > max);
    }
  }
}

// In four-letter words such as "ties" only the s goes; longer ones turn "ies" into "y". Words
// ending in "ss", "us" or "is" stay whole.
TEST(MemoryText, Stem) {
  const struct {
    std::string_view word;
    std::string_view expected;
  } cases[] = {
      {"parties", "party"}, {"cookies", "cooky"}, {"ties", "tie"},     {"cats", "cat"},
      {"dies", "die"},      {"news", "new"},      {"bus", "bus"},       {"gas", "gas"},
      {"glass", "glass"},   {"status", "status"}, {"analysis", "analysis"},
      {"års", "års"},       // three characters, four bytes: counted as characters
      {"åååies", "åååy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(stem(c.word), c.expected);
  }
}

// Single letters are dropped, which is why "x-ray" gives only "ray" and "straße" loses its final
// "e". The letters æ, ø, å, ä and ö belong to words, while é and ß end one. Repeated tokens are
// kept.
TEST(MemoryText, Tokenize) {
  const struct {
    std::string_view text;
    std::vector<std::string> expected;
  } cases[] = {
      {"The cats' Parties in Århus, 2024!", {"cat", "party", "århus", "2024"}},
      {"café", {"caf"}},
      {"x-ray", {"ray"}},
      {"İstanbul", {"stanbul"}},  // full lower-casing gives i and a combining dot
      {"ÆØÅ ÄÖÜ straße", {"æøå", "äöü", "stra"}},
      {"the and of a I", {}},
      {"!!! ... ---", {}},
      {"cats cats CATS", {"cat", "cat", "cat"}},
      {"ABOUT Abouts", {"about"}},  // a stop word is tested before stemming
      {"\u212Aayaks", {"kayak"}},     // the Kelvin sign lower-cases to k
      {"KAYAKΣ ÖL", {"kayak", "öl"}},  // capital sigma: the whole text lower-cased at once
      {"", {}},
  };
  // Copies each token so the visitor's sequence can be compared with the returned list, order and
  // repeats included.
  struct Collect final : TokenVisitor {
    std::vector<std::string> got;
    void token(std::string_view t) override { got.emplace_back(t); }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.expected);
    Collect collect;
    for_each_token(c.text, collect);
    EXPECT_EQ(collect.got, c.expected);
  }
}

// Single quotes are the default; double quotes are used only when the text has a single quote and
// no double one. With both, the single quote is escaped. The nul case passes its length because a
// plain literal would end at the nul.
TEST(MemoryText, PythonReprByteForByte) {
  const struct {
    std::string_view name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "plain", "'plain'"},
      {"single quote only", "it's", "\"it's\""},
      {"double quote only", "say \"hi\"", "'say \"hi\"'"},
      {"both quotes", "it's \"x\"", "'it\\'s \"x\"'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"escapes", "\t\n\r", "'\\t\\n\\r'"},
      {"escape char", "\x1b", "'\\x1b'"},
      {"nul and del", std::string("\0\x7f", 2), "'\\x00\\x7f'"},
      {"bell", "\x07", "'\\x07'"},
      {"non-ASCII unchanged", "naïve \u0085 🙂", "'naïve \u0085 🙂'"},
      {"empty", "", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x=";
    push_python_repr(out, c.text);
    EXPECT_EQ(out, "x=" + c.expected) << "appends to what the buffer holds";
  }
}

}  // namespace
}  // namespace memory_domain::text
