#pragma once
// Reading locator numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <platform/json/value.hpp>

namespace sb_domain::detail {

// A JSON number as a double (none for any other value or a number beyond the
// finite range).
inline std::optional<double> number_of(const platform::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto d = v->as_f64();
  if (!d) return std::nullopt;
  return *d;
}

// Truncation toward zero to a signed 64-bit integer, saturating; NaN is 0.
inline std::int64_t truncate_i64(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace sb_domain::detail
