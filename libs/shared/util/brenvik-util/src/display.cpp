/*
 * Rewrites text for two readers: encode_terminal spells control characters out as visible escapes,
 * and model_scalar replaces markup characters and line breaks with entities. Both walk the text
 * once through scan_utf8 and copy bytes that are not well-formed UTF-8 unchanged.
 */
#include "brenvik_util/display.hpp"

#include <cstdio>

#include "utf8_scan.hpp"

namespace brenvik_util::display {
namespace {

// Pads to at least `min_digits`; longer codes keep all their digits. 0x1b with 2 gives "1b", 0x85
// with 4 gives "0085". A 32-bit code needs at most eight digits, which the buffer holds.
void append_hex(std::string& out, char32_t code, int min_digits) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%0*x", min_digits, static_cast<unsigned>(code));
  out.append(buffer, static_cast<std::size_t>(n));
}

bool invisible_formatting(char32_t c) {
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
         c == 0xfeff;
}

}  // namespace

std::string encode_terminal(std::string_view text, Strictness strictness) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const detail::Scanned s = detail::scan_utf8(text, at);
    const char32_t c = s.code;
    if (s.valid && (c <= 0x1f || c == 0x7f)) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (s.valid && ((c >= 0x80 && c <= 0x9f) ||
                           (strictness == Strictness::kWithInvisibleFormatting && invisible_formatting(c)))) {
      out += "\\u{";
      append_hex(out, c, 4);
      out += '}';
    } else {
      out.append(text, at, s.length);
    }
    at += s.length;
  }
  return out;
}

std::string model_scalar(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const detail::Scanned s = detail::scan_utf8(text, at);
    const char32_t c = s.code;
    if (!s.valid) {
      out.append(text, at, s.length);
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      // The output is not scanned again, so the "&" of an entity written here is not escaped a
      // second time.
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c <= 0x1f || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) {
      // A newline becomes "&#x0a;".
      out += "&#x";
      append_hex(out, c, 2);
      out += ';';
    } else {
      out.append(text, at, s.length);
    }
    at += s.length;
  }
  return out;
}

}  // namespace brenvik_util::display
