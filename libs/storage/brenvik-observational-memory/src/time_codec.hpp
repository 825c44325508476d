#pragma once
// Codecs of the observation records' own field types: a UTC time as RFC 3339
// text (the shared formatter: "Z", and the fewest of 0, 3, 6 or 9 fraction
// digits; read back with any offset) and a message range as a two-element
// array. No other component gives the time type a codec; one that needs it
// should move this specialisation into a shared header rather than write a
// second one.

#include <platform/json/codec.hpp>

#include "brenvik_observational_memory/observation.hpp"

namespace platform::json {

template <>
struct Codec<brenvik_observational_memory::Time> {
  static bool read(brenvik_observational_memory::Time& out, Node in, ReadContext& cx);
  static bool write(const brenvik_observational_memory::Time& in, Sink& out);
};

template <>
struct Codec<brenvik_observational_memory::MessageRange> {
  static bool read(brenvik_observational_memory::MessageRange& out, Node in, ReadContext& cx);
  static bool write(const brenvik_observational_memory::MessageRange& in, Sink& out);
};

}  // namespace platform::json
