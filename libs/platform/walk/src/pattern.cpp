/*
 * Compiles glob text into a list of path components and tests relative paths against it. compile()
 * trims and classifies the line, splits it at unescaped separators and hands the non-empty parts
 * to Parser, which turns them into tokens or a globstar marker. matches() cuts the path into names
 * and fills a table backwards, calling component_matches() where a plain component meets a name.
 * Pattern and name are both read through character(), so byte lengths and code points agree even
 * in malformed UTF-8. Parse failures come back as a PatternError quoting the whole pattern.
 */
#include "platform/walk/pattern.hpp"

namespace platform::walk {

namespace {

// One character of `text` at `at`: its length in bytes and its code point. A
// byte that does not start a valid UTF-8 sequence is one character of its own,
// numbered above the Unicode range so that it never equals a real one.
std::pair<std::size_t, char32_t> character(std::string_view text, std::size_t at) {
  // `at` must be below text.size(). For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC, with
  // length 3.
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {1, b0};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return {1, 0x110000 + b0};
  }
  // Checked before the loop reads ahead: a sequence cut off by the end of the text counts its lead
  // byte alone.
  if (at + length > text.size()) return {1, 0x110000 + b0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return {1, 0x110000 + b0};
    value = (value << 6) | (b & 0x3F);
  }
  // `minimum` rejects overlong forms: C0 80 decodes to 0, below 0x80, so C0 becomes a one-byte
  // character numbered 0x1100C0. Surrogates are refused too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {1, 0x110000 + b0};
  return {length, value};
}

struct Parser {
  std::string_view pattern;  // the whole text, for messages
  tl::unexpected<PatternError> fail(std::string_view reason) const {
    return tl::unexpected(PatternError{"Invalid glob pattern '" + std::string(pattern) + "': " + std::string(reason)});
  }

  // A globstar must be the entire component; in "a**b" the two stars collapse into one Star token
  // that stays within a single name.
  tl::expected<Pattern::Component, PatternError> component(std::string_view raw) const {
    Pattern::Component out;
    if (raw == "**") {
      out.globstar = true;
      return out;
    }
    using Kind = Pattern::Token::Kind;
    std::size_t at = 0;
    while (at < raw.size()) {
      const char c = raw[at];
      if (c == '\\') {
        if (at + 1 >= raw.size()) return fail("dangling escape at the end");
        const auto [length, value] = character(raw, at + 1);
        (void)value;
        // Stored as a Literal whatever the character is, so "\*" matches a star and "\[" opens no
        // class.
        out.tokens.push_back({Kind::Literal, std::string(raw.substr(at + 1, length)), false, {}});
        at += 1 + length;
      } else if (c == '*') {
        if (out.tokens.empty() || out.tokens.back().kind != Kind::Star) out.tokens.push_back({Kind::Star, {}, false, {}});
        ++at;
      } else if (c == '?') {
        out.tokens.push_back({Kind::AnyChar, {}, false, {}});
        ++at;
      } else if (c == '[') {
        Pattern::Token token{Kind::Class, {}, false, {}};
        std::size_t i = at + 1;
        if (i < raw.size() && (raw[i] == '!' || raw[i] == '^')) {
          token.negated = true;
          ++i;
        }
        bool first = true;
        bool closed = false;
        while (i < raw.size()) {
          // A "]" in first place is a member, also after the negation mark: "[]a]" holds "]" and
          // "a", while "[]" is unclosed.
          if (raw[i] == ']' && !first) {
            closed = true;
            ++i;
            break;
          }
          first = false;
          // Reads one member, escaped or not, and moves `i` past it; `i` must be inside `raw` on
          // entry. False means a backslash had nothing after it.
          auto read = [&](char32_t& value) -> bool {
            if (raw[i] == '\\') {
              if (i + 1 >= raw.size()) return false;
              ++i;
            }
            const auto [length, v] = character(raw, i);
            value = v;
            i += length;
            return true;
          };
          char32_t low = 0;
          if (!read(low)) return fail("dangling escape at the end");
          char32_t high = low;
          // A "-" just before "]" is an ordinary member, so "[a-]" holds "a" and "-". A single
          // member is stored as a range with equal ends.
          if (i + 1 < raw.size() && raw[i] == '-' && raw[i + 1] != ']') {
            ++i;
            if (!read(high)) return fail("dangling escape at the end");
            if (high < low) return fail("invalid character range");
          }
          token.ranges.emplace_back(low, high);
        }
        if (!closed) return fail("unclosed character class");
        out.tokens.push_back(std::move(token));
        at = i;
      } else {
        const auto [length, value] = character(raw, at);
        (void)value;
        out.tokens.push_back({Kind::Literal, std::string(raw.substr(at, length)), false, {}});
        at += length;
      }
    }
    return out;
  }
};

// `length` and `value` must come from character() at the same `at`. Star answers false because
// component_matches() handles it before calling here.
bool token_matches(const Pattern::Token& token, std::string_view name, std::size_t at, std::size_t length,
                   char32_t value) {
  using Kind = Pattern::Token::Kind;
  switch (token.kind) {
    case Kind::AnyChar:
      return true;
    case Kind::Literal:
      return name.substr(at, length) == token.literal;
    case Kind::Class: {
      bool inside = false;
      for (const auto& [low, high] : token.ranges) {
        if (value >= low && value <= high) {
          inside = true;
          break;
        }
      }
      return inside != token.negated;
    }
    case Kind::Star:
      return false;
  }
  return false;
}

// Glob matching of one component; the last star is retried one character
// further on a mismatch, which is enough because stars cannot cross "/".
bool component_matches(const std::vector<Pattern::Token>& tokens, std::string_view name) {
  using Kind = Pattern::Token::Kind;
  // With "*ab" on "aab", the star first takes nothing, "b" fails at the second "a", the star then
  // takes one character and "ab" fits the rest.
  std::size_t t = 0, n = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;  // token after the star, name position
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Kind::Star) {
      // A later star replaces the remembered one, and starts by taking no characters.
      star.emplace(++t, n);
      continue;
    }
    const auto [length, value] = character(name, n);
    if (t < tokens.size() && token_matches(tokens[t], name, n, length, value)) {
      ++t;
      n += length;
      continue;
    }
    if (!star) return false;
    // The star takes one more character.
    const auto [skip, ignored] = character(name, star->second);
    (void)ignored;
    star->second += skip;
    t = star->first;
    n = star->second;
  }
  while (t < tokens.size() && tokens[t].kind == Kind::Star) ++t;
  // The name is used up here, so leftover tokens other than stars mean failure: "ab?" does not
  // match "ab".
  return t == tokens.size();
}

}  // namespace

// An empty optional means the ignore line holds no pattern (blank, comment or a lone "!"), which
// callers can tell apart from an error.
tl::expected<std::optional<Pattern>, PatternError> Pattern::compile(std::string_view text, Syntax syntax) {
  const Parser parser{text};
  Pattern out;
  std::string_view body = text;
  if (syntax == Syntax::IgnoreLine) {
    if (body.empty() || body.front() == '#') return std::optional<Pattern>();
    // Unescaped trailing blanks do not count.
    std::size_t end = body.size();
    while (end > 0 && body[end - 1] == ' ') {
      std::size_t slashes = 0;
      // An odd run of backslashes escapes the blank, so it stays. After an even run the
      // backslashes escape one another and the blank is dropped.
      for (std::size_t i = end - 1; i > 0 && body[i - 1] == '\\'; --i) ++slashes;
      if (slashes % 2 == 1) break;
      --end;
    }
    body = body.substr(0, end);
    if (!body.empty() && body.front() == '!') {
      out.negated_ = true;
      body.remove_prefix(1);
    }
    if (body.empty()) return std::optional<Pattern>();
  }
  if (body.empty()) return parser.fail("empty pattern");

  // Split at unescaped separators.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Skips the escaped character so that it cannot split. Brackets give no such cover: "[a/b]" is
    // split at its separator.
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == '/') {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(body.substr(start));
  // A trailing separator: folders only.
  if (parts.size() > 1 && parts.back().empty()) {
    // Removed before anchoring is decided, so "foo/" still matches at any depth, whereas "/foo"
    // keeps two parts and is anchored.
    out.folders_only_ = true;
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  }
  // A separator before the end anchors the pattern at the base.
  out.anchored_ = parts.size() > 1;
  for (const auto part : parts) {
    if (part.empty()) continue;  // a leading "/" or a doubled one
    auto component = parser.component(part);
    if (!component) return tl::unexpected(component.error());
    out.components_.push_back(std::move(*component));
  }
  if (out.components_.empty()) return parser.fail("empty pattern");
  // The leading globstar may stand for no names, so "foo" matches both "foo" and "a/b/foo".
  if (!out.anchored_ && !out.components_.front().globstar) {
    Component any;
    any.globstar = true;
    out.components_.insert(out.components_.begin(), std::move(any));
  }
  return std::optional<Pattern>(std::move(out));
}

// The negation flag is not consulted here; the result says just whether the path fits the pattern.
bool Pattern::matches(std::string_view relative_path, bool is_folder) const {
  if (folders_only_ && !is_folder) return false;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative_path.size(); ++i) {
    if (i == relative_path.size() || relative_path[i] == '/') {
      if (i > start) names.push_back(relative_path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (names.empty()) return false;
  const std::size_t p = components_.size();
  const std::size_t m = names.size();
  // reach[i][j]: pattern components from i match names from j. Filled from
  // the back; a trailing "**" needs at least one name (it stands for what is
  // inside a folder, not the folder).
  std::vector<char> reach((p + 1) * (m + 1), 0);
  // Rows are m + 1 wide, leaving a column for "no names left". A cell depends on the row below and
  // the cell to its right, hence both loops run downwards.
  auto at = [&](std::size_t i, std::size_t j) -> char& { return reach[i * (m + 1) + j]; };
  at(p, m) = 1;
  for (std::size_t i = p; i-- > 0;) {
    const Component& component = components_[i];
    for (std::size_t j = m + 1; j-- > 0;) {
      bool ok = false;
      if (component.globstar) {
        const bool trailing = i + 1 == p;
        if (!trailing && at(i + 1, j)) ok = true;
        if (!ok && j < m && (at(i, j + 1) || (trailing && j + 1 == m) || at(i + 1, j + 1))) ok = true;
      } else if (j < m) {
        ok = at(i + 1, j + 1) && component_matches(component.tokens, names[j]);
      }
      at(i, j) = ok ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

}  // namespace platform::walk
