#pragma once
// One proposed part page of a page split: the part's name, its optional
// summary, the claims that move to it and whether it is sensitive.
//
// JSON {"name","summary","claim_ids","sensitive"}, all four always written,
// "summary" as null when absent. "name" and "claim_ids" are required;
// "summary" may be missing or null; a missing "sensitive" reads as false.
// A plain value; any thread.

#include <optional>
#include <string>
#include <vector>

#include <platform/json/codec.hpp>

namespace memory_domain::wiki::split {

namespace json = platform::json;

struct PartPlan {
  std::string name;
  std::optional<std::string> summary;
  std::vector<std::string> claim_ids;
  bool sensitive = false;

  friend bool operator==(const PartPlan&, const PartPlan&) = default;
};

const json::Record<PartPlan>& describe(json::Tag<PartPlan>);

}  // namespace memory_domain::wiki::split
