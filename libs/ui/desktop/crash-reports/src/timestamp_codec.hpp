#pragma once
// The report time as RFC 3339 text: written in UTC with "Z" and 0, 3, 6 or 9
// fraction digits; read with any offset.

#include <brenvik_util/rfc3339.hpp>
#include <platform/json/codec.hpp>

#include "ostrel_crash_reports/report.hpp"

namespace platform::json {

template <>
struct Codec<ostrel_crash_reports::report::Timestamp> {
  static bool read(ostrel_crash_reports::report::Timestamp& out, Node in, ReadContext& cx) {
    if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kString);
    const auto time = brenvik_util::rfc3339::parse(in.string());
    if (!time) return cx.fail(in, errors::custom("invalid timestamp '" + errors::cap_quoted(in.string()) + "'"));
    out.time = *time;
    return true;
  }
  static bool write(const ostrel_crash_reports::report::Timestamp& in, Sink& out) {
    out.string(brenvik_util::rfc3339::format(in.time));
    return true;
  }
};

}  // namespace platform::json
