#pragma once
// The Retry-After header's delay-seconds form.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik_provider::detail {

// A Retry-After value as whole seconds: whitespace trimmed, an optional single
// "+", then decimal digits fitting 64 bits. Anything else has no delay.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

}  // namespace brenvik_provider::detail
