/*
 * Turns decoding and writing failures into Error values with readable text. A Found describes what
 * the input held, the expect functions phrase what was wanted instead, and the errors functions
 * join such pieces into one sentence and pick the error kind. They pass no position to the
 * constructor; message() adds one once it has been set. Input text quoted in a sentence, such as a
 * key or a number, goes through cap_quoted so that a huge input cannot produce a huge message.
 */
#include <platform/json/error.hpp>

#include <string>

#include "utf8.hpp"

namespace platform::json {

std::string Error::message() const {
  if (!position_) return text_;
  return text_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

Found Found::number(std::string_view text) {
  // Goes by spelling alone and converts nothing: "1e3" counts as floating point although its value
  // is whole, and an integer too big for 64 bits is still reported as an integer.
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  return integer ? Found::integer(text) : floating(text);
}

std::string Found::text() const {
  switch (what_) {
    case What::kNull: return "null";
    case What::kBoolean: return "boolean `" + std::string(quoted_) + "`";
    case What::kInteger: return "integer `" + errors::cap_quoted(quoted_) + "`";
    case What::kFloating: return "floating point `" + errors::cap_quoted(quoted_) + "`";
    case What::kString: return "string \"" + errors::cap_quoted(quoted_) + "\"";
    case What::kSequence: return "sequence";
    case What::kMap: return "map";
    case What::kUnitVariant: return "unit variant";
  }
  // Each case above returns, so this is reached only if what_ holds a value that no case names.
  return {};
}

namespace expect {
std::string struct_named(std::string_view name) { return "struct " + std::string(name); }

static std::string with_elements(std::string base, std::size_t count) {
  // Only a count of exactly 1 takes the singular, so 0 gives "with 0 elements".
  base += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return base;
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return with_elements(struct_named(name), count);
}
std::string struct_variant(std::string_view qualified_name) {
  return "struct variant " + std::string(qualified_name);
}
std::string struct_variant_with_elements(std::string_view qualified_name, std::size_t count) {
  return with_elements(struct_variant(qualified_name), count);
}
std::string internally_tagged_enum(std::string_view name) {
  return "internally tagged enum " + std::string(name);
}
std::string adjacently_tagged_enum(std::string_view name) {
  return "adjacently tagged enum " + std::string(name);
}
std::string enum_named(std::string_view name) { return "enum " + std::string(name); }
std::string variant_index(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}
std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}
}  // namespace expect

namespace errors {
namespace {
Error data(std::string text) { return Error(Error::Kind::kData, std::move(text)); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
  // Needs at least one name, because an empty list would end as a bare "one of ". Both callers
  // test for that first and use a sentence of their own.
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}
}  // namespace

Error invalid_type(const Found& found, std::string_view expected) {
  return data("invalid type: " + found.text() + ", expected " + std::string(expected));
}
Error invalid_value(const Found& found, std::string_view expected) {
  return data("invalid value: " + found.text() + ", expected " + std::string(expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return data("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view key) {
  return data("missing field `" + cap_quoted(key) + "`");
}
Error duplicate_field(std::string_view key) {
  return data("duplicate field `" + cap_quoted(key) + "`");
}
Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  // The key is capped because it can be of any length, while the expected names are listed whole.
  std::string text = "unknown field `" + cap_quoted(key) + "`, ";
  text += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return data(std::move(text));
}
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `" + cap_quoted(variant) + "`, ";
  text += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return data(std::move(text));
}
Error no_matching_variant(std::string_view name) {
  return data("data did not match any variant of untagged enum " + std::string(name));
}
Error f64_out_of_range() { return data("JSON number is outside the finite f64 range"); }
Error f32_out_of_range() { return data("JSON number is outside the finite f32 range"); }
Error path_not_utf8() {
  return Error(Error::Kind::kWrite, "path contains invalid UTF-8 characters");
}
Error text_too_large(std::size_t size, std::size_t limit) {
  // Carries the limit kind rather than the data kind, so a caller can tell an oversized text from
  // a malformed one without reading the message.
  return Error(Error::Kind::kLimit, "JSON text of " + std::to_string(size) +
                                        " bytes is larger than the limit of " +
                                        std::to_string(limit) + " bytes");
}
Error custom(std::string text) { return data(std::move(text)); }

// The limit counts bytes of the kept text, and the ellipsis comes on top of it. With a limit of 2,
// "aé" (bytes 61 C3 A9) has a continuation byte at index 2, so the cut moves back to 1 and the
// result is "a…".
std::string cap_quoted(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // This indexes the first byte to be dropped. It is in range because the early return has handled
  // every text that is not longer than max_bytes.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}
}  // namespace errors

}  // namespace platform::json
