/*
 * Decodes UTF-8 one character at a time and uses that to tell whether a text is entirely white
 * space. Malformed bytes end the scan early, so a text holding them is never blank, while an empty
 * text is.
 */
#include "unicode_text.hpp"

namespace brenvik_message::detail {

std::optional<DecodedChar> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2; stray
  // continuation bytes fall through to the refusal too.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3FU);
  }
  // The minimum catches longer overlong forms: E0 80 80 passes the lead and continuation tests but
  // decodes to 0, below 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return DecodedChar{value, length};
}

namespace {

// Bytes of leading White_Space in `text`.
std::size_t leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_utf8(text.substr(at));
    if (!c || !is_white_space(c->code_point)) break;
    at += c->length;
  }
  return at;
}

}  // namespace

bool is_blank(std::string_view text) {
  // Trimming both ends leaves nothing exactly when the whole text is white space.
  return leading_space(text) == text.size();
}

}  // namespace brenvik_message::detail
