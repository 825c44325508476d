#pragma once
// Text helpers shared by the memory engine: counting and cutting by
// characters, folding onto one line, the search tokeniser, and Python string
// literals. A character is a Unicode scalar value; texts are UTF-8. Pure
// functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace memory_domain::text {

// The number of characters.
std::size_t char_len(std::string_view text);

// The first `count` characters (all of the text when shorter).
std::string_view take_chars(std::string_view text, std::size_t count);

// The text itself when it has at most `limit` characters; else its first
// limit − 1 characters without trailing white space, then "…" (just "…" for a
// limit of 0; the empty text stays empty).
std::string clip(std::string_view text, std::size_t limit);

// Runs of white space folded to one space, none at either end.
std::string one_line(std::string_view text);

// The first `max_chars` characters of one_line(text), read only as far as they
// need; `more` when one_line(text) goes on beyond them.
struct OneLinePrefix {
  std::string text;
  bool more = false;
};
OneLinePrefix one_line_prefix(std::string_view text, std::size_t max_chars);

// A lower-case word without its plural ending: "parties" → "party",
// "cats" → "cat"; "bus", "glass", "status" and "analysis" stay.
std::string stem(std::string_view word);

// The search tokens of a text in order, repeats kept: lower-cased, split at
// every character other than a–z, 0–9 and æøåäöü, words under two characters
// and stop words dropped, the rest stemmed.
std::vector<std::string> tokenize(std::string_view text);

// The same tokens handed one at a time, with no string made per token; a
// token's view lasts until `token` returns.
class TokenVisitor {
 public:
  virtual void token(std::string_view token) = 0;

 protected:
  ~TokenVisitor() = default;
};
void for_each_token(std::string_view text, TokenVisitor& visit);

// Appends `text` as a Python string literal: single quotes unless the text has
// a ' and no ", backslash, the chosen quote, \t \n \r escaped, other control
// characters and DEL as \xNN; nothing from U+0080 up is escaped.
void push_python_repr(std::string& out, std::string_view text);

}  // namespace memory_domain::text
