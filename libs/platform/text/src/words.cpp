/*
 * Splits text into words and classifies the characters that form them. `words` decodes one
 * character at a time and asks `is_alphanumeric`, which tries the range table through
 * `is_alphabetic` before the number categories of utf8proc. The returned views point into the
 * caller's text.
 */
#include "platform/text/words.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The binary search needs these ranges sorted by `first` and not overlapping; both ends are
// inclusive.
constexpr Range kAlphabetic[] = {
#include "alphabetic_table.inc"
};

}  // namespace

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds capitals onto small letters; '@' becomes 0x60, just below 'a'.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  // The last range whose first character is at most c.
  const Range* after = std::upper_bound(std::begin(kAlphabetic), std::end(kAlphabetic), c,
                                        [](char32_t value, const Range& r) { return value < r.first; });
  return after != std::begin(kAlphabetic) && c <= std::prev(after)->last;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (is_alphabetic(c)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_at(text, i);
    // A malformed sequence separates words, as punctuation does.
    const bool word_char = d.valid && (d.code_point == '_' || is_alphanumeric(d.code_point));
    if (word_char && !in_word) {
      start = i;
      in_word = true;
    } else if (!word_char && in_word) {
      out.push_back(text.substr(start, i - start));
      in_word = false;
    }
    i += d.length;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace platform::text
