/*
 * Formats times as UTC text for display, with each function taking its fields from `split` and
 * printing them into a fixed local buffer.
 */
#include "brenvik_observational_memory/time_text.hpp"

#include <cstdio>

namespace brenvik_observational_memory::time_text {

namespace {

struct Parts {
  int year;
  unsigned month;
  unsigned day;
  long hours;
  long minutes;
  long seconds;
};

Parts split(Time time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the clock part from going negative before 1970: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto midnight = floor<days>(time);
  const year_month_day date{midnight};
  const hh_mm_ss<nanoseconds> clock{time - midnight};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
          static_cast<long>(clock.seconds().count())};
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

std::string clock_time(Time time) {
  const Parts p = split(time);
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%02ld:%02ld", p.hours, p.minutes);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string calendar_date(Time time) {
  const Parts p = split(time);
  char buffer[32];
  // Zero padding keeps the width fixed for four-digit years, so such dates sort as text: 5 March
  // 2024 gives "2024-03-05".
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", p.year, p.month, p.day);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string date_time_utc(Time time) {
  const Parts p = split(time);
  char buffer[48];
  // Fractions of a second are dropped, not rounded.
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", p.year, p.month, p.day,
                              p.hours, p.minutes, p.seconds);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string month_day(Time time) {
  const Parts p = split(time);
  char buffer[32];
  // Keeps the table index within 0 to 11 whatever the month value. The day is padded, so 5 March
  // gives "March 05".
  const unsigned month = p.month >= 1 && p.month <= 12 ? p.month : 1;
  const int n = std::snprintf(buffer, sizeof buffer, "%s %02u", kMonths[month - 1], p.day);
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace brenvik_observational_memory::time_text
