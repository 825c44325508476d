/*
 * Tells whether bytes are ASCII or well-formed UTF-8, and copies text with U+FFFD in place of
 * malformed parts. Both scans alternate skip_ascii, which jumps to the next non-ASCII byte, with
 * sequence_at, which judges the sequence there and says how far to advance.
 */
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ostrel_http::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes the decoder consumes before it reports the error.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // These bounds are narrowed for the second byte alone: E0 and F0 raise the floor against
  // overlong forms, ED lowers the ceiling against surrogates, and F4 stops at U+10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lower || c > upper) {
      // The offending byte is not counted, so E2 82 41 gives bad = 2: one replacement, then the 41
      // is read again as "A".
      bad = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

// Skips a run of ASCII bytes eight at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // memcpy permits any alignment, and the mask tests the high bit of all eight bytes whatever
    // the byte order.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_ascii(std::string_view s) { return skip_ascii(s, 0) == s.size(); }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(s, i);
    if (i >= s.size()) return true;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run_end = skip_ascii(s, i);
    out.append(s.data() + i, run_end - i);
    i = run_end;
    if (i >= s.size()) return;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(s, i, bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
}

}  // namespace ostrel_http::detail
