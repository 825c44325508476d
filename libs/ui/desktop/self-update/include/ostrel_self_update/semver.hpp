#pragma once
// Semantic Versioning 2.0.0: strict parsing and an order that also ranks
// build metadata (none below some; all-digit identifiers by value and below
// the others; other identifiers by bytes; a prefix below the longer list).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"

namespace ostrel_self_update::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// Exactly major.minor.patch[-pre][+build]; the error is the reason.
[[nodiscard]] tl::expected<Version, std::string> parse(std::string_view text);

// Trims Unicode white space, strips every leading lower-case "v", then parses;
// the `Manifest` error reads "version " + the JSON-quoted text + ": " + reason.
[[nodiscard]] tl::expected<Version, UpdateError> normalise(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ostrel_self_update::semver
