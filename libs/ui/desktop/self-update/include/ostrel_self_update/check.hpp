#pragma once
// One update check: download the manifest (at most 1 MiB), parse it and ask
// for an offer for this platform.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"
#include "ostrel_self_update/manifest.hpp"

namespace platform::async {
class CancellationToken;
}

namespace ostrel_self_update {

[[nodiscard]] tl::expected<std::optional<manifest::Offer>, UpdateError> check(
    std::string_view manifest_url, std::string_view current_version, const platform::async::CancellationToken& token,
    const std::optional<std::string>& ca_file = std::nullopt);

}  // namespace ostrel_self_update
