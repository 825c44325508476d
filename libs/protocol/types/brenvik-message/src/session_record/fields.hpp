#pragma once
// Field declarations the session records need beyond the codec's `field`.

#include <cstring>
#include <string_view>

#include <platform/json/codec.hpp>

#include "brenvik_message/session_record/values.hpp"

namespace brenvik_message::session_record::detail {

// A field read and written with `ops` in place of its type's own codec; an
// optional one reads a missing key as absent and leaves an absent value out.
// (The codec's `field` makes only std::optional members optional and needs a
// codec of the member's type, so these are declared here.)
template <class C, class M>
platform::json::Field<C> field_with_ops(std::string_view key, M C::*member, const platform::json::TypeOps& ops,
                                        platform::json::Presence presence) {
  platform::json::detail::FieldSpec f;
  static_assert(sizeof member <= sizeof f.member);
  f.key = key;
  f.ops = &ops;
  f.access = &platform::json::detail::access_member<C, M>;
  std::memcpy(f.member, &member, sizeof member);
  f.presence = presence;
  f.write = presence == platform::json::Presence::kOptional ? platform::json::WriteRule::kOmitWhenAbsent
                                                            : platform::json::WriteRule::kAlways;
  return {f};
}

// An optional JSON value field (metadata): a missing key or null is absent.
template <class C>
platform::json::Field<C> optional_json(std::string_view key, OptionalJson C::*member) {
  return field_with_ops(key, member, platform::json::ops_of<OptionalJson>(), platform::json::Presence::kOptional);
}

// The tool lifecycle enumerations: their JSON strings, or a one-member map with
// a null value. A number is refused with "expected string or map" from every
// source: a variant index selects only a record's tag, never an enumeration's
// value.
const platform::json::TypeOps& lifecycle_phase_ops();
const platform::json::TypeOps& optional_terminal_status_ops();

}  // namespace brenvik_message::session_record::detail
