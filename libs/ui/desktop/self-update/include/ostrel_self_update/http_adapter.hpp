#pragma once
// Downloads over HTTPS: user agent "ostrel-self-update/0.1.0", 600 s for the
// whole request, at most 10 redirects and only to https, and a size limit.
// Runs on the calling task's thread; the token cancels it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"

namespace platform::async {
class CancellationToken;
}

namespace ostrel_self_update::http_adapter {

inline constexpr std::string_view kUserAgent = "ostrel-self-update/0.1.0";
inline constexpr std::chrono::seconds kRequestLimit{600};
inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
inline constexpr std::size_t kArchiveLimit = std::size_t{1} << 30;

struct GetOptions {
  std::size_t limit = kArchiveLimit;
  // Trust only this PEM file's certificates (tests); the system's store otherwise.
  std::optional<std::string> ca_file;
};

// The whole body of a 2xx answer, or `Download`.
[[nodiscard]] tl::expected<std::string, UpdateError> get(std::string_view url, const GetOptions& options,
                                                         const platform::async::CancellationToken& token);

}  // namespace ostrel_self_update::http_adapter
