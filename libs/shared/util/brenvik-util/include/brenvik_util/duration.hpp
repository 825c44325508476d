#pragma once
// The short text form of a duration that error messages show: the largest
// unit that fits among s, ms, µs and ns, the fraction without trailing zeros.
//
//   120s  1.5s  300s  250ms  1.0005ms  12µs  7ns  0ns
//
// "µ" is U+00B5 (two bytes). Negative durations print as 0ns.

#include <chrono>
#include <string>

namespace brenvik_util::duration {

std::string short_form(std::chrono::nanoseconds duration);

}  // namespace brenvik_util::duration
