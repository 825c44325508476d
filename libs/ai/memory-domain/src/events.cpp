/*
 * Builds events stamped with the current time, turns JSON values into event payloads and describes
 * how an event is read and written as JSON.
 */
#include "memory_domain/events.hpp"

namespace memory_domain::events {

Event Event::create(std::uint64_t seq, std::string type, std::uint64_t turn, Payload payload) {
  return Event{seq, std::move(type), turn, ids::now(), std::move(payload)};
}

Payload payload(json::Value value) {
  Payload out;
  // Members are moved out of the object, not copied. Any other value is wrapped under one key, so
  // 5 becomes {"value": 5}.
  if (json::Object* object = value.if_object()) {
    out.reserve(object->size());
    for (json::Member& m : *object) out.insert_or_assign(m.key(), std::move(m.value()));
    return out;
  }
  out.insert_or_assign("value", std::move(value));
  return out;
}

const json::Record<Event>& describe(json::Tag<Event>) {
  using R = Event;
  // A record without "ts" gets the time at which it is read, or the frozen time under a seed.
  static const json::Record<R> r{"Event",
                                 {
                                     json::field("seq", &R::seq),
                                     json::field("type", &R::type),
                                     json::field("turn", &R::turn),
                                     json::field("ts", &R::ts, json::defaulted_by([] { return ids::now(); })),
                                     json::field("payload", &R::payload, json::defaulted),
                                 }};
  return r;
}

}  // namespace memory_domain::events
