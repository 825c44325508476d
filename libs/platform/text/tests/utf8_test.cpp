/*
 * Tests the UTF-8 helpers on well-formed, malformed and boundary input. Expected values are
 * written as raw bytes, so they do not depend on the code under test. The encoding and repair
 * tests also pass their output to `is_valid_utf8`, and the tests of appending functions start from
 * a non-empty string to show that its contents survive.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::text {
namespace {

// The rejected forms each break a different rule of the decoder. Two of them follow eight or more
// ASCII bytes, so the error is met only after a fast step has moved the offset.
TEST(Utf8, Validity) {
  const struct {
    std::string_view name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "hello, world and more", true},
      {"two three four byte forms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "a\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short at end", "abcdefgh\xe2\x82", false},
      {"invalid after ascii run", "abcdefghij\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Texts that end exactly where a 32- or 8-byte ASCII step ends, in buffers of
// exactly their size, so a read one byte past the end is caught by the
// address sanitizer.
TEST(Utf8, ValidityReadsNothingPastTheEnd) {
  // The sizes mix the step widths: 31 is three steps of eight and seven single bytes, 33 is one
  // wide step and one byte, and 72 is two wide steps and one of eight.
  for (const std::size_t size : {8u, 16u, 31u, 32u, 33u, 40u, 64u, 72u}) {
    SCOPED_TRACE(size);
    for (const bool last_invalid : {false, true}) {
      // A bare array is used because a `std::string` keeps a terminator after its text, which
      // would hide a read one byte too far.
      const auto buffer = std::make_unique<char[]>(size);
      std::fill_n(buffer.get(), size, 'a');
      // An invalid last byte forces the fast steps to give way: at size 32 the wide step fails,
      // three steps of eight reach 24, and single bytes lead to 31.
      if (last_invalid) buffer[size - 1] = '\xff';
      EXPECT_EQ(is_valid_utf8(std::string_view(buffer.get(), size)), !last_invalid);
    }
  }
}

// The values sit on both sides of each change in encoded length, then at the surrogate limits and
// just past the highest code point.
TEST(Utf8, AppendsEachScalarAndReplacesWhatUtf8CannotHold) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'a', "a"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// The number of replacements follows where decoding resumes. For ed a0 80 the second byte is out
// of range after ed, so each of the three bytes is replaced alone, while f0 9f 98 is a good start
// cut short and gives a single replacement.
TEST(Utf8, LossyRepairReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string_view name;
    std::string bytes;
    std::string repaired;
    bool ascii;
  } cases[] = {
      {"ascii longer than a word", "plain ascii text here", "plain ascii text here", true},
      {"valid multibyte kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", false},
      {"lone continuation", "a\x80" "b", "a" + r + "b", false},
      {"truncated four-byte form is one", "x\xf0\x9f\x98", "x" + r, false},
      {"truncated then ascii", "\xe2\x82z", r + "z", false},
      {"surrogate is three", "\xed\xa0\x80", r + r + r, false},
      {"overlong is two", "\xc0\xaf", r + r, false},
      {"after an ascii run", "abcdefghij\xff!", "abcdefghij" + r + "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = ">";
    append_lossy_utf8(out, c.bytes);
    EXPECT_EQ(out, ">" + c.repaired);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_ascii(c.bytes), c.ascii);
  }
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  // The characters start at bytes 0, 1, 3, 6 and 10, and the text is 11 bytes long.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\xc3\xa9");
  EXPECT_EQ(first_chars(text, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(first_chars(text, 99), text);

  EXPECT_EQ(prefix_within(text, 100), text);
  EXPECT_EQ(prefix_within(text, 2), "a");  // would split é
  EXPECT_EQ(prefix_within(text, 3), "a\xc3\xa9");
  // Byte 9 is the last byte of the emoji, so the cut moves back to its start at 6.
  EXPECT_EQ(prefix_within(text, 9), "a\xc3\xa9\xe2\x82\xac");  // would split the emoji
  EXPECT_EQ(prefix_within(text, 0), "");
}

TEST(Utf8, TrimsUnicodeWhitespace) {
  EXPECT_EQ(trim(" \t\r\n data: x \xc2\xa0\xe3\x80\x80"), "data: x");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");               // zero width space is not whitespace
  EXPECT_EQ(trim("   "), "");
  // The space goes, but the malformed byte is not whitespace and stops the trimming from both
  // ends.
  EXPECT_EQ(trim("\xff "), "\xff");
}

// Covers mappings that change the byte length, both forms of small sigma, and the characters next
// to the letter ranges, such as '@' and '[', which must stay as they are. The all-ASCII cases take
// the separate fast path of `append_lower`; the mixed ones go through its decoding loop.
TEST(Utf8, FullUnicodeLowerCasing) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view lower;
  } cases[] = {
      {"ascii", "PROMPT IS TOO LONG", "prompt is too long"},
      {"latin and greek", "\xc3\x89T\xc3\x89 \xce\x94", "\xc3\xa9t\xc3\xa9 \xce\xb4"},
      {"kelvin sign becomes k", "\xe2\x84\xaa", "k"},
      {"dotted capital I expands", "\xc4\xb0", "i\xcc\x87"},
      {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",                // ΟΔΟΣ
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},                              // οδος
      {"sigma inside a word", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},   // ΣΑ → σα
      {"lone sigma", "\xce\xa3", "\xcf\x83"},
      {"invalid bytes kept", "A\xffZ", "a\xffz"},
      {"ascii around the letters", "@AZ[`az{\x7f\t", "@az[`az{\x7f\t"},
      {"ascii runs around other letters", "AB\xc3\x89" "CD\xce\x94" "EF@[`{", "ab\xc3\xa9" "cd\xce\xb4" "ef@[`{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.text), c.lower);
    // Appending leaves what `out` already holds alone.
    std::string out = "KEEP";
    append_lower(out, c.text);
    EXPECT_EQ(out, "KEEP" + std::string(c.lower));
  }
}

}  // namespace
}  // namespace platform::text
