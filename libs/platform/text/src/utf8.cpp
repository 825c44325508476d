/*
 * Scans, repairs, cuts, trims and case-maps UTF-8 held as plain bytes. Offsets into the text are
 * byte offsets; multi-byte sequences go to `decode_at`, whose length also tells the loops how far
 * to move past malformed input, so they keep advancing. `prefix_within` alone finds its boundary
 * from the bit pattern of continuation bytes, without decoding. No state is kept between calls:
 * results are appended to the caller's string, returned as new strings, or returned as views that
 * last only as long as the caller's bytes.
 */
#include "platform/text/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace platform::text {
namespace {

// The end of the run of ASCII bytes from `i`, eight bytes at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  // The bound keeps the eight-byte load inside the view, and `memcpy` allows any alignment. A hit
  // in the word stops this loop without moving `i`, so the byte loop below finds the exact end.
  // For ten letters and then 0xff, `i` goes to 8 here and to 10 there.
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask holds the top bit of each byte, which is clear in ASCII, so the test does not
    // depend on byte order.
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_ascii(std::string_view bytes) { return skip_ascii(bytes, 0) == bytes.size(); }

// Each malformed sequence becomes one replacement, whatever its length: in "a\xe2\x82z" the run
// "a" is copied, the two bytes cut short give one U+FFFD, and "z" starts the next run.
void append_lossy_utf8(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run_end = skip_ascii(bytes, i);
    out.append(bytes.data() + i, run_end - i);
    i = run_end;
    // `decode_at` reads its first byte unconditionally, so it must not be reached at the end of
    // the text.
    if (i >= bytes.size()) return;
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.data() + i, d.length);
    } else {
      out += kReplacement;
    }
    i += d.length;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Thirty-two, then eight ASCII bytes at a time: most text on the wire is
    // ASCII.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      // One OR tests all four words. On a hit `i` stays put, and the narrower steps below work up
      // to the offending byte.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    // The 32-byte loop can land exactly on the end, where `p[i]` below would read past it.
    if (i == n) break;
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Counts code points, not bytes or visible glyphs, and a malformed sequence counts as one.
// `decode_at` never reports a length beyond the end, so `i` stays a valid cut.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    i += decode_at(text, i).length;
  }
  return text.substr(0, i);
}

std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[end]`, the first byte left out, exists because the text is longer than `max_bytes`. For
  // "a\xc3\xa9" and a limit of 2 it is 0xa9, a continuation byte, so `end` drops to 1 and the
  // result is "a".
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that the
  // cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; U+200B, the zero width space, lies just
      // outside and is not trimmed.
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim(std::string_view text) {
  // ASCII bytes are judged without decoding; only a byte of a longer
  // sequence at either end takes the decoder.
  auto ascii_space = [](unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0d); };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      ++begin;
      continue;
    }
    Decoded d = decode_at(text, begin);
    if (!d.valid || !is_whitespace(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` leaves an empty view for text that is all whitespace.
  while (end > begin) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      --end;
      continue;
    }
    // UTF-8 can't be decoded backwards, so this steps back to a lead byte and decodes forwards
    // from there.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    Decoded d = decode_at(text, start);
    // The length check makes sure the sequence reaches `end`. In "x\xc2\xa0\x80" the no-break
    // space decodes from 1 to 3 while `end` is 4, so the stray byte stops the trimming.
    if (!d.valid || start + d.length != end || !is_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

constexpr char32_t kCapitalSigma = 0x03a3;
constexpr char32_t kFinalSigma = 0x03c2;
constexpr char32_t kCapitalIWithDot = 0x0130;

bool is_cased(char32_t c) {
  auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      // Catches characters outside the letter categories that still have case, such as circled
      // letters and Roman numerals.
      return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
  }
}

// Characters that `ends_word` looks through when it searches for a neighbouring letter, such as
// apostrophes and combining marks.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2e: case 0x3a: case 0xb7: case 0x387: case 0x5f4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
    case 0xfe13: case 0xfe52: case 0xfe55: case 0xff07: case 0xff0e: case 0xff1a:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// The Final_Sigma condition for the sigma at [at, at + length).
bool ends_word(std::string_view text, std::size_t at, std::size_t length) {
  // Looks back for the nearest character that is not ignorable. It must be cased; the start of the
  // text or a malformed sequence leaves this false, so a lone sigma is not final.
  bool cased_before = false;
  for (std::size_t i = at; i > 0;) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    Decoded d = decode_at(text, start);
    if (!d.valid) break;
    if (!is_case_ignorable(d.code_point)) {
      cased_before = is_cased(d.code_point);
      break;
    }
    i = start;
  }
  if (!cased_before) return false;
  // Looks ahead the same way, but here the end of the text or a malformed sequence counts as the
  // end of the word.
  for (std::size_t i = at + length; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (!d.valid) return true;
    if (!is_case_ignorable(d.code_point)) return !is_cased(d.code_point);
    i += d.length;
  }
  return true;
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  // An all-ASCII text, the common case: two passes without branches, which
  // the compiler vectorises.
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  if (bits < 0x80) {
    // `text` must not view into `out`, since growing `out` can move its bytes.
    const std::size_t at = out.size();
    out.resize(at + text.size());
    char* to = out.data() + at;
    for (std::size_t k = 0; k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      // The cast wraps anything below 'A' to a large value, so one comparison checks both bounds:
      // '@' gives 255, 'Z' gives 25 and '[' gives 26.
      to[k] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + 32 : c);
    }
    return;
  }
  // Only a first estimate, as some characters change length: U+0130 takes two bytes and its lower
  // case three.
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
      ++i;
      continue;
    }
    Decoded d = decode_at(text, i);
    if (!d.valid) {
      // Malformed bytes are kept as they are, unlike in `append_lossy_utf8`.
      out.append(text.substr(i, d.length));
    } else if (d.code_point == kCapitalIWithDot) {
      out.append("i\xcc\x87");  // i, U+0307 COMBINING DOT ABOVE
    } else if (d.code_point == kCapitalSigma && ends_word(text, i, d.length)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.code_point))));
    }
    i += d.length;
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

// Maps each code point to exactly one other, without regard to context, and copies malformed bytes
// unchanged.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_at(text, i);
    if (!d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.code_point))));
    }
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // well formed.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2c, giving the bytes e2 82 ac.
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace platform::text
