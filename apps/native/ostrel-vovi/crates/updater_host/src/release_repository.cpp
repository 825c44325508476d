/*
 * Reads release.json from a resources folder and answers two separate questions: may this build
 * update itself, and which profile folder name does it use. Both start from the same raw bytes but
 * parse them into different records, so a file without the update keys can still name its profile.
 * The update question ends in none on any doubt, while the profile question falls back to the
 * built-in identifier. Nothing is cached; each call reads the file again.
 */
#include "ostrel_vovi_updater_host/release_repository.hpp"

#include <fstream>
#include <iterator>

#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#ifndef OV_BUNDLE_IDENTIFIER
#define OV_BUNDLE_IDENTIFIER "ai.ostrel.vovi"
#endif

namespace ostrel_vovi_updater_host::release_repository {

const std::string_view kBuiltInBundleIdentifier = OV_BUNDLE_IDENTIFIER;

namespace {

namespace json = platform::json;

const platform::log::Logger kRepositoryLog("ostrel_vovi_updater_host::release_repository");

// Holds the one key that the profile name needs, so missing or mistyped update keys cannot make
// the parse fail.
struct Stamp {
  std::string bundle_identifier;
};

const json::Record<Stamp>& describe(json::Tag<Stamp>) {
  static const json::Record<Stamp> r{"Stamp", {json::field("bundle_identifier", &Stamp::bundle_identifier)}};
  return r;
}

// The file's raw bytes, or none when it cannot be read.
std::optional<std::string> release_bytes(const std::filesystem::path& resources) {
  std::ifstream in(resources / "release.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A read error part way through counts as no file, so a cut-off text never reaches the parser.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

const json::Record<ReleaseInfo>& describe(json::Tag<ReleaseInfo>) {
  static const json::Record<ReleaseInfo> r{"ReleaseInfo",
                                           {
                                               json::field("product", &ReleaseInfo::product, json::defaulted),
                                               json::field("channel", &ReleaseInfo::channel),
                                               json::field("version", &ReleaseInfo::version),
                                               json::field("updater_endpoint", &ReleaseInfo::updater_endpoint),
                                               json::field("updater_pubkey", &ReleaseInfo::updater_pubkey),
                                           }};
  return r;
}

std::optional<ReleaseInfo> load(const std::filesystem::path& resources) {
  const auto bytes = release_bytes(resources);
  if (!bytes) return std::nullopt;
  auto info = json::read_text<ReleaseInfo>(*bytes);
  if (!info) {
    kRepositoryLog.warn("release.json is unreadable; updates are off", {{"error", info.error().message()}});
    return std::nullopt;
  }
  if (!info->updater_endpoint.starts_with("https://") || platform::text::is_blank(info->updater_pubkey)) {
    kRepositoryLog.warn("release.json names no https update endpoint or key; updates are off");
    return std::nullopt;
  }
  return std::move(*info);
}

std::string profile_folder(const std::filesystem::path& resources) {
  const auto bytes = release_bytes(resources);
  if (!bytes) return std::string(kBuiltInBundleIdentifier);
  const auto stamp = json::read_text<Stamp>(*bytes);
  if (!stamp) return std::string(kBuiltInBundleIdentifier);
  const std::string& id = stamp->bundle_identifier;
  // The name must be one plain path component. Separators would reach into other folders, and
  // refusing a leading dot covers "." and ".." as well as hidden names.
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id.front() == '.') {
    return std::string(kBuiltInBundleIdentifier);
  }
  return id;
}

}  // namespace ostrel_vovi_updater_host::release_repository
