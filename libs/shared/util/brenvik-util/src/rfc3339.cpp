/*
 * Converts between nanosecond UTC times and RFC 3339 text. format() splits a time into date, clock
 * and fraction and writes them into a fixed buffer. parse() checks the fixed-width date and time
 * first, then reads the optional fraction and the required offset, and finally confirms that the
 * result fits the nanosecond range before building it.
 */
#include "brenvik_util/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace brenvik_util::rfc3339 {

namespace {

// Reads exactly `count` digits. On a short text or a non-digit it returns false and leaves `out`
// untouched.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Writes `value` as exactly `count` decimal digits ending before `end`.
char* put_digits(char* end, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

std::string format(Time time) {
  using namespace std::chrono;
  // floor rather than truncation, so that a time before 1970 falls on its own day and the time of
  // day stays non-negative: one second before the epoch is 23:59:59 on 1969-12-31.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{time - day};
  const auto fraction = static_cast<std::int64_t>(clock.subseconds().count());
  const int year_number = static_cast<int>(date.year());
  char buffer[64];
  std::size_t n;
  if (year_number >= 0 && year_number <= 9999) {
    // "YYYY-MM-DDTHH:MM:SS", written digit by digit: exports format one time per message.
    char* at = buffer;
    // put_digits fills backwards from the pointer it is given, so each call passes the position
    // just after its field; `at + 4` covers bytes 0 to 3.
    put_digits(at + 4, static_cast<std::uint64_t>(year_number), 4);
    at[4] = '-';
    put_digits(at + 7, static_cast<unsigned>(date.month()), 2);
    at[7] = '-';
    put_digits(at + 10, static_cast<unsigned>(date.day()), 2);
    at[10] = 'T';
    put_digits(at + 13, static_cast<std::uint64_t>(clock.hours().count()), 2);
    at[13] = ':';
    put_digits(at + 16, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    at[16] = ':';
    put_digits(at + 19, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    n = 19;
  } else {
    n = static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", year_number,
                                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                               static_cast<int>(clock.hours().count()),
                                               static_cast<int>(clock.minutes().count()),
                                               static_cast<int>(clock.seconds().count())));
  }
  if (fraction != 0) {
    const auto value = static_cast<std::uint64_t>(fraction);
    int count = 9;
    std::uint64_t shown = value;
    // Picks the shortest exact width: 500'000'000 is shown as 500 in 3 digits, 1'000 as 1 in 6
    // digits. put_digits pads the latter to "000001".
    if (value % 1'000'000 == 0) {
      count = 3;
      shown = value / 1'000'000;
    } else if (value % 1'000 == 0) {
      count = 6;
      shown = value / 1'000;
    }
    buffer[n] = '.';
    put_digits(buffer + n + 1 + count, shown, count);
    n += 1 + static_cast<std::size_t>(count);
  }
  buffer[n++] = 'Z';
  return std::string(buffer, n);
}

std::optional<Time> parse(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test comes before the first direct index, so reading text[4] up to text[16] stays
  // in bounds; digits() checks its own range.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 (a leap second) is read as the last second of the minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // A tenth digit is refused rather than rounded, even when it is zero.
      if (count == 9) return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".5" gives 5 after one digit, and eight more
    // multiplications make it 500'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  // The offset is mandatory, so text ending after the seconds or the fraction is refused.
  if (at >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (text[at] == '-') offset = -offset;
    // Sign, two digits, colon and two digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  // Checked in whole seconds first: nanoseconds since 1970 hold only about
  // 1678 to 2262, and a time outside that is no time here.
  const sys_seconds whole = sys_days{date} + hours{h} + minutes{mi} + seconds{s == 60 ? 59 : s} - offset;
  // The bounds lie at least a second inside the range, so adding up to 999'999'999 ns in the
  // return below cannot overflow.
  constexpr sys_seconds kEarliest = ceil<seconds>(Time::min()) + seconds{1};
  constexpr sys_seconds kLatest = floor<seconds>(Time::max()) - seconds{1};
  if (whole < kEarliest || whole > kLatest) return std::nullopt;
  return Time{whole} + nanoseconds{nanos};
}

}  // namespace brenvik_util::rfc3339
