#pragma once
// The UTF-8 checks this component's readers use, from platform_text.

#include "platform/text/utf8.hpp"

namespace ostrel_http::detail {

using platform::text::is_ascii;
using platform::text::is_valid_utf8;
inline void append_utf8_lossy(std::string& out, std::string_view text) { platform::text::append_lossy_utf8(out, text); }

}  // namespace ostrel_http::detail
