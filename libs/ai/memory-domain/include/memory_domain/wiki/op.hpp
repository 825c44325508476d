#pragma once
// One wiki operation as the consolidation stages propose it and the ledger
// carries it: the operation name and its arguments. Members 1 to 9 are always
// written (absent texts as null); the rest only when they carry something.
// Key table in FORMAT.md. Plain value, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/wiki/records.hpp"

namespace memory_domain::models {

enum class WikiOpType : std::uint8_t {
  kCreatePage,
  kSetSummary,
  kAddClaim,
  kUpdateClaim,
  kSupersedeClaim,
  kDeleteClaim,
  kLinkPages,
  kMovePage,
  kCreateEntity,
  kSetEntity,
  kAddAlias,
  kAddRelation,
  kRemoveRelation,
  kMergeEntities,
  kUnmergeEntities,
  kMoveClaims,
  kDeferMention,
  kResolveMention,
};

// "create_page" … "resolve_mention".
std::string_view to_string(WikiOpType type);

struct WikiOp {
  WikiOpType op = WikiOpType::kCreatePage;
  std::string page_slug;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> claim_id;
  std::optional<std::string> text;
  std::optional<std::string> target_slug;
  std::vector<std::string> reflection_ids;
  std::string reason;
  std::optional<EntityKind> kind;
  std::vector<std::string> aliases;
  std::optional<std::string> qualifier;
  std::optional<std::string> disambiguation;
  std::optional<bool> sensitive;  // false is written; absent is not
  std::optional<std::string> relation;
  std::optional<std::string> section;
  std::vector<std::string> claim_ids;
  std::optional<std::string> mention;
  std::vector<std::string> candidates;
  friend bool operator==(const WikiOp&, const WikiOp&) = default;
};

const json::Enum<WikiOpType>& describe(json::Tag<WikiOpType>);
const json::Record<WikiOp>& describe(json::Tag<WikiOp>);

}  // namespace memory_domain::models
