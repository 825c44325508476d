/*
 * Ties the memory state and its two statistics records to JSON. Each describe overload returns one
 * static table of key names and members, and the functions at the end read or write a whole state
 * as text or as a parsed value. All four return an expected result, so a caller has to check for
 * an error before using it.
 */
#include "memory_domain/state.hpp"

#include <utility>

namespace memory_domain::state {

const json::Record<LayerStats>& describe(json::Tag<LayerStats>) {
  using R = LayerStats;
  // Built on the first call, which C++ makes thread-safe for a local static; later calls return
  // the same table.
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
  // The key strings are the stored format: renaming a member is harmless, but changing a string
  // changes the JSON.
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

// Every key may be missing; "turn_summaries" is always written, the other
// maps and "viewer_notes" only when not empty, "dag_folded" only when not 0.
const json::Record<MemoryState, json::kWritesCanFail>& describe(json::Tag<MemoryState>) {
  using R = MemoryState;
  // kWritesCanFail is part of the record's type, which is why writing goes through the try_
  // functions below. memory_id and memory_binding are the two fields without json::defaulted.
  static const json::Record<R, json::kWritesCanFail> r{
      "MemoryState",
      {
          json::field("turn", &R::turn, json::defaulted),
          json::field("dag_folded", &R::dag_folded, json::defaulted, json::omit_when_empty),
          json::field("node_of", &R::node_of, json::defaulted, json::omit_when_empty),
          json::field("conversations", &R::conversations, json::defaulted),
          json::field("messages", &R::messages, json::defaulted),
          json::field("observations", &R::observations, json::defaulted),
          json::field("reflections", &R::reflections, json::defaulted),
          json::field("wiki", &R::wiki, json::defaulted),
          json::field("turn_summaries", &R::turn_summaries, json::defaulted),
          json::field("memory_id", &R::memory_id, json::may_end_array),
          json::field("memory_binding", &R::memory_binding, json::may_end_array),
          json::field("attempts", &R::attempts, json::defaulted, json::omit_when_empty),
          json::field("stage_work", &R::stage_work, json::defaulted, json::omit_when_empty),
          json::field("viewer_notes", &R::viewer_notes, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

tl::expected<MemoryState, json::Error> read_text(std::string_view text) {
  json::ParseOptions options;
  // Replaces the parser's own nesting limit with kReadDepth; the other options keep their
  // defaults.
  options.max_depth = kReadDepth;
  return json::read_text<MemoryState>(text, options);
}

tl::expected<MemoryState, json::Error> read_value(const json::Value& value) {
  // The value is already parsed, so kReadDepth plays no part here; whoever parsed the text chose
  // the limit.
  return json::read_value<MemoryState>(value);
}

tl::expected<std::string, json::Error> write_text(const MemoryState& state) {
  return json::try_write_text(state);
}

tl::expected<json::Value, json::Error> write_value(const MemoryState& state) {
  return json::try_write_value(state);
}

}  // namespace memory_domain::state
