#pragma once
// The similarity ratio and close-match search of Python's difflib, over
// characters (Unicode scalar values), with its automatic junk rule and no
// junk function.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace memory_retrieval::difflib {

// 2 × matched characters ÷ total length; 1.0 for two empty texts.
double ratio(std::string_view a, std::string_view b);

// At most `n` candidates whose ratio against `word` (candidate as a) is at
// least `cutoff`, best first; equal ratios put the greater text first.
std::vector<std::string> get_close_matches(std::string_view word,
                                           const std::vector<std::string>& candidates,
                                           std::size_t n, double cutoff);

}  // namespace memory_retrieval::difflib
