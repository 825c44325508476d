#pragma once
// One entry of a memory's event log: a dotted kind with a JSON payload,
// numbered and stamped. The payload is nested under "payload", never merged
// into the event's own keys. Plain values; any thread.

#include <cstdint>
#include <string>

#include <platform/json/codec.hpp>

#include "memory_domain/ids.hpp"

namespace memory_domain::events {

namespace json = platform::json;

using Payload = json::OrderedMap<json::Value>;

struct Event {
  std::uint64_t seq = 0;
  std::string type;  // "message.added", "stage.started", ...
  std::uint64_t turn = 0;
  ids::Time ts;
  Payload payload;  // written as {} when empty

  // Stamped with `ids::now`.
  static Event create(std::uint64_t seq, std::string type, std::uint64_t turn, Payload payload);

  friend bool operator==(const Event&, const Event&) = default;
};

// An object's members in their order; any other value as {"value": v}.
Payload payload(json::Value value);

const json::Record<Event>& describe(json::Tag<Event>);

}  // namespace memory_domain::events
