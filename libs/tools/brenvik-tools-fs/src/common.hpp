#pragma once
// Helpers shared by the file tools.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>

namespace brenvik_tools_fs::common {

// An object with the members in the given order.
platform::json::Value object(std::initializer_list<std::pair<std::string_view, platform::json::Value>> members);

// A schema property {"type": type, "description": description}.
platform::json::Value property(std::string_view type, std::string_view description);

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Lines split at "\n", a "\r" directly before it dropped, no empty last line
// after a final "\n".
std::vector<std::string_view> lines(std::string_view text);

// The string member `key` of `args`, or nothing.
const std::string* string_arg(const platform::json::Value& args, std::string_view key);

}  // namespace brenvik_tools_fs::common
