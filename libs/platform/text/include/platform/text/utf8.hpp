#pragma once
// UTF-8 text helpers: decoding one character, validation, lossy repair,
// cutting at character boundaries, Unicode whitespace trimming and full
// Unicode lower-casing. The one home of UTF-8 handling; the JSON reader keeps
// its own fast inner loops.
//
// "Character" means a Unicode scalar value. Functions that take text assume
// valid UTF-8 unless they say otherwise; none of them fails or throws.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// One character decoded from UTF-8.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes consumed; 1 for a malformed start byte
  bool valid = false;
};

// The character that starts at `at` (< text.size()). A malformed or truncated
// sequence is invalid with the length of its longest well-formed prefix (at
// least 1), which is where a lossy decoder resumes.
inline Decoded decode_at(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  std::size_t left = text.size() - at;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;   // no overlong forms
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;  // at most U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= left) return {0, k, false};  // cut short
    unsigned char b = p[k];
    unsigned char lo = k == 1 ? low : 0x80;
    unsigned char hi = k == 1 ? high : 0xbf;
    if (b < lo || b > hi) return {0, k, false};
    cp = cp << 6 | (b & 0x3f);
  }
  return {cp, need + 1, true};
}

// Whether every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Appends `bytes` with every ill-formed sequence replaced by U+FFFD, one per
// maximal ill-formed subpart, as the encoding standard's decoder does.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of `c`; a surrogate or a value past U+10FFFF, which
// UTF-8 cannot hold, appends U+FFFD instead.
void append_utf8(std::string& out, char32_t c);

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `text` without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text);

// Whether `text` is empty once trimmed.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Full Unicode lower-casing: every character mapped to its lower-case form,
// one-to-many mappings included (U+0130 becomes "i" and U+0307) and a capital
// sigma at the end of a word becoming the final form. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);
// `to_lower(text)` appended to `out` (the sigma rule looks only within `text`).
void append_lower(std::string& out, std::string_view text);

// Simple Unicode upper-casing: each character mapped to its single-character
// upper-case form (one-to-many mappings are not applied). Bytes that are not
// valid UTF-8 are copied unchanged.
std::string to_upper(std::string_view text);

}  // namespace platform::text
