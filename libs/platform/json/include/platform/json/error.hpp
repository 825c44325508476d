#pragma once
// The one error type of the JSON layer, and the one place where its texts are
// made. Parsers, typed accessors and the record codec all build their errors
// through the functions of `errors::` below, so every component reports a bad
// document in the same words:
//
//   "missing field `id`"
//   "invalid type: string \"x\", expected u32 at line 1 column 9"
//   "EOF while parsing a value at line 1 column 0"
//
// `message()` is the whole sentence: the text, then " at line L column C" when
// the error came from reading JSON text. Errors found in a `Value` carry no
// position. Quoted input (a string, a key, a number as written) is cut to 64
// bytes at a character boundary and marked with "…", because these texts go to
// logs and the input may be a whole tool output or a secret.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

// Where reading stopped: 1-based line; column = bytes consumed on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    kSyntax,  // malformed JSON text, including "recursion limit exceeded"
    kEof,     // the text ended in the middle of a value
    kData,    // well-formed JSON that does not fit the expected type or record
    kLimit,   // the text is larger than the caller's limit
    kWrite,   // a value that cannot be written (a path that is not UTF-8)
  };

  Error(Kind kind, std::string text, std::optional<Position> position = std::nullopt)
      : kind_(kind), text_(std::move(text)), position_(position) {}

  Kind kind() const { return kind_; }
  // The sentence without the position.
  const std::string& text() const { return text_; }
  const std::optional<Position>& position() const { return position_; }
  // The text, then " at line L column C" when there is a position.
  std::string message() const;

  // The same error placed at `position` (replacing any position it had).
  Error at(Position position) const { return Error(kind_, text_, position); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<Position> position_;
};

// What was found, as error texts describe it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map",
// "unit variant". Numbers and strings are quoted as written, capped.
class Found {
 public:
  static Found null() { return Found(What::kNull, {}); }
  static Found boolean(bool value) { return Found(What::kBoolean, value ? "true" : "false"); }
  // A JSON number without fraction or exponent, as written.
  static Found integer(std::string_view digits) { return Found(What::kInteger, digits); }
  // Any other JSON number, as written.
  static Found floating(std::string_view text) { return Found(What::kFloating, text); }
  // A number given by its text: integer or floating point by its form.
  static Found number(std::string_view text);
  static Found string(std::string_view text) { return Found(What::kString, text); }
  static Found sequence() { return Found(What::kSequence, {}); }
  static Found map() { return Found(What::kMap, {}); }
  static Found unit_variant() { return Found(What::kUnitVariant, {}); }

  // The words of the error text, for example "string \"abc\"".
  std::string text() const;

 private:
  enum class What : std::uint8_t {
    kNull, kBoolean, kInteger, kFloating, kString, kSequence, kMap, kUnitVariant };
  Found(What what, std::string_view quoted) : what_(what), quoted_(quoted) {}
  What what_;
  std::string_view quoted_;
};

// What was expected, in the words later texts quote.
namespace expect {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kAnyValue = "any valid JSON value";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kMapWithSingleKey = "map with a single key";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kI8 = "i8";
inline constexpr std::string_view kI16 = "i16";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kF32 = "f32";
inline constexpr std::string_view kF64 = "f64";

// "struct X"
std::string struct_named(std::string_view name);
// "struct X with M elements" ("element" when M is 1)
std::string struct_with_elements(std::string_view name, std::size_t count);
// "struct variant X::Y"
std::string struct_variant(std::string_view qualified_name);
// "struct variant X::Y with M elements"
std::string struct_variant_with_elements(std::string_view qualified_name, std::size_t count);
// "internally tagged enum X"
std::string internally_tagged_enum(std::string_view name);
// "adjacently tagged enum X"
std::string adjacently_tagged_enum(std::string_view name);
// "enum X"
std::string enum_named(std::string_view name);
// "variant index 0 <= i < M"
std::string variant_index(std::size_t count);
// "M elements in sequence"
std::string elements_in_sequence(std::size_t count);
// "fewer elements in array"
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";
}  // namespace expect

// Every data and write error text of the layer.
namespace errors {
// "invalid type: W, expected E"
Error invalid_type(const Found& found, std::string_view expected);
// "invalid value: W, expected E"
Error invalid_value(const Found& found, std::string_view expected);
// "invalid length N, expected E"
Error invalid_length(std::size_t length, std::string_view expected);
// "missing field `K`"
Error missing_field(std::string_view key);
// "duplicate field `K`"
Error duplicate_field(std::string_view key);
// "unknown field `K`, expected `a` or `b`" / "expected one of `a`, `b`, `c`" /
// "expected `a`" / "there are no fields"
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `V`, expected `a` or `b`" / "expected one of `a`, `b`, `c`" /
// "expected `a`" / "there are no variants"
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "data did not match any variant of untagged enum X"
Error no_matching_variant(std::string_view name);
// "JSON number is outside the finite f64 range"
Error f64_out_of_range();
// "JSON number is outside the finite f32 range"
Error f32_out_of_range();
// "path contains invalid UTF-8 characters"
Error path_not_utf8();
// "JSON text of N bytes is larger than the limit of M bytes"
Error text_too_large(std::size_t size, std::size_t limit);
// A data error in a component's own words (for custom field codecs).
Error custom(std::string text);

// `text` cut to at most `max_bytes` bytes at a UTF-8 character boundary, with
// "…" appended when it was cut. Every quoted piece of input goes through this.
std::string cap_quoted(std::string_view text, std::size_t max_bytes = 64);
}  // namespace errors

}  // namespace platform::json
