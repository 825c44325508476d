/*
 * Describes each session event to the JSON codec, which is how the bus turns a published record
 * into its payload.
 */
#include "brenvik_events/events.hpp"

#include <platform/json/codec.hpp>

namespace brenvik_events {

namespace json = platform::json;

const json::Record<SessionCreated>& describe(json::Tag<SessionCreated>) {
  // Built once, on the first call, and shared by later callers through the reference. The fields
  // stand in the order the payload keys must have.
  static const json::Record<SessionCreated> record{"SessionCreated", {
      json::field("session_id", &SessionCreated::session_id),
      json::field("project_id", &SessionCreated::project_id),
      json::field("title", &SessionCreated::title),
  }};
  return record;
}

const json::Record<SessionUpdated>& describe(json::Tag<SessionUpdated>) {
  static const json::Record<SessionUpdated> record{"SessionUpdated", {
      json::field("session_id", &SessionUpdated::session_id),
  }};
  return record;
}

const json::Record<SessionDeleted>& describe(json::Tag<SessionDeleted>) {
  static const json::Record<SessionDeleted> record{"SessionDeleted", {
      json::field("session_id", &SessionDeleted::session_id),
  }};
  return record;
}

}  // namespace brenvik_events
