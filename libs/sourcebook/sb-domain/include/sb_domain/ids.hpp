#pragma once
// Identifiers and timestamps of SourceBooks records. Safe from any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sb_domain {

// The current UTC time as RFC 3339 text with whole seconds and the offset
// "+00:00" ("2026-01-02T03:04:05+00:00"), so that text order is time order.
std::string now();
// The same form of a given time (fractions of a second are dropped).
std::string format_time(std::chrono::system_clock::time_point time);

// The first `length` of the 32 lower-case hexadecimal digits of a fresh
// version-4 UUID (at most 32). Up to 12 digits every one is random.
std::string random_hex(std::size_t length);

// `prefix`, "_" and ten random hexadecimal digits ("src_0a1b2c3d4e").
std::string new_id(std::string_view prefix);

}  // namespace sb_domain
