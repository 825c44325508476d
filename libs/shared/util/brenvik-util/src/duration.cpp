/*
 * Formats a duration in the largest unit, up to seconds, that leaves a whole part of at least one:
 * 1'500'000'000 ns reads "1.5s" and 999 ns reads "999ns".
 */
#include "brenvik_util/duration.hpp"

#include <cstdint>

namespace brenvik_util::duration {
namespace {

// `whole` units and `fraction` parts of `unit` nanoseconds, with the fraction's
// trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit,
                          const char* suffix) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // Starting at a tenth of the unit keeps leading zeros: 1'050'000 ns leaves a fraction of
    // 50'000 in a million, so the digits are "050000", trimmed to "05", and the text is "1.05ms".
    for (std::uint64_t place = unit / 10; place > 0; place /= 10) {
      digits.push_back(static_cast<char>('0' + (fraction / place) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  text += suffix;
  return text;
}

}  // namespace

std::string short_form(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Negative durations count as zero and read "0ns"; the unsigned arithmetic below relies on this.
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kMicro = 1'000;
  if (ns >= kSecond) return with_fraction(ns / kSecond, ns % kSecond, kSecond, "s");
  if (ns >= kMilli) return with_fraction(ns / kMilli, ns % kMilli, kMilli, "ms");
  if (ns >= kMicro) return with_fraction(ns / kMicro, ns % kMicro, kMicro, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace brenvik_util::duration
