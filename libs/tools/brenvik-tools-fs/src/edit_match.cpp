/*
 * Locates the text an edit should replace, exactly or by increasingly tolerant comparison.
 * try_fuzzy_match runs its stages in a fixed order and the first hit wins, so moving a stage
 * changes which text is edited. The fuzzy functions return the text to replace rather than its
 * position, and text rebuilt from lines is joined with "\n", so a caller must search for it again
 * and be ready to find it nowhere or more than once. Nothing is kept between calls.
 */
#include <algorithm>
#include <vector>

#include <platform/text/utf8.hpp>

#include "brenvik_tools_fs/edit.hpp"
#include "common.hpp"

namespace brenvik_tools_fs::edit {

namespace {

// Cells of one similarity table above which a pair counts as dissimilar.
constexpr std::size_t kSimilarityWorkCap = 16u * 1024 * 1024;

// Decodes valid UTF-8 (the texts here are) into scalar values; a stray byte
// counts as one value of its own.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. A continuation byte, 0x80 to 0xBF, cannot
    // start one and falls through to length 1.
    std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the inner loop
    // within bounds.
    if (i + length > text.size()) length = 1;
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t value = length == 1 ? b0 : (b0 & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

bool is_white(char32_t c) { return platform::text::is_whitespace(c); }

// `at` must lie inside the text. The result is at least 1, so loops that advance by it end, and it
// does not reach past the end.
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - at);
}

std::string_view trim(std::string_view text) { return platform::text::trim(text); }

// `text` without trailing white space.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = platform::text::trim(text);
  // With nothing left, the position of the trimmed view need not lie within `text`, so it is not
  // used for the subtraction below.
  if (trimmed.empty()) return text.substr(0, 0);
  // The trimmed view starts where the leading blanks end. For "  a " that is 2 + 1 = 3, which
  // keeps "  a".
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool contains(std::string_view content, std::string_view text) { return content.find(text) != std::string_view::npos; }

// The range must lie within `lines`. The parts are joined by "\n" whatever the file uses, so lines
// taken from "a\r\nb" come back as "a\nb", which does not occur in that file.
std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += '\n';
    out += lines[from + k];
  }
  return out;
}

bool is_char_boundary(std::string_view text, std::size_t at) {
  // Continuation bytes have the form 10xxxxxx; a position before any other byte, or at the end,
  // splits no character.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The first word of the collapsed form: a maximal run of non-white characters.
std::optional<std::string> first_word(std::string_view collapsed) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < collapsed.size()) {
    const std::size_t length = char_length(collapsed, i);
    const auto value = scalars(collapsed.substr(i, length));
    const bool white = !value.empty() && is_white(value[0]);
    if (!white && start == std::string_view::npos) start = i;
    if (white && start != std::string_view::npos) return std::string(collapsed.substr(start, i - start));
    i += length;
  }
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(collapsed.substr(start));
}

}  // namespace

std::size_t count_occurrences(std::string_view content, std::string_view text) {
  // Empty text fits before each character and once at the end: "ab" gives 3 and empty content
  // gives 1.
  if (text.empty()) return scalars(content).size() + 1;
  std::size_t count = 0;
  // Matches do not overlap: "aa" occurs once in "aaa".
  for (std::size_t at = content.find(text); at != std::string_view::npos; at = content.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

FindAnswer find_matches(std::string_view content, std::string_view text) {
  const std::size_t n = count_occurrences(content, text);
  return n == 0 ? FindAnswer::None : n == 1 ? FindAnswer::One : FindAnswer::Many;
}

tl::expected<std::string, ToolError> exact_replacement(std::string_view content, std::string_view old_text,
                                                       std::string_view new_text) {
  if (old_text == new_text) return tl::unexpected(ToolError::validation("oldString and newString must be different"));
  // Empty text needs its own test, because in empty content it would count exactly once.
  if (old_text.empty() || count_occurrences(content, old_text) != 1) {
    return tl::unexpected(ToolError::validation("oldString must occur exactly once"));
  }
  const std::size_t at = content.find(old_text);
  std::string out;
  // The old text was found in `content`, so the subtraction cannot wrap below zero.
  out.reserve(content.size() - old_text.size() + new_text.size());
  out.append(content.substr(0, at)).append(new_text).append(content.substr(at + old_text.size()));
  return out;
}

// A run of white space becomes one space, but line feeds stay and end a run. "a \t b\n  c" becomes
// "a b\n c". A "\r" is white space as well, so "\r\n" becomes " \n".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = char_length(text, i);
    const std::string_view ch = text.substr(i, length);
    const auto value = scalars(ch);
    if (ch == "\n") {
      out += '\n';
      in_run = false;
    } else if (!value.empty() && is_white(value[0])) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += ch;
      in_run = false;
    }
    i += length;
  }
  return out;
}

// One pass from left to right, so the output is not unescaped again: two backslashes and an n
// become one backslash and an n, not a line feed. Unknown escapes such as \d and a lone backslash
// at the end stay as they are.
std::string unescape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      char replacement = 0;
      switch (next) {
        case 'n': replacement = '\n'; break;
        case 't': replacement = '\t'; break;
        case 'r': replacement = '\r'; break;
        case '"': case '\'': case '`': case '$': case '\\': replacement = next; break;
        default: break;
      }
      // Zero marks an escape that is not recognised; the backslash is then copied and the next
      // character is handled in its own turn.
      if (replacement != 0) {
        out += replacement;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The score is the longest run of characters the two lines share, divided by the length of the
// longer line. "count()" and "count(1)" share "count(", so they score 6 / 8 = 0.75.
double line_similarity(std::string_view a, std::string_view b) {
  const auto x = scalars(a);
  const auto y = scalars(b);
  if (x.empty() || y.empty()) return 0.0;
  // Time grows with the product of the lengths. Two lines of 4096 characters reach the cap exactly
  // and are still compared; one more character in either scores 0.
  if (x.size() * y.size() > kSimilarityWorkCap) return 0.0;
  // Two rows of the table of common-suffix lengths.
  std::vector<std::size_t> previous(y.size() + 1, 0), current(y.size() + 1, 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // A cell depends on the previous row alone, so two rows suffice. Column 0 is not written and
      // stays zero as the starting value.
      current[j] = x[i - 1] == y[j - 1] ? previous[j - 1] + 1 : 0;
      best = std::max(best, current[j]);
    }
    // `current` now holds stale values, which the next pass overwrites before it reads them.
    std::swap(previous, current);
  }
  return static_cast<double>(best) / static_cast<double>(std::max(x.size(), y.size()));
}

std::optional<std::string> try_escape_normalized_match(std::string_view content, std::string_view old_text) {
  std::string unescaped = unescape_string(old_text);
  // If unescaping changed nothing, the result is merely the original text again.
  if (unescaped != old_text && contains(content, unescaped)) return unescaped;
  return std::nullopt;
}

std::optional<std::string> try_context_aware_match(std::string_view content, std::string_view old_text) {
  const auto old_lines = common::lines(old_text);
  const std::size_t n = old_lines.size();
  if (n < 2) return std::nullopt;
  const std::string_view first = trim(old_lines.front());
  const std::string_view last = trim(old_lines.back());
  // A blank anchor would match each blank line in the file and say nothing about the place.
  if (first.empty() || last.empty()) return std::nullopt;
  const auto lines = common::lines(content);
  for (std::size_t i = 0; i + n <= lines.size(); ++i) {
    if (trim(lines[i]) != first || trim(lines[i + n - 1]) != last) continue;
    // Without inner lines both anchors decide, and the division below would be by zero.
    if (n == 2) return joined(lines, i, n);
    std::size_t equal = 0;
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (trim(old_lines[k]) == trim(lines[i + k])) ++equal;
    }
    // At least half of the inner lines must agree. Of three inner lines, two equal ones give 0.67
    // and pass, while one gives 0.33 and fails. The first window that passes is taken.
    if (static_cast<double>(equal) / static_cast<double>(n - 2) >= 0.5) return joined(lines, i, n);
  }
  return std::nullopt;
}

std::optional<std::string> try_fuzzy_match(std::string_view content, std::string_view old_text) {
  const auto old_lines = common::lines(old_text);

  // 1. Line ends.
  {
    std::string bare;
    for (std::size_t i = 0; i < old_text.size(); ++i) {
      // A "\r" is dropped just before a "\n"; one standing elsewhere is kept.
      if (old_text[i] == '\r' && i + 1 < old_text.size() && old_text[i + 1] == '\n') continue;
      bare += old_text[i];
    }
    if (contains(content, bare)) return bare;
  }
  // 2. Trailing blanks.
  {
    std::string trimmed;
    for (std::size_t k = 0; k < old_lines.size(); ++k) {
      if (k > 0) trimmed += '\n';
      trimmed += trim_end(old_lines[k]);
    }
    if (!trimmed.empty() && contains(content, trimmed)) return trimmed;
  }
  // 3. Collapsed white space, anchored at the first word. No word ends the
  // whole search.
  {
    const std::string collapsed_old = collapse_whitespace(old_text);
    const auto word = first_word(collapsed_old);
    if (!word) return std::nullopt;
    for (std::size_t at = content.find(*word); at != std::string_view::npos;
         at = content.find(*word, at + word->size())) {
      // The rest starts at the word itself, so indentation before it is not part of the candidate.
      // An oldString that begins with white space therefore cannot match in this stage.
      const std::string_view rest = content.substr(at);
      const auto rest_lines = common::lines(rest);
      std::size_t matched = 0;
      while (matched < old_lines.size() && matched < rest_lines.size() &&
             trim(old_lines[matched]) == trim(rest_lines[matched])) {
        ++matched;
      }
      if (matched != old_lines.size()) continue;
      std::size_t length = 0;
      // Each line is counted with one line feed, and the last of these is taken off again. Lines
      // of 3 and 4 characters give 4 + 5 - 1 = 8.
      for (std::size_t k = 0; k < matched; ++k) length += rest_lines[k].size() + 1;
      length = length == 0 ? 0 : length - 1;
      length = std::min(length, rest.size());
      if (!is_char_boundary(rest, length)) return std::nullopt;
      const std::string_view candidate = rest.substr(0, length);
      // The trimmed comparison above ignores indentation; this one demands white space in the same
      // places, though not of the same width. A tab matches two spaces, but not none.
      if (collapse_whitespace(candidate) == collapsed_old) return std::string(candidate);
    }
  }
  // 4. Surrounding white space.
  {
    // Stage 3 found a word, so the trimmed text cannot be empty here.
    const std::string_view trimmed = trim(old_text);
    if (trimmed != old_text && contains(content, trimmed)) return std::string(trimmed);
  }
  const auto lines = common::lines(content);
  // 5. First-line anchor, every line equal when trimmed.
  if (!old_lines.empty() && !trim(old_lines.front()).empty()) {
    const std::string_view first = trim(old_lines.front());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (trim(lines[i]) != first) continue;
      if (i + old_lines.size() > lines.size()) continue;
      bool all = true;
      for (std::size_t k = 0; k < old_lines.size() && all; ++k) all = trim(old_lines[k]) == trim(lines[i + k]);
      // The file's own lines are returned, with their indentation, since these are what must be
      // replaced.
      if (all) return joined(lines, i, old_lines.size());
    }
  }
  // 6. First- and last-line anchor with per-line similarity.
  if (old_lines.size() >= 3 && !trim(old_lines.front()).empty() && !trim(old_lines.back()).empty()) {
    const std::size_t n = old_lines.size();
    struct Candidate {
      std::size_t start;
      double score;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i + n <= lines.size(); ++i) {
      if (trim(lines[i]) != trim(old_lines.front()) || trim(lines[i + n - 1]) != trim(old_lines.back())) continue;
      std::size_t matched = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::string_view a = trim(old_lines[k]);
        const std::string_view b = trim(lines[i + k]);
        // Two blank lines agree, but a blank line and a filled one do not. Similarity must exceed
        // 0.8, so small typos pass.
        if (a == b || (!a.empty() && !b.empty() && line_similarity(a, b) > 0.8)) ++matched;
      }
      candidates.push_back({i, static_cast<double>(matched) / static_cast<double>(n)});
    }
    if (!candidates.empty()) {
      // A single place is accepted on its anchors alone. Among several, the anchors give at least
      // 2 / n: with 8 lines that is 0.25, so some inner line must agree too.
      const double threshold = candidates.size() == 1 ? 0.0 : 0.3;
      std::optional<Candidate> best;
      for (const auto& c : candidates) {
        if (c.score < threshold) continue;
        // On equal scores the later place wins.
        if (!best || c.score >= best->score) best = c;
      }
      if (best) return joined(lines, best->start, n);
    }
  }
  // 7. Escape sequences.
  if (auto unescaped = try_escape_normalized_match(content, old_text)) return unescaped;
  // 8. Context.
  return try_context_aware_match(content, old_text);
}

}  // namespace brenvik_tools_fs::edit
