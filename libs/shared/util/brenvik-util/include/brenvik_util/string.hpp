#pragma once
// Cutting text to a byte budget without splitting a character.

#include <cstddef>
#include <string_view>

namespace brenvik_util::string {

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary (a position whose byte is not a UTF-8 continuation byte); the whole
// text when it fits. Borrows from `text`; allocates nothing.
std::string_view truncate_to_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace brenvik_util::string
