/*
 * Converts times between their numeric form and text, and makes prefixed ids. Reading tries the
 * fixed stored layout first and then more general ones, while writing uses the stored layout or an
 * ISO form with a numeric offset. Times and ids share one optional seed per thread: while a
 * SeedScope is active, now() returns the seed's frozen time and new_id derives ids from the seed
 * and its counter, so a run can be repeated exactly. Without a seed they use the system clock and
 * random UUIDs. The JSON codec at the end goes through the same reading and writing functions.
 */
#include "memory_domain/ids.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <platform/crypto/blake3.hpp>
#include <platform/crypto/random.hpp>

namespace memory_domain::ids {

namespace json = platform::json;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // The comparison counts as 1 for January and February, moving them to the end of the previous
  // year so that the leap day comes last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of days_from_civil. Day 0 becomes 719468, which is era 4 with day 135080 in it; that
// gives yoe 369 and day 306 of the March-based year, so mp is 10, the date 1 January, and the year
// 369 + 1600 + 1 = 1970.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Ties the limits of Time to the calendar code: the first second of year 0 and the last second of
// year 9999.
static_assert(days_from_civil(0, 1, 1) * kSecondsPerDay == Time::kMinSeconds);
static_assert(days_from_civil(10000, 1, 1) * kSecondsPerDay - 1 == Time::kMaxSeconds);

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; callers check it before they call.
constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Rounds down for negative values as well, so that what is left after taking out whole days or
// seconds is never negative.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Fills from the right, pads with zeros and drops digits that do not fit: 7 in width 2 gives "07",
// 123 gives "23".
void put_digits(char* p, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS" into p (19 characters).
void put_date_time(char* p, const Time& time) {
  // One second before the epoch is day -1 with 86399 seconds left, which prints as
  // 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(time.seconds(), kSecondsPerDay);
  const auto of_day = static_cast<std::uint32_t>(time.seconds() - days * kSecondsPerDay);
  const Civil c = civil_from_days(days);
  // Four digits are enough because from_unix and from_civil admit only years 0 to 9999.
  put_digits(p, static_cast<std::uint32_t>(c.year), 4);
  p[4] = '-';
  put_digits(p + 5, static_cast<std::uint32_t>(c.month), 2);
  p[7] = '-';
  put_digits(p + 8, static_cast<std::uint32_t>(c.day), 2);
  p[10] = 'T';
  put_digits(p + 11, of_day / 3600, 2);
  p[13] = ':';
  put_digits(p + 14, of_day / 60 % 60, 2);
  p[16] = ':';
  put_digits(p + 17, of_day % 60, 2);
}

// ---- parsing --------------------------------------------------------------

class Cursor {
 public:
  // Only a view is kept, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Moves on only after a match, so a caller can try one character and then another at the same
  // place.
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` ASCII digits.
  bool digits(int width, int& out) {
    // On failure both the position and `out` stay as they were, since they are set only after
    // every digit has been read.
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(width);
    out = v;
    return true;
  }
  // "." and one or more digits, the first nine counting; nothing to read is
  // an empty fraction.
  bool fraction(std::uint32_t& nanos) {
    nanos = 0;
    if (!take('.')) return true;
    const std::size_t start = pos_;
    // The first digit counts hundreds of millions of nanoseconds, so ".5" gives 500,000,000. After
    // nine digits the scale reaches 0, and further digits are consumed without adding anything.
    std::uint32_t scale = 100'000'000;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      nanos += static_cast<std::uint32_t>(text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    // A point without a digit after it is an error.
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

bool read_date(Cursor& c, Fields& f) {
  return c.digits(4, f.year) && c.take('-') && c.digits(2, f.month) && c.take('-') && c.digits(2, f.day);
}

bool read_clock(Cursor& c, Fields& f) {
  return c.digits(2, f.hour) && c.take(':') && c.digits(2, f.minute) && c.take(':') && c.digits(2, f.second);
}

std::optional<Time> to_time(const Fields& f, std::int64_t offset_seconds) {
  const auto local = Time::from_civil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos);
  if (!local) return std::nullopt;
  // Local time is ahead of UTC by its offset, so the offset is subtracted: 01:00 at +02:00 is
  // 23:00 UTC of the day before. The shift can leave the calendar, as for
  // 0000-01-01T00:00:00+01:00, and from_unix then gives none.
  return Time::from_unix(local->seconds() - offset_seconds, local->nanos());
}

// Set in what `two_digits` gives when a byte is no digit; above every value
// two digits make.
constexpr unsigned kNotDigits = 0x100;

// The value of the two ASCII digits at p, or kNotDigits. Kept inline: the
// stored form reads ten of these per time.
[[gnu::always_inline]] inline unsigned two_digits(const unsigned char* p) {
  // The subtraction is unsigned, so a byte below '0' wraps to a large number and the one
  // comparison with 9 catches bytes on both sides of the digits.
  const unsigned hi = p[0] - unsigned{'0'}, lo = p[1] - unsigned{'0'};
  return hi > 9 || lo > 9 ? kNotDigits : hi * 10 + lo;
}

// The stored form "YYYY-MM-DDTHH:MM:SS.ffffffZ", read in one pass; none when
// the text has another layout (the general forms then decide).
std::optional<Time> parse_stored(std::string_view t) {
  if (t.size() != 27) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  // Each XOR is zero only for the expected separator, so the combined value is zero only when all
  // seven match, and one branch decides.
  if ((p[4] ^ '-') | (p[7] ^ '-') | (p[10] ^ 'T') | (p[13] ^ ':') | (p[16] ^ ':') | (p[19] ^ '.') | (p[26] ^ 'Z'))
    return std::nullopt;
  const unsigned century = two_digits(p), year_of = two_digits(p + 2);
  const unsigned month = two_digits(p + 5), day = two_digits(p + 8);
  const unsigned hour = two_digits(p + 11), minute = two_digits(p + 14), second = two_digits(p + 17);
  const unsigned micros_hi = two_digits(p + 20), micros_mid = two_digits(p + 22), micros_lo = two_digits(p + 24);
  // A pair that is no digits fails the range checks of its field.
  if (((century | year_of | micros_hi | micros_mid | micros_lo) & kNotDigits) != 0 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  const unsigned year = century * 100 + year_of;
  // The month is checked first because days_in_month uses it as an index. A pair that holds no
  // digits is at least 256 and fails here too.
  if (month < 1 || month > 12 || day < 1 || static_cast<int>(day) > days_in_month(year, static_cast<int>(month)))
    return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second;
  // The digits 123456 arrive as 12, 34 and 56: 12 * 100 + 34 = 1234, then 1234 * 100 + 56 =
  // 123456, which is passed on in nanoseconds.
  const unsigned micros = (micros_hi * 100 + micros_mid) * 100 + micros_lo;
  return Time::from_unix(seconds, micros * 1000);
}

// Form 1.
std::optional<Time> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!read_date(c, f)) return std::nullopt;
  if (!c.take('T') && !c.take('t')) return std::nullopt;
  if (!read_clock(c, f) || !c.fraction(f.nanos)) return std::nullopt;
  // A leap second keeps the record readable as the last second of its minute.
  if (f.second == 60) f.second = 59;
  std::int64_t offset = 0;
  // The condition itself consumes the letter, so the empty branch just leaves the offset at 0.
  if (c.take('Z') || c.take('z')) {
  } else if (c.peek('+') || c.peek('-')) {
    // If the sign is not a minus it must be a plus, which the next line consumes. "-05:30" gives
    // -19800 seconds, and to_time subtracts that, moving the time forward to UTC.
    const bool negative = c.take('-');
    if (!negative) c.take('+');
    int hh = 0, mm = 0;
    if (!c.digits(2, hh) || !c.take(':') || !c.digits(2, mm) || hh > 23 || mm > 59) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole timestamp invalid.
  if (!c.at_end()) return std::nullopt;
  return to_time(f, offset);
}

// Forms 2 to 5: separator 'T' or ' ', optional fraction, no offset.
std::optional<Time> parse_naive(std::string_view text, char separator) {
  Cursor c(text);
  Fields f;
  if (!read_date(c, f) || !c.take(separator) || !read_clock(c, f) || !c.fraction(f.nanos) || !c.at_end())
    return std::nullopt;
  // Without an offset in the text, the time is taken as UTC.
  return to_time(f, 0);
}

// ---- the seed -------------------------------------------------------------

thread_local std::optional<Seed> tls_seed;

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::optional<Time> Time::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos > 999'999'999) return std::nullopt;
  return Time(seconds, nanos);
}

std::optional<Time> Time::from_unix_micros(std::int64_t micros) {
  // Quotient and remainder separately: seconds * 1'000'000 overflows for the
  // most negative micros.
  std::int64_t seconds = micros / 1'000'000;
  // The remainder has the sign of the input, so -1 microsecond gives second 0 and rest -1, which
  // is turned into second -1 and 999,999 microseconds.
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1'000'000;
  }
  return from_unix(seconds, static_cast<std::uint32_t>(rest) * 1000);
}

std::optional<Time> Time::from_civil(int year, int month, int day, int hour, int minute, int second,
                                     std::uint32_t nanos) {
  // The order matters: the month is known to be in range before days_in_month is evaluated.
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || nanos > 999'999'999)
    return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // No second range check is needed, since the static_asserts above show that years 0 to 9999 fill
  // exactly the range of Time.
  return Time(seconds, nanos);
}

Time now() {
  // The frozen time is returned as the seed holds it. A clock time is cut to whole microseconds,
  // the precision put_time writes, so it is the same after being stored and read back.
  if (tls_seed) return tls_seed->frozen;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(ns - seconds * 1'000'000'000);
  // The clock of a running system lies well inside the calendar.
  return Time::from_unix(seconds, nanos).value_or(Time()).truncated_to_micros();
}

// Writes exactly 27 characters without a terminating zero, so `out` must have room for them.
// Digits below a microsecond are dropped.
void put_time(char* out, const Time& time) {
  put_date_time(out, time);
  out[19] = '.';
  put_digits(out + 20, time.nanos() / 1000, 6);
  out[26] = 'Z';
}

void append_time(std::string& out, const Time& time) {
  char buf[kStoredTimeSize];
  put_time(buf, time);
  out.append(buf, sizeof buf);
}

std::string format_time(const Time& time) {
  std::string out;
  out.reserve(27);
  append_time(out, time);
  return out;
}

std::string isoformat(const Time& time) {
  // The longest result fills the buffer exactly: 19 characters of date and time, 7 of fraction and
  // 6 of offset. The fraction is left out when it is below one microsecond.
  char buf[32];
  put_date_time(buf, time);
  std::size_t n = 19;
  if (time.nanos() >= 1000) {
    buf[n++] = '.';
    put_digits(buf + n, time.nanos() / 1000, 6);
    n += 6;
  }
  std::memcpy(buf + n, "+00:00", 6);
  return std::string(buf, n + 6);
}

std::optional<Time> parse_time(std::string_view text) {
  // Texts in the stored layout are also valid for the RFC 3339 reader, so this step only saves
  // time. What it turns down, such as second 60, still reaches the general readers.
  if (auto t = parse_stored(text)) return t;
  if (auto t = parse_rfc3339(text)) return t;
  if (auto t = parse_naive(text, 'T')) return t;
  return parse_naive(text, ' ');
}

// An id is the prefix, an underscore and ten hex digits, which makes 40 bits.
std::string new_id(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 11);
  out.append(prefix);
  out.push_back('_');
  if (tls_seed) {
    // The hash input is the 32 seed bytes followed by the counter, lowest byte first on every
    // machine: counter 258 is stored as 2, 1 and six zeros. The prefix is not hashed, so equal
    // seeds and counters give equal digits under any prefix.
    std::uint8_t message[40];
    std::memcpy(message, tls_seed->seed.data(), 32);
    for (int i = 0; i < 8; ++i) message[32 + i] = static_cast<std::uint8_t>(tls_seed->counter >> (8 * i));
    const auto digest = platform::crypto::blake3(std::span<const std::uint8_t>(message));
    for (int i = 0; i < 5; ++i) {
      out.push_back(kHexDigits[digest[i] >> 4]);
      out.push_back(kHexDigits[digest[i] & 0xF]);
    }
    // Advancing the counter is what makes the next id of this thread differ; at its largest value
    // it stays put instead of wrapping to 0.
    if (tls_seed->counter != std::numeric_limits<std::uint64_t>::max()) ++tls_seed->counter;
    return out;
  }
  // "xxxxxxxx-xxxx-4...": the first eight digits, then the two after the hyphen.
  const std::string uuid = platform::crypto::uuid_v4();
  out.append(uuid, 0, 8);
  out.append(uuid, 9, 2);
  return out;
}

// Keeps the seed that was active before, so scopes can be nested. The thread works on its own
// copy, so counter steps do not reach the caller's Seed.
SeedScope::SeedScope(const Seed& seed) : saved_(std::exchange(tls_seed, seed)) {}

// Restores the earlier seed with the counter it had. Scopes must end on the thread that opened
// them and in reverse order, or the wrong seed comes back.
SeedScope::~SeedScope() { tls_seed = std::move(saved_); }

// Returns a copy that includes the counter reached so far; later ids do not change it.
std::optional<Seed> current_seed() { return tls_seed; }

const json::TypeOps& time_format() { return json::ops_of<Time>(); }
const json::TypeOps& opt_time_format() { return json::ops_of<std::optional<Time>>(); }

}  // namespace memory_domain::ids

namespace platform::json {

using memory_domain::ids::Time;

// Accepts any layout parse_time knows, and sets `out` only on success.
bool Codec<Time>::read(Time& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kString);
  const std::string_view text = in.string();
  const auto time = memory_domain::ids::parse_time(text);
  if (!time) return cx.fail(in, errors::custom("invalid timestamp '" + errors::cap_quoted(text) + "'"));
  out = *time;
  return true;
}

// Writes the stored layout from a stack buffer, so no string is built for each time.
bool Codec<Time>::write(const Time& in, Sink& out) {
  char text[memory_domain::ids::kStoredTimeSize];
  memory_domain::ids::put_time(text, in);
  out.string(std::string_view(text, sizeof text));
  return true;
}

}  // namespace platform::json
