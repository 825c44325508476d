#pragma once
// RFC 3339 text of a wall-clock time in UTC, as "2026-12-16T02:50:17Z" or with
// a fraction of the fewest of 3, 6 or 9 digits that keep it exact
// ("...17.500Z", "...17.000001Z", "...17.123456789Z"); no fraction when it is
// zero. And the reverse, accepting any offset ("+02:00", "z") and any number
// of fraction digits up to 9.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik_util::rfc3339 {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format(Time time);

// The time the text names, or nothing when it is not RFC 3339 date-time text.
std::optional<Time> parse(std::string_view text);

}  // namespace brenvik_util::rfc3339
