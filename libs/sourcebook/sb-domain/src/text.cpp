/*
 * Derives slugs, comparison keys, display titles, excerpts and query strings from free text.
 * Functions that need valid UTF-8 pass their input through valid_utf8 first; the view it returns
 * may point into the local storage string, which therefore has to outlive it. slugify and norm
 * both start from ascii_fold and so handle ASCII bytes only.
 */
#include "sb_domain/text.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <unordered_set>

#include <platform/text/utf8.hpp>
#include <platform/text/words.hpp>

#include "patterns.hpp"
#include "sb_domain/ids.hpp"
#include "utf8_view.hpp"

namespace sb_domain::text {

namespace {

constexpr std::size_t kSlugMax = 80;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Keeps the ASCII part of each character's compatibility decomposition, in lower case: "é" splits
// into "e" and an accent and leaves "e", the ligature "ﬁ" gives "fi", and a character with no
// ASCII part vanishes.
std::string ascii_fold(std::string_view input) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  std::string out;
  out.reserve(text.size());
  // Plain ASCII decomposes to itself: only other characters go through utf8proc.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    const char32_t c = detail::next_char(text, i);
    utf8proc_int32_t decomposed[32];
    int last_boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(
        static_cast<utf8proc_int32_t>(c), decomposed, 32,
        static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &last_boundclass);
    // n is negative on an error, which skips the loop, and can exceed 32 when the buffer is too
    // small, hence the second bound.
    for (utf8proc_ssize_t k = 0; k < n && k < 32; ++k) {
      const utf8proc_int32_t d = decomposed[k];
      if (d >= 0 && d < 0x80) out.push_back(static_cast<char>(d >= 'A' && d <= 'Z' ? d + 32 : d));
    }
  }
  return out;
}

// A hyphen is written only when another letter or digit follows a gap, so none leads, trails or
// doubles: "C++ & Rust!" gives "c-rust". Text that folds to no letter or digit gets its slug from
// random_hex.
std::string slugify(std::string_view text) {
  const std::string folded = ascii_fold(text);
  std::string slug;
  bool gap = false;
  for (char c : folded) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      if (gap && !slug.empty()) slug.push_back('-');
      slug.push_back(c);
      gap = false;
      if (slug.size() >= kSlugMax) break;
    } else {
      gap = true;
    }
  }
  // A hyphen and a letter added in one step can take the slug from 79 to 81 characters; cutting
  // back to 80 then leaves a trailing hyphen, which the next loop removes.
  if (slug.size() > kSlugMax) slug.resize(kSlugMax);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) return random_hex(8);
  return slug;
}

// Joins the runs of letters and digits with single spaces, then drops one leading article: "The
// C++ Guide" gives "c guide". "The" alone stays, since the prefix includes a space.
std::string norm(std::string_view text) {
  const std::string folded = ascii_fold(text);
  std::string out;
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && !is_ascii_alnum(folded[i])) ++i;
    const std::size_t start = i;
    while (i < folded.size() && is_ascii_alnum(folded[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(folded, start, i - start);
    }
  }
  std::string_view view = out;
  if (view.starts_with("the ")) return std::string(view.substr(4));
  if (view.starts_with("a ")) return std::string(view.substr(2));
  if (view.starts_with("an ")) return std::string(view.substr(3));
  return out;
}

// Strips outer brackets, then one leading label, then collapses whitespace: "[Topic: My  Page]"
// gives "My Page". The brackets go first because the label pattern is anchored at the start.
std::string clean_title(std::string_view input) {
  static const RE2 kLabel(
      "(?i)^" SB_WHITE_SPACE_RUN "(?:topic|method|source|saved answer|page)" SB_WHITE_SPACE_RUN
      ":" SB_WHITE_SPACE_RUN);
  std::string storage;
  std::string_view text = platform::text::trim(detail::valid_utf8(input, storage));
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  text = platform::text::trim(text);
  std::string title(text);
  RE2::Replace(&title, kLabel, "");
  std::string out;
  detail::for_each_word(title, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

std::string first_sentence(std::string_view input, std::size_t max_chars) {
  std::string storage;
  const std::string_view text = platform::text::trim(detail::valid_utf8(input, storage));
  std::string_view kept = text;
  // Scanning bytes is enough, as the marks are ASCII and cannot occur inside a multi-byte
  // sequence. The dot in "v1.2" ends nothing because no whitespace follows it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    std::size_t next = i + 1;
    if (next == text.size() || platform::text::is_whitespace(detail::next_char(text, next))) {
      kept = text.substr(0, i + 1);
      break;
    }
  }
  if (detail::char_count(kept) <= max_chars) return std::string(kept);
  // One character is kept back for the ellipsis. With a limit of 10, "Hello brave world" is cut to
  // "Hello bra" and then, at the last space, to "Hello".
  std::string_view cut = platform::text::first_chars(kept, max_chars == 0 ? 0 : max_chars - 1);
  if (const auto space = cut.rfind(' '); space != std::string_view::npos) cut = cut.substr(0, space);
  std::string out(cut);
  out += "\xe2\x80\xa6";
  return out;
}

// "Cat cat dog" gives "cat" OR "dog", each word in double quotes. One-character words and repeats
// are dropped, so the result can be empty.
std::string fts_query(std::string_view input) {
  std::string storage;
  const std::string lowered = platform::text::to_lower(detail::valid_utf8(input, storage));
  std::unordered_set<std::string_view> seen;
  std::string out;
  for (std::string_view word : platform::text::words(lowered)) {
    if (detail::char_count(word) < 2 || !seen.insert(word).second) continue;
    if (!out.empty()) out += " OR ";
    out.push_back('"');
    out.append(word);
    out.push_back('"');
  }
  return out;
}

// Percent-encodes byte by byte, leaving slashes as they are: "a b/é" gives "a%20b/%C3%A9". The
// loop variable is unsigned so that b >> 4 stays a valid index for bytes from 0x80 up.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if (is_ascii_alnum(static_cast<char>(b)) || b == '-' || b == '.' || b == '/' || b == '_' || b == '~') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

}  // namespace sb_domain::text
