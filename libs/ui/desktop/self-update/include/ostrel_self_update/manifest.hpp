#pragma once
// The release manifest served at the update endpoint, and the offer it makes
// to this build.
//
//   {"version": "0.1.11", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"

namespace ostrel_self_update::manifest {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// What a check found: a newer release for this platform.
struct Offer {
  std::string version;  // as the manifest writes it (untrimmed, any leading "v")
  std::string notes;
  std::string url;
  std::string signature;  // untrimmed
  bool operator==(const Offer&) const = default;
};

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  // A platform key given twice: the later entry wins.
  std::map<std::string, PlatformEntry, std::less<>> platforms;

  // A duplicate key (outside `platforms`), a missing `version` or bad JSON is
  // a `Manifest` error with the reader's text and place.
  [[nodiscard]] static tl::expected<Release, UpdateError> parse(std::string_view bytes);

  // Nothing when the release is not newer than `current`; checks the entry
  // for `platform` only for a newer one.
  [[nodiscard]] tl::expected<std::optional<Offer>, UpdateError> offer(std::string_view current,
                                                                      std::string_view platform) const;
};

// "linux-x86_64" or "linux-aarch64", from the build.
std::string_view platform_key();

}  // namespace ostrel_self_update::manifest
