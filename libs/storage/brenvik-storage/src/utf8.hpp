#pragma once

#include <string_view>

namespace brenvik_storage::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view text);

}  // namespace brenvik_storage::utf8
