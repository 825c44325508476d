/*
 * Translates a shell-style glob into an RE2 expression once, then matches whole texts against it.
 * compile() walks the pattern character by character, appending quoted literals, wildcards,
 * classes and alternations to the regex. The pattern, and any text that is not valid UTF-8, goes
 * through append_lossy_utf8() first, because RE2 is set to read UTF-8. Separators get no special
 * treatment, so a star also runs across "/".
 */
#include "platform/walk/shell_glob.hpp"

#include <re2/re2.h>

#include <platform/text/utf8.hpp>

namespace platform::walk {

namespace {

// One UTF-8 character of `text` at `at` (a lone invalid byte counts as one).
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence running past the end counts as one byte, which also keeps the loop below within
  // bounds.
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Quoting keeps regex operators literal: a "." in the glob becomes "\." and matches just a dot.
void append_literal(std::string& out, std::string_view character) {
  out += RE2::QuoteMeta(re2::StringPiece(character.data(), character.size()));
}

// A class member, escaped for an RE2 class.
void append_class_char(std::string& out, std::string_view character) {
  // The characters special inside a class are single bytes, so longer ones need no escape.
  if (character.size() == 1) {
    const char c = character.front();
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out += '\\';
  }
  out += character;
}

}  // namespace

// RE2 can be neither copied nor moved, so it lives behind a shared pointer. Error logging is off
// since compile() returns the message itself, and dot_nl lets "?" and "*" match newlines.
struct ShellGlob::Compiled {
  explicit Compiled(const std::string& regex) : re(regex, options()) {}
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_dot_nl(true);
    o.set_encoding(RE2::Options::EncodingUTF8);
    return o;
  }
  RE2 re;
};

ShellGlob::ShellGlob(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
ShellGlob::~ShellGlob() = default;
// The moved-from object no longer holds a regex, and matches() on it would dereference null.
ShellGlob::ShellGlob(ShellGlob&&) noexcept = default;
ShellGlob& ShellGlob::operator=(ShellGlob&&) noexcept = default;

tl::expected<ShellGlob, PatternError> ShellGlob::compile(std::string_view pattern) {
  std::string valid;
  platform::text::append_lossy_utf8(valid, pattern);
  const std::string_view p = valid;
  // Messages quote the pattern as the caller gave it, not the converted copy.
  auto fail = [&](std::string_view reason) {
    return tl::unexpected(PatternError{"Invalid glob pattern '" + std::string(pattern) + "': " + std::string(reason)});
  };
  std::string regex;
  bool in_group = false;
  std::size_t at = 0;
  while (at < p.size()) {
    const char c = p[at];
    if (c == '\\') {
      if (at + 1 >= p.size()) return fail("dangling escape at the end");
      const std::size_t length = character_length(p, at + 1);
      append_literal(regex, p.substr(at + 1, length));
      at += 1 + length;
    } else if (c == '*') {
      while (at < p.size() && p[at] == '*') ++at;
      regex += "(?:.*)";
    } else if (c == '?') {
      regex += '.';
      ++at;
    } else if (c == '{') {
      // One flag is enough because groups cannot nest. "*.{h,cpp}" becomes "(?:.*)\.(?:h|cpp)";
      // outside a group, "," and "}" are literals.
      if (in_group) return fail("nested alternate groups are not allowed");
      in_group = true;
      regex += "(?:";
      ++at;
    } else if (c == '}' && in_group) {
      in_group = false;
      regex += ')';
      ++at;
    } else if (c == ',' && in_group) {
      regex += '|';
      ++at;
    } else if (c == '[') {
      std::size_t i = at + 1;
      std::string cls = "[";
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        cls += '^';
        ++i;
      }
      bool first = true;
      bool closed = false;
      bool any = false;
      while (i < p.size()) {
        // As the first member "]" is taken literally, so "[]a]" accepts "]" or "a".
        if (p[i] == ']' && !first) {
          closed = true;
          ++i;
          break;
        }
        first = false;
        if (p[i] == '\\') {
          if (i + 1 >= p.size()) return fail("dangling escape at the end");
          ++i;
        }
        const std::size_t length = character_length(p, i);
        const std::string_view low = p.substr(i, length);
        i += length;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          ++i;
          if (p[i] == '\\') {
            if (i + 1 >= p.size()) return fail("dangling escape at the end");
            ++i;
          }
          const std::size_t high_length = character_length(p, i);
          const std::string_view high = p.substr(i, high_length);
          i += high_length;
          // Comparing bytes works here because UTF-8 sorts in code point order, also between
          // characters of different lengths.
          if (high < low) return fail("invalid character range");
          append_class_char(cls, low);
          cls += '-';
          append_class_char(cls, high);
        } else {
          append_class_char(cls, low);
        }
        any = true;
      }
      if (!closed || !any) return fail("unclosed character class");
      cls += ']';
      regex += cls;
      at = i;
    } else {
      const std::size_t length = character_length(p, at);
      append_literal(regex, p.substr(at, length));
      at += length;
    }
  }
  if (in_group) return fail("unclosed alternate group");
  auto compiled = std::make_shared<const Compiled>(regex);
  // Catches what the translation cannot foresee, such as an expression over RE2's memory budget.
  if (!compiled->re.ok()) return fail(compiled->re.error());
  return ShellGlob(std::move(compiled));
}

bool ShellGlob::matches(std::string_view text) const {
  // Valid text is matched in place without a copy. FullMatch ties both ends, so "a" does not match
  // "ab".
  if (platform::text::is_valid_utf8(text)) {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled_->re);
  }
  std::string valid;
  platform::text::append_lossy_utf8(valid, text);
  return RE2::FullMatch(valid, compiled_->re);
}

}  // namespace platform::walk
