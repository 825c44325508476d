#pragma once
// Small pure text functions shared by the SourceBooks store, wiki and chat.
// Lengths are counted in Unicode characters; whitespace is Unicode
// White_Space. Input is UTF-8; bytes that are not valid UTF-8 read as U+FFFD.
// None fails; all may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace sb_domain::text {

// Compatibility decomposition (NFKD), then only the characters below 128, then
// lower case: "Ärger" gives "arger", "Straße" gives "strae".
std::string ascii_fold(std::string_view text);

// Folded letters and digits with single "-" between runs, at most 80
// characters, no "-" at either end; eight random hexadecimal digits when
// nothing is left.
std::string slugify(std::string_view text);

// A comparison key: folded, split at every character that is not an ASCII
// letter or digit, joined with single spaces, one leading article ("the ",
// "a " or "an ") removed.
std::string norm(std::string_view text);

// A model-written page title tidied: trimmed of whitespace and brackets, a
// leading label such as "Topic:" removed, inner whitespace collapsed. Never
// shortened.
std::string clean_title(std::string_view text);

// The trimmed text up to its first ".", "!" or "?" followed by whitespace or
// the end; longer than `max_chars` it is cut at a space within `max_chars` - 1
// characters and ends with "…".
std::string first_sentence(std::string_view text, std::size_t max_chars);

// An FTS5 match expression: the lower-cased words of two or more characters,
// each once, in double quotes, joined with " OR "; empty when there is none.
std::string fts_query(std::string_view text);

// Percent-encodes every byte but ASCII letters, digits and "-._~/", with
// upper-case hexadecimal digits ("a b/ü" gives "a%20b/%C3%BC").
std::string quote(std::string_view text);

}  // namespace sb_domain::text
