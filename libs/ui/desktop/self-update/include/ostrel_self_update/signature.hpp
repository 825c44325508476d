#pragma once
// Keys and signatures as configured or served: minisign text, or the
// standard base64 of that text.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"

namespace ostrel_self_update::signature {

// The minisign text of `configured` (trimmed), or the error detail.
[[nodiscard]] tl::expected<std::string, std::string> text(std::string_view configured);

// Checks `bytes` against the served signature and the configured public key;
// a `Signature` error otherwise.
[[nodiscard]] tl::expected<void, UpdateError> verify(std::string_view bytes, std::string_view signature,
                                                     std::string_view public_key);

}  // namespace ostrel_self_update::signature
