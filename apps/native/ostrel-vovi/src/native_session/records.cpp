/*
 * Defines how a conversation's Metadata record maps to JSON, field by field, for the typed storage
 * reads and writes.
 */
#include "ostrel_vovi/native_session/records.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/path.hpp>

namespace ostrel_vovi::native_session {

namespace json = platform::json;

const json::Record<Metadata, json::kWritesCanFail>& describe(json::Tag<Metadata>) {
  using M = Metadata;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const json::Record<M, json::kWritesCanFail> record{
      "Metadata",
      {
          json::field("schema", &M::schema),
          json::field("session", &M::session),
          json::field("binding", &M::binding),
          json::field("attempt", &M::attempt, json::null_when_absent),
          json::field("pinned", &M::pinned, json::defaulted),
          json::field("folder", &M::folder, json::null_when_absent),
          json::field("tools", &M::tools, json::defaulted),
      }};
  return record;
}

}  // namespace ostrel_vovi::native_session
