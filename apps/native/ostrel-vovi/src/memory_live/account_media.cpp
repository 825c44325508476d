#include "ostrel_vovi/memory_live/account_media.hpp"

#include <string>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_live {

using ostrel_vovi_native_resources::native_tool_config::MediaCredentials;

tl::expected<MediaCredentials, std::string> AccountMedia::credentials(
    const platform::async::CancellationToken& token) const {
  auto active = profile_->active_connection(token);
  if (!active) return tl::unexpected(std::move(active.error()));
  if (!*active || (*active)->kind != native_access::kKindOstrel) {
    return tl::unexpected("Sign in to " + profile_->settings().display_domain + " to generate images and video");
  }
  // The key is looked up through the active connection again, as sign-out
  // may have come in between.
  auto key = profile_->active_key(token);
  if (!key) return tl::unexpected(std::move(key.error()));
  return MediaCredentials{(*active)->endpoint, std::move(*key)};
}

}  // namespace ostrel_vovi::memory_live
