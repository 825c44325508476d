#pragma once
// Memory identifiers and the memory's one notion of time.
//
// An identifier is a prefix, "_" and 10 lower-case hexadecimal digits, drawn
// from a random UUID, or, while the calling thread has a seed installed
// (`SeedScope`), derived from that seed and a counter so that a fold of the
// ledger makes the same identifiers on every device. A time is a UTC instant of
// the calendar years 0000 to 9999, in whole seconds and nanoseconds.
//
// Everything here may be called from any thread; the seed is per thread.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

namespace memory_domain::ids {

// A UTC instant between 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z:
// seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds.
// Built only through the factories, so every time has a stored text.
class Time {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr Time() = default;

  static constexpr std::int64_t kMinSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

  // None outside the calendar or for nanoseconds above 999,999,999.
  static std::optional<Time> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // Microseconds since the epoch, split by floor division; none outside the calendar.
  static std::optional<Time> from_unix_micros(std::int64_t micros);
  // None for an impossible date or time of day (month 13, 2023-02-29, hour 24)
  // and outside years 0 to 9999.
  static std::optional<Time> from_civil(int year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0, std::uint32_t nanos = 0);

  std::int64_t seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  // The same instant with the nanoseconds below a whole microsecond dropped.
  Time truncated_to_micros() const { return Time(seconds_, nanos_ - nanos_ % 1000); }

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  constexpr Time(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// The current UTC time truncated towards the past to whole microseconds, or
// the frozen time of the installed seed.
Time now();

// "2025-03-09T14:05:07.250000Z": always six fraction digits (microseconds,
// rounded down), 27 characters.
std::string format_time(const Time& time);
void append_time(std::string& out, const Time& time);
// The same 27 characters into `out`, without a terminating NUL.
inline constexpr std::size_t kStoredTimeSize = 27;
void put_time(char* out, const Time& time);
// Python's isoformat of the instant with a UTC offset: "...T14:05:07+00:00"
// when there is no whole microsecond, else "...T14:05:07.250000+00:00".
std::string isoformat(const Time& time);

// The first of these forms that matches the whole text, or none:
//   1. RFC 3339 with "T" or "t", an optional fraction and "Z", "z" or ±hh:mm,
//      converted to UTC (a leap second :60 reads as :59 with its fraction);
//   2. YYYY-MM-DDTHH:MM:SS[.f]   3. YYYY-MM-DD HH:MM:SS[.f]   (4 and 5 are 2
//      and 3 without the fraction), taken as UTC.
// A fraction has one or more digits, of which the first nine count. No
// trimming; an instant outside years 0000-9999 gives none.
std::optional<Time> parse_time(std::string_view text);

// prefix + "_" + 10 lower-case hexadecimal digits.
std::string new_id(std::string_view prefix);

// The per-thread identifier and clock context: while one is installed,
// `new_id` gives the first 10 hex digits of BLAKE3(seed ‖ counter as 8 bytes
// little-endian) and then raises the counter by one (it stops at 2^64 − 1), and
// `now` gives `frozen`.
struct Seed {
  std::array<std::uint8_t, 32> seed{};
  std::uint64_t counter = 0;
  Time frozen;
};

// Installs a seed on the calling thread for its lifetime, then puts back
// whatever was installed before (nothing, or an outer seed with its counter as
// it stood). Not movable: it belongs to the scope that made it.
class SeedScope {
 public:
  explicit SeedScope(const Seed& seed);
  ~SeedScope();
  SeedScope(const SeedScope&) = delete;
  SeedScope& operator=(const SeedScope&) = delete;

 private:
  std::optional<Seed> saved_;
};

// The calling thread's installed seed, counter as it stands now.
std::optional<Seed> current_seed();

// The JSON adapters of time fields: a required time is the string of
// `format_time`; an optional one is that or null. Reading takes a string
// through `parse_time`; text that is no time fails with
// "invalid timestamp '<text>'" (the text cut at 64 bytes and marked "…").
const platform::json::TypeOps& time_format();
const platform::json::TypeOps& opt_time_format();

}  // namespace memory_domain::ids

template <>
struct platform::json::Codec<memory_domain::ids::Time> {
  static bool read(memory_domain::ids::Time& out, Node in, ReadContext& cx);
  static bool write(const memory_domain::ids::Time& in, Sink& out);
};
