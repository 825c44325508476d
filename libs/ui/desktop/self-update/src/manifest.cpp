/*
 * Reads the release manifest from JSON and decides whether it offers this build an update. `parse`
 * maps the text onto a `Release` through the records described here, without judging versions or
 * addresses; `offer` does that afterwards, in an order that leaves a release that is not newer
 * free of platform errors.
 */
#include "ostrel_self_update/manifest.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/sorted_map.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_self_update/semver.hpp"

namespace ostrel_self_update::manifest {

namespace json = platform::json;

// Both fields are defaulted, so an entry lacking one still parses; `offer` then refuses the empty
// value if that entry is needed.
const json::Record<PlatformEntry>& describe(json::Tag<PlatformEntry>) {
  static const json::Record<PlatformEntry> r{"PlatformEntry",
                                             {
                                                 json::field("url", &PlatformEntry::url, json::defaulted),
                                                 json::field("signature", &PlatformEntry::signature, json::defaulted),
                                             }};
  return r;
}

const json::Record<Release>& describe(json::Tag<Release>) {
  static const json::Record<Release> r{"Release",
                                       {
                                           json::field("version", &Release::version),
                                           json::field("notes", &Release::notes, json::defaulted),
                                           json::field("pub_date", &Release::pub_date, json::defaulted),
                                           json::field("platforms", &Release::platforms, json::defaulted),
                                       }};
  return r;
}

tl::expected<Release, UpdateError> Release::parse(std::string_view bytes) {
  auto release = json::read_text<Release>(bytes);
  if (!release) return tl::unexpected(UpdateError::manifest(release.error().message()));
  return std::move(*release);
}

tl::expected<std::optional<Offer>, UpdateError> Release::offer(std::string_view current,
                                                               std::string_view platform) const {
  auto offered = semver::normalise(version);
  if (!offered) return tl::unexpected(offered.error());
  auto running = semver::normalise(current);
  if (!running) return tl::unexpected(running.error());
  // Equal and older versions end here. Build metadata counts in the order, so "0.1.11+2" is
  // offered to a running "0.1.11".
  if (semver::compare(*offered, *running) != std::strong_ordering::greater) return std::optional<Offer>();

  const auto entry = platforms.find(platform);
  if (entry == platforms.end()) {
    return tl::unexpected(UpdateError::manifest(version + " has no build for " + std::string(platform)));
  }
  if (!entry->second.url.starts_with("https://")) {
    return tl::unexpected(UpdateError::manifest("the " + std::string(platform) + " update is not served over https"));
  }
  if (platform::text::is_blank(entry->second.signature)) {
    return tl::unexpected(UpdateError::manifest("the " + std::string(platform) + " update has no signature"));
  }
  // The manifest's own text is handed on, not the normalised form: "v0.1.12" stays "v0.1.12".
  return Offer{version, notes, entry->second.url, entry->second.signature};
}

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace ostrel_self_update::manifest
