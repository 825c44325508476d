#pragma once
// The built-in prompt texts of the memory's models, found by name.

#include <optional>
#include <string_view>
#include <vector>

namespace memory_pipeline::prompts {

// The text stored under exactly `name` (case-sensitive), or none.
std::optional<std::string_view> load(std::string_view name);

// Every name in table order.
std::vector<std::string_view> names();

}  // namespace memory_pipeline::prompts
