// Reader and round-trip fuzzing: any input gives a value or one error, never a
// crash; the three readers agree; what is written reads back equal and writes
// the same bytes again; the record codec reads any value without crashing and
// its writes read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/json.hpp>

namespace json = platform::json;

namespace fuzz {

enum class Kind { kA, kB, kC };

struct Inner {
  std::uint32_t n = 0;
  std::optional<double> f;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
using Tagged = std::variant<Inner, Unit>;

// Mixes many field shapes in one record, so that a single input can reach the codec for strings,
// optional numbers, lists, enums, maps, raw values and tagged unions.
struct Outer {
  std::string id;
  std::optional<std::int64_t> at;
  std::vector<Inner> items;
  Kind kind = Kind::kA;
  json::OrderedMap<std::string> labels;
  std::optional<json::Value> meta;
  std::optional<Tagged> state;
  std::optional<std::uint16_t> order;
};

// Kept in this namespace because the template argument makes fuzz an associated namespace of
// Tag<Kind>, which lets an unqualified call find the overload. The static is built on first use
// and outlives the returned reference, as in the overloads below.
const json::Enum<Kind>& describe(json::Tag<Kind>) {
  static const json::Enum<Kind> e{"Kind", {{Kind::kA, "a"}, {Kind::kB, "b"}, {Kind::kC, "c"}}};
  return e;
}
const json::Record<Inner>& describe(json::Tag<Inner>) {
  static const json::Record<Inner> r{json::struct_variant("Tagged::Inner"), {
      json::field("n", &Inner::n),
      json::field("f", &Inner::f),
  }};
  return r;
}
const json::Record<Unit>& describe(json::Tag<Unit>) {
  static const json::Record<Unit> r{json::struct_variant("Tagged::Unit"), {}};
  return r;
}
const json::Union<Tagged>& describe(json::Tag<Tagged>) {
  // The names follow the order of the variant's alternatives, Inner then Unit; reordering the
  // variant means reordering them too.
  static const json::Union<Tagged> u{"Tagged", json::internally_tagged("type"), {"inner", "unit"}};
  return u;
}
const json::Record<Outer>& describe(json::Tag<Outer>) {
  static const json::Record<Outer> r{"Outer", {
      json::field("id", &Outer::id),
      json::field("at", &Outer::at),
      json::field("items", &Outer::items, json::defaulted),
      json::field("kind", &Outer::kind, json::defaulted),
      json::field("labels", &Outer::labels, json::defaulted, json::omit_when_empty),
      json::field("meta", &Outer::meta),
      json::field("state", &Outer::state),
      json::field("order", &Outer::order, json::may_end_array),
  }};
  return r;
}

}  // namespace fuzz

namespace {

// Aborts instead of using assert, so a failed check stops the fuzzer even in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Reads T from the text and from the parsed value, then requires every way of writing it to give
// the same bytes. The comparison is with the first written text, never with the input, whose
// spacing or field order may differ.
template <class T>
void round_trip_record(std::string_view text, const json::Value& value) {
  auto from_text = json::read_text<T>(text);
  auto from_value = json::read_value<T>(value);
  if (!from_text) {
    // Every error reads as a sentence; buffered-from-text errors carry a position.
    check(!from_text.error().message().empty());
    // Input that is valid JSON but does not fit T is a normal result, not a failure.
    return;
  }
  check(bool(from_value));
  const std::string once = json::write_text(*from_text);
  check(json::to_text(json::write_value(*from_text)) == once);
  check(json::write_text(*from_value) == once);
  auto again = json::read_text<T>(once);
  check(bool(again));
  // Writing must be stable: a second read and write may not change a byte.
  check(json::write_text(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options;
  // 1 << 20 is 1048576 bytes. All three readers get the same options, or their verdicts could
  // differ by limit alone.
  options.max_bytes = 1 << 20;

  auto value = json::parse(text, options);
  auto valid = json::validate(text, options);
  auto buffered = json::Buffered::parse(text, options);
  check(bool(value) == bool(valid));
  check(bool(value) == bool(buffered));
  if (!value) {
    check(value.error() == valid.error());
    check(value.error() == buffered.error());
    // Only a limit error may lack a position.
    check(value.error().position().has_value() || value.error().kind() == json::Error::Kind::kLimit);
    return 0;
  }
  // Reached only when all three readers accepted the text, so the dereferences hold.
  check(buffered->root().to_value() == *value);

  const std::string compact = json::to_text(*value);
  auto reread = json::parse(compact);
  check(bool(reread));
  check(*reread == *value);
  check(json::to_text(*reread) == compact);

  for (json::WriteOptions o : {json::WriteOptions{json::Layout::kIndented, json::KeyOrder::kAsHeld},
                               json::WriteOptions{json::Layout::kCompact, json::KeyOrder::kByteOrder},
                               json::WriteOptions{json::Layout::kIndented, json::KeyOrder::kByteOrder}}) {
    auto other = json::parse(json::to_text(*value, o));
    check(bool(other));
    // Two of the layouts sort the keys, so this also requires equality of values not to depend on
    // key order.
    check(*other == *value);
  }

  round_trip_record<fuzz::Outer>(text, *value);
  // A list at the top level lets array inputs reach the union directly, without an enclosing
  // record.
  round_trip_record<std::vector<fuzz::Tagged>>(text, *value);
  return 0;
}
