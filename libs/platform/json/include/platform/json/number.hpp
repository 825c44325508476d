#pragma once
// Number text: the decimal forms the system writes and the checks it reads
// numbers with. The JSON writers use the f64 text form; other writers (the
// Python-literal text of the memory tools) take the same shortest digits and
// lay them out by their own rule:
//
//   number::append_f64(out, 100.0);      // "100.0"
//   number::append_f64(out, 1e16);       // "1e+16"
//   number::append_f64(out, 1.5e-7);     // "1.5e-7"
//   number::append_f32(out, 0.7f);       // "0.7"
//   auto d = number::shortest(1e-5);     // digits "1", exponent -5
//   number::append_digits(out, d, kPythonLayout);   // "1e-05"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json::number {

// The shortest decimal digits that read back to the same binary value:
// value = 0.d1d2d3... × 10^(exponent + 1), that is d1 is the digit at 10^exponent.
struct Digits {
  char digits[17] = {};  // '0'..'9', no leading or trailing zeros ("0" for zero)
  std::uint8_t count = 0;
  int exponent = 0;      // decimal exponent of the first digit
  bool negative = false;
  std::string_view view() const { return {digits, count}; }
};

// Finite values only.
Digits shortest(double value);
Digits shortest(float value);

// How digits become text.
struct Layout {
  int min_plain_exponent;     // plain notation when min <= exponent <= max
  int max_plain_exponent;
  int min_exponent_digits;    // exponent notation pads the exponent to this many digits
  bool exponent_plus_sign;    // "e+16" rather than "e16"
  bool integral_point_zero;   // plain integral values get ".0"
};
// The f64 text form of JSON: 0.0, 100.0, 1000000000000000.0, 0.00001, 1e+16, 1e-6, 1.5e-7.
inline constexpr Layout kJsonLayout{-5, 15, 1, true, true};
// Python's repr of a float: 1e-05, 0.0001, 1e+16, 100.0.
inline constexpr Layout kPythonLayout{-4, 15, 2, true, true};

void append_digits(std::string& out, const Digits& digits, const Layout& layout);

// The f64 text form; false (nothing appended) for NaN and infinities.
bool append_f64(std::string& out, double value);
// A float's own shortest digits in the same layout; false for non-finite values.
bool append_f32(std::string& out, float value);
void append_i64(std::string& out, std::int64_t value);
void append_u64(std::string& out, std::uint64_t value);

// Whether `text` is exactly one JSON number (RFC 8259 grammar).
bool is_valid(std::string_view text);
// Whether a valid number text has neither fraction nor exponent.
bool is_integer_text(std::string_view text);

// An integer read from valid number text.
struct Integer {
  bool negative = false;        // "-0" is not negative
  std::uint64_t magnitude = 0;  // the absolute value
  // The value as i64 when it fits.
  std::optional<std::int64_t> as_i64() const;
};
// The integer of a valid number text, or nothing when it has a fraction or an
// exponent, or lies beyond 64 bits (beyond -2^63 .. 2^64-1).
std::optional<Integer> to_integer(std::string_view text);

// The nearest double of a valid number text; an underflow gives the nearest
// (zero or a subnormal, with the sign), an overflow gives nothing.
std::optional<double> to_f64(std::string_view text);
// The nearest float, with the same rules.
std::optional<float> to_f32(std::string_view text);

}  // namespace platform::json::number
