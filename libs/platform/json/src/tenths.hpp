#pragma once
// The quick path of the f64 text form, shared by the number writer and by
// `Value(double)`, which copies the text straight into the value.

#include <cstddef>

namespace platform::json::number::detail {

// Room for the longest text: a sign, 14 digits, the point and one digit.
inline constexpr std::size_t kTenthsTextSize = 24;

// A value with at most one decimal place and under 10^15 tenths (times in
// tenths of a second, halves, whole counts) written from its tenths so that
// the text ends at `end`: the same text the shortest digits give, since two
// decimals of at most 15 significant digits never read as one double, but
// without searching for the digits. Returns where the text starts, or
// nullptr (nothing written) when the value is not such a number.
char* tenths_text(double value, char* end);

}  // namespace platform::json::number::detail
