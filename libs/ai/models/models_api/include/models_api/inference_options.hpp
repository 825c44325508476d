#pragma once
// What a model declares about how it can be asked: service tiers, routing
// providers, reasoning efforts (lowest first) and the price of cached input.
// Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/codec.hpp>

namespace models_api::inference_options {

// An exact decimal number, kept as its plain decimal text ("0.5", "-12.125",
// "3"): never through a binary float. Read from a JSON number or from a string
// holding a decimal; written as a string.
class Decimal {
 public:
  Decimal() : text_("0") {}

  // The decimal of `text`: an optional "-", digits, and optionally "." and
  // more digits, or a JSON number with an exponent (brought to plain form).
  // At most 28 digits after the point and 29 before it.
  static tl::expected<Decimal, std::string> parse(std::string_view text);

  // Plain form, without exponent; as read otherwise ("0.50" stays "0.50").
  const std::string& text() const { return text_; }

  // Equal texts after dropping trailing fractional zeros and signs of zero.
  friend bool operator==(const Decimal& a, const Decimal& b);

 private:
  explicit Decimal(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct InferenceOptions {
  std::vector<std::string> service_tiers;
  std::vector<std::string> routing_providers;
  std::vector<std::string> reasoning_efforts;  // lowest effort first
  std::optional<Decimal> cached_input_per_million;

  // "none" when the list holds it anywhere, else its first entry; none for an
  // empty list.
  std::optional<std::string> lowest_reasoning_effort() const;

  friend bool operator==(const InferenceOptions&, const InferenceOptions&) = default;
};

// Members in declaration order; the three lists default to empty when missing
// (null is refused), the price is left out when absent.
const platform::json::Record<InferenceOptions>& describe(platform::json::Tag<InferenceOptions>);

}  // namespace models_api::inference_options

template <>
struct platform::json::Codec<models_api::inference_options::Decimal> {
  static bool read(models_api::inference_options::Decimal& out, Node in, ReadContext& cx);
  static bool write(const models_api::inference_options::Decimal& in, Sink& out);
};
