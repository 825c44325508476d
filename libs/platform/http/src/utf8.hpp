#pragma once
// UTF-8 checks shared by the readers of this component.

#include <string>
#include <string_view>

namespace ostrel_http::detail {

// Whether every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, the way the
// encoding standard's UTF-8 decoder replaces them (one U+FFFD per maximal
// ill-formed subpart).
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace ostrel_http::detail
