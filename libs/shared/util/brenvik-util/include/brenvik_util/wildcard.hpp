#pragma once
// Wildcard patterns for shell permission rules: "*" stands for any run of
// characters (none included), every other character for itself. Patterns and
// subjects are compared as sequences of Unicode characters, case-sensitively,
// and a pattern must match the whole subject ("ls *" does not match "ls").

#include <cstdint>
#include <string_view>

namespace brenvik_util::wildcard {

bool matches(std::string_view pattern, std::string_view subject);

// Ranks matching patterns, more specific first: 100 for the empty pattern;
// otherwise 100 per literal character minus 10 per "*" (floored at 0), plus 50
// when the pattern does not start with "*" and 50 when it does not end with one.
// "*" 0, "ls" 300, "ls *" 340, "git status *" 1140, "find * -delete*" 1330.
std::uint32_t specificity(std::string_view pattern);

}  // namespace brenvik_util::wildcard
