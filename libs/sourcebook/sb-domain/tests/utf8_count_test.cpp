// The character count that checks UTF-8 as it goes, against the platform's
// validator and a plain count, with each kind of fault placed on both sides
// of the 32-byte blocks the wide path reads, and at the very end.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <platform/text/utf8.hpp>

#include "../src/utf8_view.hpp"

namespace sb_domain::detail {
namespace {

std::optional<std::size_t> oracle(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  std::size_t n = 0;
  for (unsigned char b : text) n += (b & 0xc0) != 0x80;
  return n;
}

void expect_same(std::string_view text) {
  const auto want = oracle(text);
  EXPECT_EQ(valid_char_count(text), want);
  EXPECT_EQ(valid_char_count_bytewise(text), want);
  if (want) {
    EXPECT_EQ(char_count(text), *want);
  }
}

TEST(ValidCharCount, FragmentsAtEveryOffset) {
  const struct {
    std::string_view name;
    std::string_view bytes;
  } cases[] = {
      {"two-byte", "\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80"},
      {"highest scalar", "\xf4\x8f\xbf\xbf"},
      {"last before surrogates", "\xed\x9f\xbf"},
      {"first after surrogates", "\xee\x80\x80"},
      {"NUL", std::string_view("\0", 1)},
      {"overlong two-byte C0", "\xc0\xaf"},
      {"overlong two-byte C1", "\xc1\xbf"},
      {"overlong three-byte", "\xe0\x9f\xbf"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf"},
      {"surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"F5 lead", "\xf5\x80\x80\x80"},
      {"FF byte", "\xff"},
      {"lone continuation", "\x80"},
      {"continuation after a whole two-byte", "\xc3\xa9\xa9"},
      {"two-byte cut by ASCII", "\xc3" "a"},
      {"three-byte cut by ASCII", "\xe2\x82" "a"},
      {"four-byte cut by a lead", "\xf0\x9f\x98\xc3\xa9"},
      {"lead then lead", "\xe2\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before, across and after each block edge, and ending the text (where
    // a cut-short sequence has nothing after it).
    for (std::size_t at = 0; at < 100; ++at) {
      SCOPED_TRACE(at);
      std::string text(at, 'a');
      text += c.bytes;
      expect_same(text);
      expect_same(text + std::string(70, 'b'));
      // Cut short at the end.
      for (std::size_t keep = 1; keep < c.bytes.size(); ++keep) expect_same(text.substr(0, at + keep));
    }
  }
}

TEST(ValidCharCount, RandomTextAndDamage) {
  std::mt19937 rng(5);
  const std::string_view pieces[] = {"a", " ", "word ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t size = rng() % 300;
    while (text.size() < size) text += pieces[rng() % std::size(pieces)];
    expect_same(text);
    if (text.empty()) continue;
    // One byte changed to any value: most changes break the text somewhere.
    std::string damaged = text;
    damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    expect_same(damaged);
    expect_same(std::string_view(text).substr(0, rng() % text.size()));
  }
}

// Long texts: the wide counts sum their lanes now and then, before a lane's
// byte could pass 255.
TEST(ValidCharCount, LongTexts) {
  for (std::size_t size : {4079u, 4080u, 4081u, 4096u, 20000u}) {
    SCOPED_TRACE(size);
    expect_same(std::string(size, 'a'));
    std::string mixed;
    while (mixed.size() < size) mixed += "ab\xe4\xb8\xad\xc3\xa9";
    expect_same(mixed);
    std::string continuations;
    while (continuations.size() < size) continuations += "\xf0\x9f\x98\x80";
    expect_same(continuations);
  }
}

}  // namespace
}  // namespace sb_domain::detail
