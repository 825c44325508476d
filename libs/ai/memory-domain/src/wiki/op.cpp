/*
 * Gives the wiki operation types their text names and describes the operation record to the JSON
 * layer. One table of names serves both to_string and the enum description, so text written by
 * either agrees. The record is flat and shared by all operations: a field that one operation needs
 * may be unset for another, and the check for it is left to the code that applies the operation.
 */
#include "memory_domain/wiki/op.hpp"

namespace memory_domain::models {

namespace {
// The order is binding: to_string uses the numeric value of the type as an index, and the
// description below refers to entries by position. A new type needs its name at the matching place
// and a pair of its own below.
constexpr std::string_view kNames[] = {
    "create_page",   "set_summary", "add_claim",    "update_claim",   "supersede_claim",  "delete_claim",
    "link_pages",    "move_page",   "create_entity", "set_entity",    "add_alias",        "add_relation",
    "remove_relation", "merge_entities", "unmerge_entities", "move_claims", "defer_mention", "resolve_mention",
};
}  // namespace

// Does not check the range, so the value must be one of the enumerators that have a name in the
// table.
std::string_view to_string(WikiOpType type) { return kNames[static_cast<int>(type)]; }

const json::Enum<WikiOpType>& describe(json::Tag<WikiOpType>) {
  // The function runs once, on the first call, and its result is kept for later ones.
  static const json::Enum<WikiOpType> e = [] {
    using T = WikiOpType;
    return json::Enum<T>{"WikiOpType",
                         {{T::kCreatePage, kNames[0]},      {T::kSetSummary, kNames[1]},
                          {T::kAddClaim, kNames[2]},        {T::kUpdateClaim, kNames[3]},
                          {T::kSupersedeClaim, kNames[4]},  {T::kDeleteClaim, kNames[5]},
                          {T::kLinkPages, kNames[6]},       {T::kMovePage, kNames[7]},
                          {T::kCreateEntity, kNames[8]},    {T::kSetEntity, kNames[9]},
                          {T::kAddAlias, kNames[10]},       {T::kAddRelation, kNames[11]},
                          {T::kRemoveRelation, kNames[12]}, {T::kMergeEntities, kNames[13]},
                          {T::kUnmergeEntities, kNames[14]}, {T::kMoveClaims, kNames[15]},
                          {T::kDeferMention, kNames[16]},   {T::kResolveMention, kNames[17]}}};
  }();
  return e;
}

const json::Record<WikiOp>& describe(json::Tag<WikiOp>) {
  using R = WikiOp;
  // Some fields serve more than one purpose. The claim_id, for example, names a claim for
  // update_claim but a deferred mention for resolve_mention.
  static const json::Record<R> r{
      "WikiOp",
      {
          json::field("op", &R::op),
          json::field("page_slug", &R::page_slug),
          json::field("title", &R::title, json::null_when_absent),
          json::field("summary", &R::summary, json::null_when_absent),
          json::field("claim_id", &R::claim_id, json::null_when_absent),
          json::field("text", &R::text, json::null_when_absent),
          json::field("target_slug", &R::target_slug, json::null_when_absent),
          json::field("reflection_ids", &R::reflection_ids, json::defaulted),
          json::field("reason", &R::reason, json::defaulted),
          json::field("kind", &R::kind),
          json::field("aliases", &R::aliases, json::defaulted, json::omit_when_empty),
          json::field("qualifier", &R::qualifier),
          json::field("disambiguation", &R::disambiguation),
          json::field("sensitive", &R::sensitive),
          json::field("relation", &R::relation),
          json::field("section", &R::section),
          json::field("claim_ids", &R::claim_ids, json::defaulted, json::omit_when_empty),
          json::field("mention", &R::mention),
          json::field("candidates", &R::candidates, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

}  // namespace memory_domain::models
