#include "memory_domain/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <platform/text/utf8.hpp>

namespace memory_domain::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character starting at text[pos] and its length in bytes; a byte that
// starts no valid sequence counts as one character of its own.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const std::size_t left = text.size() - pos;
  auto cont = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]) & 0x3F; };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && left >= 2 && is_continuation(static_cast<unsigned char>(text[pos + 1]))) {
    len = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | cont(1));
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3 && is_continuation(static_cast<unsigned char>(text[pos + 1])) &&
      is_continuation(static_cast<unsigned char>(text[pos + 2]))) {
    len = 3;
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2));
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && left >= 4 && is_continuation(static_cast<unsigned char>(text[pos + 1])) &&
      is_continuation(static_cast<unsigned char>(text[pos + 2])) &&
      is_continuation(static_cast<unsigned char>(text[pos + 3]))) {
    len = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3));
  }
  len = 1;
  return 0xFFFD;
}

// The 55 stop words, compared before stemming.
constexpr std::array<std::string_view, 55> kStopWords = {
    "a",     "an",    "and",  "are",  "as",    "at",   "be",   "but",   "by",    "do",    "does",
    "for",   "from",  "has",  "have", "i",     "in",   "is",   "it",    "its",   "me",    "my",
    "of",    "on",    "or",   "our",  "so",    "that", "the",  "their", "them",  "then",  "there",
    "these", "they",  "this", "to",   "was",   "we",   "were", "what",  "when",  "where", "which",
    "who",   "why",   "will", "with", "you",   "your", "about", "can",  "how",   "just",  "not"};

// A word of at most five bytes packed into one integer, its length in the
// top byte, so a stop-word test is a few integer comparisons.
constexpr std::uint64_t pack_short(std::string_view word) {
  std::uint64_t v = static_cast<std::uint64_t>(word.size()) << 56;
  for (std::size_t i = 0; i < word.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(word[i])) << (8 * i);
  return v;
}

// Every stop word has at most five letters.
bool is_stop_word(std::string_view word) {
  constexpr std::size_t kLongest = 5;
  if (word.size() > kLongest) return false;
  static const auto packed = [] {
    std::array<std::uint64_t, kStopWords.size()> t{};
    for (std::size_t i = 0; i < kStopWords.size(); ++i) t[i] = pack_short(kStopWords[i]);
    std::sort(t.begin(), t.end());
    return t;
  }();
  return std::binary_search(packed.begin(), packed.end(), pack_short(word));
}

// æ ø å ä ö ü: two-byte sequences C3 A6, C3 B8, C3 A5, C3 A4, C3 B6, C3 BC.
bool is_extra_word_letter(unsigned char second) {
  return second == 0xA6 || second == 0xB8 || second == 0xA5 || second == 0xA4 || second == 0xB6 ||
         second == 0xBC;
}

// The stem of a word of `chars` characters: how many of its bytes it keeps,
// and whether a "y" follows them.
struct StemCut {
  std::size_t keep;
  bool add_y;
};

// The suffixes are literals, so each test compiles to a comparison of a few
// bytes (no call to memcmp for a length known only at run time).
StemCut stem_cut(std::string_view word, std::size_t chars) {
  if (chars > 4 && word.ends_with("ies")) return {word.size() - 3, true};
  if (chars >= 4 && word.ends_with('s') && !word.ends_with("ss") && !word.ends_with("us") && !word.ends_with("is"))
    return {word.size() - 1, false};
  return {word.size(), false};
}

// Hands on the token of one word of `chars` characters, if it makes one.
// `scratch` holds a stem that gains a "y".
void finish_word(std::string_view word, std::size_t chars, TokenVisitor& visit, std::string& scratch) {
  if (chars < 2 || is_stop_word(word)) return;
  const StemCut cut = stem_cut(word, chars);
  if (!cut.add_y) {
    visit.token(word.substr(0, cut.keep));
    return;
  }
  scratch.assign(word.substr(0, cut.keep));
  scratch.push_back('y');
  visit.token(scratch);
}

// Collects the tokens as strings.
class TokenList final : public TokenVisitor {
 public:
  explicit TokenList(std::vector<std::string>& out) : out_(out) {}
  void token(std::string_view t) override { out_.emplace_back(t); }

 private:
  std::vector<std::string>& out_;
};

}  // namespace

std::size_t char_len(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII eight bytes at a time: each such byte is one character.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      n += 8;
      pos += 8;
    }
    if (pos == text.size()) break;
    std::size_t len = 0;
    decode(text, pos, len);
    pos += len;
    ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view text, std::size_t count) {
  return platform::text::first_chars(text, count);
}

std::string clip(std::string_view text, std::size_t limit) {
  if (char_len(text) <= limit) return std::string(text);
  std::string_view kept = limit == 0 ? std::string_view() : take_chars(text, limit - 1);
  // Drop trailing white space, one character at a time from the end.
  while (!kept.empty()) {
    std::size_t start = kept.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(kept[start]))) --start;
    std::size_t len = 0;
    const char32_t c = decode(kept, start, len);
    if (start + len != kept.size() || !platform::text::is_whitespace(c)) break;
    kept = kept.substr(0, start);
  }
  std::string out(kept);
  out += "\xE2\x80\xA6";
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    const char32_t c = decode(text, pos, len);
    if (platform::text::is_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(pos, len));
  }
  return out;
}

OneLinePrefix one_line_prefix(std::string_view text, std::size_t max_chars) {
  // Characters are counted by their lead bytes, as in the whole line.
  const auto leads = [](std::string_view bytes) {
    std::size_t n = 0;
    for (char b : bytes) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
    return n;
  };
  const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); };
  const auto plain_ascii = [&](unsigned char b) { return b < 0x80 && !ascii_space(b); };
  OneLinePrefix out;
  // Most texts are short ASCII with single spaces between words: their one
  // line is the text itself.
  if (text.size() <= max_chars && !text.empty() && text.front() != ' ' && text.back() != ' ') {
    bool simple = true;
    for (std::size_t i = 0; simple && i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      simple = b == ' ' ? text[i - 1] != ' ' : plain_ascii(b);
    }
    if (simple) {
      out.text.assign(text);
      return out;
    }
  }
  out.text.reserve(std::min(text.size(), max_chars));
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (ascii_space(static_cast<unsigned char>(text[pos]))) {
      // White space without decoding it.
      pending_space = !out.text.empty();
      len = 1;
      continue;
    }
    if (plain_ascii(static_cast<unsigned char>(text[pos]))) {
      // A run of ASCII that is not white space: one character per byte,
      // taken whole (as far as it fits).
      std::size_t end = pos + 1;
      while (end < text.size() && plain_ascii(static_cast<unsigned char>(text[end]))) ++end;
      if (pending_space) {
        if (chars == max_chars) {
          out.more = true;
          return out;
        }
        out.text.push_back(' ');
        ++chars;
        pending_space = false;
      }
      const std::size_t run = end - pos;
      if (chars + run > max_chars) {
        out.text.append(text.substr(pos, max_chars - chars));
        out.more = true;
        return out;
      }
      out.text.append(text.substr(pos, run));
      chars += run;
      len = run;
      continue;
    }
    const char32_t c = decode(text, pos, len);
    if (platform::text::is_whitespace(c)) {
      pending_space = !out.text.empty();
      continue;
    }
    if (pending_space) {
      if (chars == max_chars) {
        out.more = true;
        return out;
      }
      out.text.push_back(' ');
      ++chars;
    }
    pending_space = false;
    const std::string_view piece = text.substr(pos, len);
    const std::size_t piece_chars = leads(piece);
    if (piece_chars > 0 && chars + piece_chars > max_chars) {
      out.more = true;
      return out;
    }
    out.text.append(piece);
    chars += piece_chars;
  }
  return out;
}

std::string stem(std::string_view word) {
  const StemCut cut = stem_cut(word, char_len(word));
  std::string out(word.substr(0, cut.keep));
  if (cut.add_y) out.push_back('y');
  return out;
}

// Words are views into the one lower-cased copy of the text.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 16);
  TokenList list(out);
  for_each_token(text, list);
  return out;
}

// Lower case as platform::text::to_lower gives it. Lower-casing is per
// character except for capital sigma, so without one the ASCII bytes take a
// plain loop and only the runs of other bytes go through the full mapping.
static std::string lowered_for_tokens(std::string_view text) {
  if (text.find("\xCE\xA3") != std::string_view::npos) return platform::text::to_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > pos) {
      // An ASCII run: copied at once, then lowered in place.
      const std::size_t at = out.size();
      out.append(text.data() + pos, end - pos);
      for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it)
        if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it + 32);
      pos = end;
      if (pos == text.size()) break;
    }
    end = pos + 1;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    platform::text::append_lower(out, text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

void for_each_token(std::string_view text, TokenVisitor& visit) {
  const std::string lower = lowered_for_tokens(text);
  const std::string_view all(lower);
  std::string scratch;
  std::size_t start = 0;
  std::size_t chars = 0;
  const std::size_t size = all.size();
  for (std::size_t pos = 0; pos < size;) {
    const auto b = static_cast<unsigned char>(all[pos]);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      if (chars++ == 0) start = pos;
      ++pos;
      continue;
    }
    if (b == 0xC3 && pos + 1 < size && is_extra_word_letter(static_cast<unsigned char>(all[pos + 1]))) {
      if (chars++ == 0) start = pos;
      pos += 2;
      continue;
    }
    // Any other character ends the word; skip the whole of it.
    if (chars > 0) {
      finish_word(all.substr(start, pos - start), chars, visit, scratch);
      chars = 0;
    }
    std::size_t len = 1;
    if (b >= 0x80) decode(all, pos, len);
    pos += len;
  }
  if (chars > 0) finish_word(all.substr(start), chars, visit, scratch);
}

void push_python_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (ch == quote) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

}  // namespace memory_domain::text
