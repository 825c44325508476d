#pragma once
// release.json in the resources folder: which build this is, where it looks
// for updates and with which key, and which bundle identifier names the
// profile folder. Both readers read the file afresh on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_vovi_updater_host::release_repository {

// The build's own bundle identifier, used when release.json names none.
extern const std::string_view kBuiltInBundleIdentifier;

struct ReleaseInfo {
  std::string product;
  std::string channel;
  std::string version;
  std::string updater_endpoint;
  std::string updater_pubkey;
  bool operator==(const ReleaseInfo&) const = default;
};

// The update settings, or none when updates are off (logged, except for a
// file that cannot be read).
std::optional<ReleaseInfo> load(const std::filesystem::path& resources);

// The profile folder's name: release.json's bundle identifier, or the
// built-in one when it cannot be read or is empty, holds "/" or "\", or
// begins with ".". Logs nothing.
std::string profile_folder(const std::filesystem::path& resources);

}  // namespace ostrel_vovi_updater_host::release_repository
