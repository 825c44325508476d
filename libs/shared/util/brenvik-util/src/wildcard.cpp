#include "brenvik_util/wildcard.hpp"

#include <vector>

#include "utf8_scan.hpp"

namespace brenvik_util::wildcard {
namespace {

std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const detail::Scanned s = detail::scan_utf8(text, at);
    // A stray byte stands for itself; offset it past the code space so it
    // never equals a real character.
    out.push_back(s.valid ? s.code : 0x110000 + s.code);
    at += s.length;
  }
  return out;
}

}  // namespace

bool matches(std::string_view pattern_text, std::string_view subject_text) {
  const std::vector<char32_t> pattern = characters(pattern_text);
  const std::vector<char32_t> subject = characters(subject_text);
  // Trying every position after a "*" in turn only ever needs to resume from
  // the most recent "*": an earlier one can absorb nothing a later one cannot.
  // So this walk accepts exactly what the full backtracking search does, in
  // linear space and quadratic time at worst.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = pattern.size();  // position of the last "*" seen, none yet
  std::size_t resume = 0;             // subject position that "*" absorbs up to
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == subject[s]) {
      ++p;
      ++s;
    } else if (star != pattern.size()) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

std::uint32_t specificity(std::string_view pattern_text) {
  if (pattern_text.empty()) return 100;
  const std::vector<char32_t> pattern = characters(pattern_text);
  std::uint64_t literals = 0;
  std::uint64_t stars = 0;
  for (char32_t c : pattern) (c == U'*' ? stars : literals) += 1;
  std::uint64_t score = 100 * literals > 10 * stars ? 100 * literals - 10 * stars : 0;
  if (pattern.front() != U'*') score += 50;
  if (pattern.back() != U'*') score += 50;
  return score > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(score);
}

}  // namespace brenvik_util::wildcard
