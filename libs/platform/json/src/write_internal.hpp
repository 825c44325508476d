#pragma once
#include <platform/json/write.hpp>

namespace platform::json::detail {
// Writes `value` as if it stood `depth` levels deep (for indentation).
void write_value_at(std::string& out, const Value& value, const WriteOptions& options,
                    std::size_t depth);
}  // namespace platform::json::detail
