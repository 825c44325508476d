#include "ostrel_crash_reports/redact.hpp"

#include <array>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel_crash_reports::redact {

namespace {

// Longer prefixes of one family come before the generic "sk-", so a key keeps
// its own prefix in the output.
constexpr std::array<std::string_view, 10> kPrefixes = {
    "sk-ant-", "sk-proj-", "sk-live-", "sk-test-", "sk-", "xoxb-", "xoxp-", "ghp_", "github_pat_", kAccountKeyPrefix,
};

constexpr bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '*';
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte classes for the token scan: bit 1 a token character, bit 2 a letter
// that some prefix starts with (either case).
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    classes[c] = is_token_char(static_cast<unsigned char>(c)) ? 1 : 0;
  }
  for (std::string_view prefix : kPrefixes) {
    const auto first = static_cast<unsigned char>(prefix.front());
    classes[first] |= 2;
    if (first >= 'a' && first <= 'z') classes[first - 'a' + 'A'] |= 2;
  }
  return classes;
}();

bool starts_with_lower(std::string_view token, std::string_view prefix) {
  if (token.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(token[i]) != prefix[i]) return false;
  }
  return true;
}

// The prefix a token is redacted under, or empty when it stays as it is.
std::string_view key_prefix(std::string_view token) {
  for (std::string_view prefix : kPrefixes) {
    if (token.size() > prefix.size() && starts_with_lower(token, prefix)) return prefix;
  }
  return {};
}

// Unicode white space at either end, as UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        changed = true;
      }
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return s;
}


// The first letters of the prefixes, once each: lower-case letters, which
// the scan below finds in either case by setting bit 5.
static_assert([] {
  for (std::string_view prefix : kPrefixes) {
    if (prefix.front() < 'a' || prefix.front() > 'z') return false;
  }
  return true;
}());
constexpr auto kFirstLetters = [] {
  std::array<char, kPrefixes.size()> letters{};
  std::size_t count = 0;
  for (std::string_view prefix : kPrefixes) {
    bool seen = false;
    for (std::size_t i = 0; i < count; ++i) seen = seen || letters[i] == prefix.front();
    if (!seen) letters[count++] = prefix.front();
  }
  return std::pair(letters, count);
}();

// The first i >= from where a token starts with a prefix's first letter
// (the byte before is no token character), or n. Sixteen bytes at a time
// where SSE2 is there: the class tests as range compares, which leave bytes
// of 0x80 and above out as the table does.
std::size_t next_candidate(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return kClasses[static_cast<unsigned char>(text[i])]; };
  std::size_t i = from;
  if (i == 0 && n > 0) {
    if ((at(0) & 2) != 0) return 0;
    i = 1;
  }
#if defined(__SSE2__)
  const auto in_range = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), v));
  };
  const auto token = [&](__m128i v) {
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i t = _mm_or_si128(in_range(folded, 'a', 'z'), in_range(v, '0', '9'));
    t = _mm_or_si128(t, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    t = _mm_or_si128(t, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    return _mm_or_si128(t, _mm_cmpeq_epi8(v, _mm_set1_epi8('*')));
  };
  const auto& [letters, count] = kFirstLetters;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i - 1));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i first = _mm_setzero_si128();
    for (std::size_t l = 0; l < count; ++l) {
      first = _mm_or_si128(first, _mm_cmpeq_epi8(folded, _mm_set1_epi8(letters[l])));
    }
    const int starts = _mm_movemask_epi8(_mm_andnot_si128(token(before), first));
    if (starts != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(starts)));
  }
#endif
  for (; i < n; ++i) {
    if ((at(i) & 2) != 0 && (at(i - 1) & 1) == 0) return i;
  }
  return n;
}
}  // namespace

std::string redact_with(std::string_view text, std::span<const std::string> secrets) {
  std::string replaced_text;
  std::string_view current = text;
  for (const std::string& raw : secrets) {
    const std::string_view secret = trim_unicode_space(raw);
    if (secret.size() <= 11) continue;
    std::string replaced;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = current.find(secret, from);
      if (at == std::string::npos) break;
      replaced.append(current, from, at - from);
      replaced += "[redacted key]";
      from = at + secret.size();
    }
    if (from == 0) continue;
    replaced.append(current, from);
    replaced_text = std::move(replaced);
    current = replaced_text;
  }

  // Only a token that starts with a prefix's first letter can change: the
  // scan stops at those alone, and the text between is copied in one piece.
  std::string out;
  out.reserve(current.size());
  std::size_t copied = 0;
  const std::size_t n = current.size();
  const auto at = [&](std::size_t i) { return kClasses[static_cast<unsigned char>(current[i])]; };
  for (std::size_t i = next_candidate(current, 0); i < n; i = next_candidate(current, i)) {
    std::size_t end = i + 1;
    while (end < n && (at(end) & 1) != 0) ++end;
    if (const std::string_view prefix = key_prefix(current.substr(i, end - i)); !prefix.empty()) {
      out.append(current, copied, i - copied);
      out += prefix;
      out += "[redacted]";
      copied = end;
    }
    i = end;
  }
  out.append(current, copied);
  return out;
}

}  // namespace ostrel_crash_reports::redact
