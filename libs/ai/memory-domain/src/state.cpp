#include "memory_domain/state.hpp"

namespace memory_domain::state {

const json::Record<LayerStats>& describe(json::Tag<LayerStats>) {
  using R = LayerStats;
  static const json::Record<R> r{"LayerStats",
                                 {
                                     json::field("items", &R::items),
                                     json::field("chars", &R::chars),
                                     json::field("tokens", &R::tokens),
                                 }};
  return r;
}

const json::Record<CompactionStats>& describe(json::Tag<CompactionStats>) {
  using R = CompactionStats;
  static const json::Record<R> r{
      "CompactionStats",
      {
          json::field("turn", &R::turn),
          json::field("transcript", &R::transcript),
          json::field("unobserved", &R::unobserved),
          json::field("open_observations", &R::open_observations),
          json::field("pending_reflections", &R::pending_reflections),
          json::field("wiki", &R::wiki),
          json::field("context", &R::context, json::null_when_absent, json::may_end_array),
      }};
  return r;
}

}  // namespace memory_domain::state
