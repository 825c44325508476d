#pragma once
// A text that every match of a regular expression contains, found from the
// expression's source, so a search can look for that text with memchr and
// run the expression only on the lines that hold it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik_tools_fs::file_scan {

// The best run of plain characters that every match of `pattern` (RE2
// syntax, case-sensitive, already known to compile) must contain, or nothing
// when no such run can be told from the source. Only constructs whose
// meaning is certain count: a run stops at any class, group, anchor or
// escape that is not a plain punctuation character; a top-level "|", "\Q",
// a numbered escape, a brace that starts no repetition or a case-insensitive
// flag gives nothing at all. The run never holds a line feed.
std::optional<std::string> required_literal(std::string_view pattern);

// Finds `literal` in a buffer, starting the scan at the literal's rarest
// byte (by a rough frequency of bytes in source text and prose).
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);
  const std::string& literal() const { return literal_; }
  // The offset of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  std::string literal_;
  std::size_t rare_ = 0;  // offset of the byte memchr looks for
};

}  // namespace brenvik_tools_fs::file_scan
