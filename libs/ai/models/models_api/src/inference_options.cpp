/*
 * Turns JSON prices into exact decimals and back, and lists the members by which InferenceOptions
 * is read and written. The codec hands the text of a JSON number or string to Decimal::parse,
 * which checks it and brings it to plain form. Apart from the default "0", parse is the only place
 * here that builds a Decimal, so equality and writing can rely on a text without exponent or
 * needless leading zeros.
 */
#include "models_api/inference_options.hpp"

#include <algorithm>
#include <cstddef>

namespace models_api::inference_options {

// What a price reads from, in read errors.
constexpr std::string_view kExpecting = "a Decimal type representing a fixed-point number";

namespace {

namespace json = platform::json;

// Both limits apply to the plain form, after the exponent has moved the point. Leading zeros are
// gone by then, but trailing fractional zeros count unless there was an exponent.
constexpr std::size_t kMaxFractionDigits = 28;
constexpr std::size_t kMaxIntegerDigits = 29;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves pos past the digits it returns; without a digit there, pos stays and the result is empty.
// The view points into text and must not outlive it.
std::string_view digits_at(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The value without a sign of zero and without trailing fractional zeros.
std::string canonical(const std::string& text) {
  std::string out = text;
  // Zeros are dropped only behind a point, otherwise "100" would become "1". The loop stops at the
  // point at the latest. The sign is checked last because "-0.00" must first shrink to "-0".
  if (const auto point = out.find('.'); point != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "-0") out = "0";
  return out;
}

}  // namespace

// Scans sign, digits, fraction and exponent, then moves the point within the joined digits.
// "1.5E+2" gives digits "15" and point 1 + 2 = 3, so one zero is appended: "150". "25e-3" gives
// point 2 - 3 = -1, so one zero goes in front: "025" with point 0, which is "0.025".
tl::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  std::string_view whole = digits_at(text, pos);
  std::string_view fraction;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    fraction = digits_at(text, pos);
    if (fraction.empty()) return tl::unexpected(std::string("a decimal point needs digits after it"));
  }
  if (whole.empty()) return tl::unexpected(std::string("a decimal needs digits before its point"));
  long exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    // The increment steps over the sign whether it is plus or minus.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    std::string_view exponent_digits = digits_at(text, pos);
    if (exponent_digits.empty()) return tl::unexpected(std::string("an exponent needs digits"));
    for (char c : exponent_digits) {
      exponent = exponent * 10 + (c - '0');
      // Checked after each digit, so the number cannot overflow however long the exponent is, and
      // the padding below stays within 1000 zeros.
      if (exponent > 1000) return tl::unexpected(std::string("the exponent is too large"));
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Anything left over, even a space, refuses the text.
  if (pos != text.size()) return tl::unexpected(std::string("not a decimal number"));

  // Shift the point by the exponent over the digits of both parts.
  std::string all_digits = std::string(whole) + std::string(fraction);
  long point = static_cast<long>(whole.size()) + exponent;
  if (point < 0) {
    all_digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long>(all_digits.size())) all_digits.append(static_cast<std::size_t>(point) - all_digits.size(), '0');
  std::string integer_part = all_digits.substr(0, static_cast<std::size_t>(point));
  std::string fraction_part = all_digits.substr(static_cast<std::size_t>(point));
  // An exponent adds no precision: its trailing zeros go.
  if (exponent != 0) {
    while (!fraction_part.empty() && fraction_part.back() == '0') fraction_part.pop_back();
  }
  // "007" becomes "7"; an empty or all-zero part becomes "0", so there is always a digit before
  // the point.
  const std::size_t first_nonzero = integer_part.find_first_not_of('0');
  integer_part = first_nonzero == std::string::npos ? "0" : integer_part.substr(first_nonzero);
  // "1e28" has 29 digits and fits, "1e29" is refused. Nothing is rounded.
  if (integer_part.size() > kMaxIntegerDigits || fraction_part.size() > kMaxFractionDigits) {
    return tl::unexpected(std::string("the decimal has more digits than it can hold"));
  }
  // The sign is kept even for zero: "-0" stays "-0" and equals "0" only through canonical.
  std::string out = negative ? "-" : "";
  out += integer_part;
  if (!fraction_part.empty()) out += "." + fraction_part;
  return Decimal(std::move(out));
}

bool operator==(const Decimal& a, const Decimal& b) { return canonical(a.text_) == canonical(b.text_); }

std::optional<std::string> InferenceOptions::lowest_reasoning_effort() const {
  if (reasoning_efforts.empty()) return std::nullopt;
  if (std::find(reasoning_efforts.begin(), reasoning_efforts.end(), "none") != reasoning_efforts.end()) return "none";
  return reasoning_efforts.front();
}

const json::Record<InferenceOptions>& describe(json::Tag<InferenceOptions>) {
  using R = InferenceOptions;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const json::Record<R> record{"InferenceOptions",
                                      {
                                          json::field("service_tiers", &R::service_tiers, json::defaulted),
                                          json::field("routing_providers", &R::routing_providers, json::defaulted),
                                          json::field("reasoning_efforts", &R::reasoning_efforts, json::defaulted),
                                          json::field("cached_input_per_million", &R::cached_input_per_million),
                                      }};
  return record;
}

}  // namespace models_api::inference_options

namespace platform::json {

using models_api::inference_options::Decimal;

bool Codec<Decimal>::read(Decimal& out, Node in, ReadContext& cx) {
  std::string_view text;
  if (in.kind() == Kind::kNumber) {
    // The number's own text is used, so 0.1 never passes through a double.
    text = in.number_text();
  } else if (in.kind() == Kind::kString) {
    text = in.string();
  } else {
    return cx.invalid_type(in, models_api::inference_options::kExpecting);
  }
  auto decimal = Decimal::parse(text);
  // The reason given by parse is replaced by the general expectation. out is assigned only after a
  // successful parse.
  if (!decimal) return cx.invalid_value(in, models_api::inference_options::kExpecting);
  out = std::move(*decimal);
  return true;
}

bool Codec<Decimal>::write(const Decimal& in, Sink& out) {
  // Written as a string so that a reader cannot round it as a float; read accepts this form again.
  out.string(in.text());
  return true;
}

}  // namespace platform::json
