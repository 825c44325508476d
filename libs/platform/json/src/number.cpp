/*
 * Converts between numbers and their JSON text in both directions. For output, a double that is a
 * whole number of tenths takes a short path through tenths_text; other doubles, and all floats,
 * are reduced to their shortest digits and laid out by append_digits. For input, is_valid checks
 * the grammar, to_integer keeps sign and magnitude apart so that the full signed and unsigned
 * 64-bit ranges fit, and to_f64 and to_f32 turn underflow into zero but refuse overflow.
 */
#include <platform/json/number.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "tenths.hpp"

namespace platform::json::number {
namespace {

// Digits and exponent from to_chars' scientific form "-d.ddde+XX".
template <class F>
Digits shortest_of(F value) {
  // The exponent belongs to the first digit: 1500.0 prints as "1.5e+03" and becomes digits "15"
  // with exponent 3. The value must be finite, since "inf" has no digits to read; append_f64 and
  // append_f32 check that beforehand.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  Digits d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < result.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  // Drop trailing zeros ("1.0e+00" never happens with shortest output, but be safe).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int exponent = 0;
  if (p < result.ptr) {
    ++p;  // 'e'
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
  }
  d.exponent = exponent;
  if (d.count == 1 && d.digits[0] == '0') d.exponent = 0;
  return d;
}

// Whether an out-of-range text was too small (rather than too large).
bool underflows(std::string_view text) {
  // Finds the power of ten of the first nonzero digit and looks only at its sign. That is enough
  // because to_float asks only about text already found out of range, which lies far from 1 on one
  // side or the other.
  std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  long long int_digits = 0;
  long long leading_frac_zeros = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seen_nonzero) {
        if (text[i] == '0') ++leading_frac_zeros;
        else seen_nonzero = true;
      }
    }
  }
  // "123e-400" has three integer digits, so 2 - 400 is negative and it underflows. "0.001" has two
  // leading fraction zeros, which gives -3.
  magnitude = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Growth stops once the exponent reaches a billion, so it stays below ten billion and cannot
      // overflow, while the loop still consumes the remaining digits.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

template <class F>
std::optional<F> to_float(std::string_view text) {
  F value{};
  // The end pointer is not compared with the end of the text, so callers must pass text that is a
  // number throughout.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc()) return value;
  if (result.ec == std::errc::result_out_of_range && underflows(text)) {
    // Keeps the sign, so "-1e-400" becomes negative zero. An overflow such as "1e400" falls
    // through to nullopt.
    return (!text.empty() && text[0] == '-') ? -F(0) : F(0);
  }
  return std::nullopt;
}

}  // namespace

Digits shortest(double value) { return shortest_of(value); }
Digits shortest(float value) { return shortest_of(value); }

void append_digits(std::string& out, const Digits& d, const Layout& layout) {
  if (d.negative) out.push_back('-');
  const int e = d.exponent;
  const int n = d.count;
  if (e >= layout.min_plain_exponent && e <= layout.max_plain_exponent) {
    if (e >= 0) {
      // All digits lie before the point: "15" with exponent 3 is padded with two zeros to "1500",
      // plus ".0" if the layout asks for it.
      if (n <= e + 1) {
        out.append(d.digits, n);
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        if (layout.integral_point_zero) out += ".0";
      } else {
        // The point falls inside the digits: "125" with exponent 1 gives "12.5".
        out.append(d.digits, e + 1);
        out.push_back('.');
        out.append(d.digits + e + 1, n - e - 1);
      }
    } else {
      out += "0.";
      // "15" with exponent -3 needs two zeros after the point and gives "0.0015".
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d.digits, n);
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits + 1, n - 1);
  }
  out.push_back('e');
  if (e < 0) out.push_back('-');
  else if (layout.exponent_plus_sign) out.push_back('+');
  char buffer[16];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, e < 0 ? -e : e);
  const int len = static_cast<int>(r.ptr - buffer);
  // Pads the exponent to the layout's minimum width: with a minimum of 2, exponent 7 is written as
  // "07".
  for (int i = len; i < layout.min_exponent_digits; ++i) out.push_back('0');
  out.append(buffer, r.ptr);
}

// Fills the buffer backwards from end and returns the first character, with no terminator. Null
// means the value does not qualify and the caller must format it another way.
char* detail::tenths_text(double value, char* end) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const double magnitude = std::fabs(value);
  // Written as a negation so that NaN is refused too. Below 1e14 a count of tenths has at most 15
  // significant digits, which a double keeps distinct, so the text reads back as the same value.
  if (!(magnitude < 1e14)) return nullptr;
  // Rounded to whole tenths by adding a half and truncating (no call to the
  // library's rounding): the check after it decides whether the value is a
  // whole number of tenths, and then this is that number.
  std::uint64_t tenths = static_cast<std::uint64_t>(magnitude * 10 + 0.5);
  // 12.5 gives 125 tenths and passes; 0.25 gives 3 tenths, and 0.3 differs from 0.25, so it is
  // refused.
  if (static_cast<double>(tenths) / 10 != magnitude) return nullptr;
  char* p = end;
  *--p = static_cast<char>('0' + tenths % 10);
  *--p = '.';
  tenths /= 10;
  // For 1234.5 the "5" and the point are already written and 1234 remains: the loop writes "34",
  // and the step after it writes "12".
  for (; tenths >= 100; tenths /= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (tenths % 100), 2);
  }
  if (tenths >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * tenths, 2);
  } else {
    *--p = static_cast<char>('0' + tenths);
  }
  // Tests the sign bit rather than comparing with zero, so negative zero comes out as "-0.0".
  if (std::signbit(value)) *--p = '-';
  return p;
}

bool append_f64(std::string& out, double value) {
  // Infinity and NaN have no JSON form; out is left untouched.
  if (!std::isfinite(value)) return false;
  char buffer[detail::kTenthsTextSize];
  char* const end = buffer + sizeof buffer;
  if (const char* text = detail::tenths_text(value, end)) {
    out.append(text, static_cast<std::size_t>(end - text));
    return true;
  }
  append_digits(out, shortest(value), kJsonLayout);
  return true;
}

bool append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) return false;
  // Digits are taken from the float itself: 0.1f gives "0.1", while widening it to double first
  // would give 0.10000000149011612.
  append_digits(out, shortest(value), kJsonLayout);
  return true;
}

void append_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

void append_u64(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

bool is_valid(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "01" the scan stops after the zero, and the final length
  // test rejects it.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

bool is_integer_text(std::string_view text) {
  for (const char c : text)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

std::optional<std::int64_t> Integer::as_i64() const {
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further, to 2^63.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  // Negating in unsigned arithmetic wraps instead of overflowing, so a magnitude of 2^63 becomes
  // the smallest int64.
  return static_cast<std::int64_t>(0 - magnitude);
}

std::optional<Integer> to_integer(std::string_view text) {
  // Most integers are a few plain digits (a record's counts, stamps and
  // times): up to 19 of them cannot overflow, so they are added up directly
  // instead of searched for a fraction and then converted.
  {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (!digits.empty() && digits.size() <= 19) {
      std::uint64_t magnitude = 0;
      bool plain = true;
      for (const char c : digits) {
        // A character below '0' wraps to a large unsigned value, so one comparison rejects both
        // sides of the digit range. The sum is then meaningless and goes unused.
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
        plain = plain && d < 10;
        magnitude = magnitude * 10 + d;
      }
      if (plain) {
        if (negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
          return std::nullopt;
        // "-0" is stored as plain zero, so zero has a single form.
        return Integer{negative && magnitude != 0, magnitude};
      }
    }
  }
  if (!is_integer_text(text)) return std::nullopt;
  Integer out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '-') {
    out.negative = true;
    i = 1;
  }
  const auto r = std::from_chars(text.data() + i, text.data() + text.size(), out.magnitude);
  // Text with stray characters, or a magnitude beyond 64 unsigned bits, is refused rather than cut
  // short.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (out.magnitude == 0) out.negative = false;
  if (out.negative &&
      out.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  return out;
}

std::optional<double> to_f64(std::string_view text) { return to_float<double>(text); }
std::optional<float> to_f32(std::string_view text) { return to_float<float>(text); }

}  // namespace platform::json::number
