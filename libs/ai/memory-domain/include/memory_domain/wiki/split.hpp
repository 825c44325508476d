#pragma once
// Splitting oversized pages: the part plan record and the sizes that decide
// when a page is split. The operations are `Wiki` methods (records.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki::split {

namespace json = platform::json;

// Characters of a page's model rendering above which it is split.
inline constexpr std::uint64_t kSizeThreshold = 4000;

// One proposed part page. All four members are written (`summary` null when
// absent); `name` and `claim_ids` are required on reading.
struct PartPlan {
  std::string name;
  std::optional<std::string> summary;
  std::vector<std::string> claim_ids;
  bool sensitive = false;
  friend bool operator==(const PartPlan&, const PartPlan&) = default;
};

const json::Record<PartPlan>& describe(json::Tag<PartPlan>);

}  // namespace memory_domain::wiki::split
