#pragma once
// Whether a text is written as a JSON string unchanged between its quotes:
// plain ASCII with no quote, backslash or control character. Writers that
// copy such text straight through check it with this.

#include <string_view>

namespace platform::json {

bool is_plain_string_text(std::string_view text);

}  // namespace platform::json
