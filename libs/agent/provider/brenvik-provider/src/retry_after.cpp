/*
 * Builds the delay digit by digit, giving none at the first character or overflow that breaks the
 * form.
 */
#include "retry_after.hpp"

#include <limits>

#include "platform/text/utf8.hpp"

namespace brenvik_provider::detail {

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = platform::text::trim(*header);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits,
    // giving the 64-bit maximum, and a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace brenvik_provider::detail
