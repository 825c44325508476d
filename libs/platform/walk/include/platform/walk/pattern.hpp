#pragma once
// One gitignore-style pattern, matched against a path relative to a base
// folder ("src/app/main.ts", components separated by "/").
//
// Rules: "*" and "?" stay within one component, "**" as a whole component
// spans any number of components (zero included), a "**" inside a component
// acts as "*", "[...]" classes with ranges and "!" or "^" negation, "\"
// escapes the next character, a pattern without "/" (a trailing one aside)
// matches an entry's name at any depth, a pattern with "/" before its end is
// anchored at the base, a trailing "/" matches folders only. Matching is
// case-sensitive and works on UTF-8 characters (a byte that is not valid
// UTF-8 counts as one character).
//
// `Syntax::Glob` reads the text as one positive pattern: "!" and "#" are
// literal and trailing blanks are kept. `Syntax::IgnoreLine` reads a line of
// an ignore file: "#" starts a comment, "!" negates, unescaped trailing blanks
// are dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::walk {

struct PatternError {
  std::string text;  // "Invalid glob pattern '<pattern>': <reason>"
  const std::string& message() const { return text; }
};

enum class Syntax { Glob, IgnoreLine };

class Pattern {
 public:
  // The compiled pattern; nothing for a blank or comment line of an ignore file.
  static tl::expected<std::optional<Pattern>, PatternError> compile(std::string_view text, Syntax syntax);

  bool matches(std::string_view relative_path, bool is_folder) const;

  bool negated() const { return negated_; }
  bool folders_only() const { return folders_only_; }
  bool anchored() const { return anchored_; }

  struct Token {
    enum class Kind : std::uint8_t { Literal, AnyChar, Star, Class };
    Kind kind;
    std::string literal;  // one character's bytes (Literal)
    bool negated = false;  // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
  };
  // One component of the pattern; `globstar` for a whole-component "**".
  struct Component {
    bool globstar = false;
    std::vector<Token> tokens;
  };

 private:
  std::vector<Component> components_;
  bool negated_ = false;
  bool folders_only_ = false;
  bool anchored_ = false;
};

}  // namespace platform::walk
