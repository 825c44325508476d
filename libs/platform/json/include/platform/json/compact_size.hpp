#pragma once
// The length of a value's compact text, counted without writing it:
// `compact_size(v) == json::to_text(v).size()` for every value. For budgets
// that measure a text that is never sent as it stands.

#include <cstddef>

#include <platform/json/value.hpp>

namespace platform::json {

std::size_t compact_size(const Value& value);

}  // namespace platform::json
