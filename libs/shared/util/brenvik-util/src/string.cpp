/*
 * Hands the text and the byte budget unchanged to the platform text library.
 */
#include "brenvik_util/string.hpp"

#include <platform/text/utf8.hpp>

namespace brenvik_util::string {

std::string_view truncate_to_char_boundary(std::string_view text, std::size_t max_bytes) {
  return platform::text::prefix_within(text, max_bytes);
}

}  // namespace brenvik_util::string
