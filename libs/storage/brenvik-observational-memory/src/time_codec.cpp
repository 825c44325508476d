/*
 * Converts times to and from RFC 3339 strings and message ranges to and from two-number arrays,
 * setting the output only once the input has passed its checks.
 */
#include "time_codec.hpp"

#include <vector>

#include <brenvik_util/rfc3339.hpp>

namespace platform::json {

using brenvik_observational_memory::MessageRange;
using brenvik_observational_memory::Time;

bool Codec<Time>::read(Time& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kString);
  const auto time = brenvik_util::rfc3339::parse(in.string());
  if (!time) return cx.invalid_value(in, "an RFC 3339 time");
  out = *time;
  return true;
}

bool Codec<Time>::write(const Time& in, Sink& out) {
  out.string(brenvik_util::rfc3339::format(in));
  return true;
}

bool Codec<MessageRange>::read(MessageRange& out, Node in, ReadContext& cx) {
  std::vector<std::uint64_t> pair;
  // The vector's own reader rejects anything but an array of unsigned numbers and reports the
  // error, so only the length is left to check. Start and end are not compared.
  const TypeOps& list = ops_of<std::vector<std::uint64_t>>();
  if (!list.read(list.context, &pair, in, cx)) return false;
  if (pair.size() != 2) return cx.invalid_value(in, "a two-element array");
  out = MessageRange{pair[0], pair[1]};
  return true;
}

bool Codec<MessageRange>::write(const MessageRange& in, Sink& out) {
  out.begin_array();
  out.u64(in.start);
  out.u64(in.end);
  out.end_array();
  return true;
}

}  // namespace platform::json
