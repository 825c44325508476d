/*
 * Describes how PartPlan maps to JSON, one entry per listed member, for callers that select it
 * through the tag overload. The table is a function-local static, built on the first call and then
 * reused.
 */
#include "memory_domain/wiki/split.hpp"

namespace memory_domain::wiki::split {

const json::Record<PartPlan>& describe(json::Tag<PartPlan>) {
  using R = PartPlan;
  static const json::Record<R> r{"PartPlan",
                                 {
                                     json::field("name", &R::name),
                                     json::field("summary", &R::summary, json::null_when_absent),
                                     json::field("claim_ids", &R::claim_ids),
                                     json::field("sensitive", &R::sensitive, json::defaulted),
                                 }};
  return r;
}

}  // namespace memory_domain::wiki::split
