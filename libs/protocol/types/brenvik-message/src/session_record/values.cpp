/*
 * Keeps session costs finite and gives Cost and OptionalJson their JSON forms. A cost is read as a
 * plain double and passed through Cost::from before the output is assigned, so a failed read
 * leaves the caller's value as it was.
 */
#include "brenvik_message/session_record/values.hpp"

#include <cmath>

namespace brenvik_message::session_record {

tl::expected<Cost, NonFiniteCost> Cost::from(double value) {
  if (!std::isfinite(value)) return tl::make_unexpected(NonFiniteCost{value});
  return Cost(value);
}

}  // namespace brenvik_message::session_record

namespace platform::json {

using brenvik_message::session_record::Cost;
using brenvik_message::session_record::OptionalJson;

bool Codec<Cost>::read(Cost& out, Node in, ReadContext& cx) {
  double value = 0.0;
  if (!Codec<double>::read(value, in, cx)) return false;
  // The reader refuses numbers beyond the finite range, so this always holds.
  auto cost = Cost::from(value);
  if (!cost) return cx.fail(in, errors::f64_out_of_range());
  out = *cost;
  return true;
}

bool Codec<Cost>::write(const Cost& in, Sink& out) {
  out.f64(in.value());
  return true;
}

bool Codec<OptionalJson>::read(OptionalJson& out, Node in, ReadContext&) {
  out = in.to_value();  // null leaves it absent
  return true;
}

bool Codec<OptionalJson>::write(const OptionalJson& in, Sink& out) {
  // Absent is written as an explicit null, which the read above turns back into absent.
  if (in.has_value()) out.value(*in);
  else out.null();
  return true;
}

}  // namespace platform::json
