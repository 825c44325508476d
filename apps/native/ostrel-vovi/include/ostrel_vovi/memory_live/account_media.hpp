#pragma once
// `AccountMedia`: the media tools' way to the signed-in account's endpoint
// and key. It reads the access profile anew on every call, so the tools
// follow sign-in and sign-out without being rebuilt.
//
// Immutable; shared; `credentials` blocks and may run on any thread.

#include <memory>
#include <string_view>

#include <ostrel_vovi_native_resources/native_tool_config.hpp>

namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_live {

class AccountMedia final : public ostrel_vovi_native_resources::native_tool_config::MediaAccess {
 public:
  explicit AccountMedia(std::shared_ptr<const native_access::AccessProfile> profile) : profile_(std::move(profile)) {}

  // The active connection's endpoint and key. The active connection must be
  // of kind "ostrel" ("Sign in to <domain> to generate images and video");
  // the profile's own failure texts are passed on.
  tl::expected<ostrel_vovi_native_resources::native_tool_config::MediaCredentials, std::string> credentials(
      const platform::async::CancellationToken& token) const override;

 private:
  const std::shared_ptr<const native_access::AccessProfile> profile_;
};

}  // namespace ostrel_vovi::memory_live
