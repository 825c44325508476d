#pragma once
// Decoding of one UTF-8 sequence, shared by the text helpers.

#include <cstddef>
#include <string_view>

namespace platform::text {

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

}  // namespace platform::text
