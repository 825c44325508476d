#pragma once
// Unicode letters and numbers, and cutting text into words, as full-text
// queries and the hashing embedder see them.
//
// The Alphabetic property is the one of Unicode 15.0 (the version utf8proc
// follows), so these agree with utf8proc's categories.

#include <string_view>
#include <vector>

namespace platform::text {

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// Alphabetic, or of the general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The maximal runs of alphanumeric characters and "_" in `text`, in order, as
// views into it. Every other character separates words, and so does every
// byte that is not valid UTF-8.
std::vector<std::string_view> words(std::string_view text);

}  // namespace platform::text
