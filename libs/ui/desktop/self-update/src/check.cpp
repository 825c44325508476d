/*
 * Runs one update check as a chain: the manifest is downloaded, parsed, and weighed against the
 * running version for the platform of this build. The first step that fails ends the check, and
 * its error is passed on unchanged.
 */
#include "ostrel_self_update/check.hpp"

#include "ostrel_self_update/http_adapter.hpp"

namespace ostrel_self_update {

tl::expected<std::optional<manifest::Offer>, UpdateError> check(std::string_view manifest_url,
                                                                std::string_view current_version,
                                                                const platform::async::CancellationToken& token,
                                                                const std::optional<std::string>& ca_file) {
  auto bytes = http_adapter::get(manifest_url, {.limit = http_adapter::kManifestLimit, .ca_file = ca_file}, token);
  if (!bytes) return tl::unexpected(bytes.error());
  auto release = manifest::Release::parse(*bytes);
  if (!release) return tl::unexpected(release.error());
  return release->offer(current_version, manifest::platform_key());
}

}  // namespace ostrel_self_update
