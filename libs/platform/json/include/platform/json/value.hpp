#pragma once
// `Value`: one JSON value as the system keeps it.
//
// - Objects keep their members in insertion order. Lookup is linear for small
//   objects and indexed for large ones.
// - A number keeps its decimal text: the text as read ("1.50", "1E+2", "-0",
//   "1e400" and 30-digit integers stay as written), or the text of a program
//   value (an integer's digits; a double in the f64 text form "100.0",
//   "1000000000000000.0", "0.00001", "1e+16", "1.5e-7"; a float by its own
//   shortest digits, so 0.7f is "0.7").
// - Strings and keys are always valid UTF-8: program strings with invalid bytes
//   get U+FFFD in their place (use `Value::string_checked` to refuse them).
// - `==` is JSON equality: members regardless of order, numbers by their text
//   (1 and 1.0 differ), strings byte by byte.
//
//   json::Value v = json::Object{};
//   v.object().insert_or_assign("id", "msg_01");
//   v.object().insert_or_assign("count", 3);
//   v.object().insert_or_assign("ratio", 0.5);      // "0.5"
//   if (const json::Value* id = v.find("id")) ...
//   auto n = v.find("count")->as_u64();             // tl::expected<std::uint64_t, Error>
//
// A Value owns everything it holds; copies are deep. Not synchronised: share a
// const Value between threads freely, mutate it from one thread at a time.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>

namespace platform::json {

enum class Kind : std::uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object"
std::string_view kind_name(Kind kind);

class Value;
class Member;
using Array = std::vector<Value>;

// The members of a JSON object in insertion order; keys are unique.
class Object {
 public:
  Object() noexcept;
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;

  // Members in insertion order.
  const Member* begin() const;
  const Member* end() const;
  Member* begin();
  Member* end();
  const Member& operator[](std::size_t index) const;
  Member& operator[](std::size_t index);

  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's position, or size() when absent.
  std::size_t index_of(std::string_view key) const;

  // Sets `key` to `value`. An existing key keeps its position and takes the new
  // value (in-place replacement); a new key goes to the end. A key with invalid
  // UTF-8 gets U+FFFD in place of the bad bytes. Returns the stored value.
  Value& insert_or_assign(std::string key, Value value);

  // Removes `key` keeping the order of the others (linear). False when absent.
  bool erase(std::string_view key);
  // Removes `key` by moving the last member into its slot (constant time, the
  // order changes). False when absent.
  bool swap_remove(std::string_view key);

  void reserve(std::size_t count);
  void clear();

  // JSON equality: the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  friend struct ObjectAccess;
  struct Index;
  void rebuild_index();
  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // present for large objects only
};

class Value {
 public:
  // null
  Value() noexcept : kind_(Kind::kNull), boolean_(false) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::kBoolean), boolean_(b) {}
  // Integers: their decimal digits.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : kind_(Kind::kNumber), text_(integer_text(i)) {}
  // A finite double in the f64 text form; NaN and infinities become null.
  Value(double d);
  // A finite float by its own shortest digits; NaN and infinities become null.
  Value(float f);
  // Strings (invalid UTF-8 bytes become U+FFFD).
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // A number from its text, which must follow the JSON number grammar
  // ("invalid number" otherwise); the text is kept as given.
  static tl::expected<Value, Error> number_from_text(std::string_view text);
  // A string, refusing invalid UTF-8 ("invalid unicode code point").
  static tl::expected<Value, Error> string_checked(std::string s);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBoolean; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Unchecked access: each requires the matching kind.
  bool boolean() const { return boolean_; }
  std::string_view number_text() const { return text_; }
  const std::string& string() const { return text_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // Checked access: nullptr when the kind differs.
  const std::string* if_string() const { return is_string() ? &text_ : nullptr; }
  const Array* if_array() const { return is_array() ? &array_ : nullptr; }
  Array* if_array() { return is_array() ? &array_ : nullptr; }
  const Object* if_object() const { return is_object() ? &object_ : nullptr; }
  Object* if_object() { return is_object() ? &object_ : nullptr; }

  // Typed reads with the codec's texts: "invalid type: string \"x\", expected
  // u64", "invalid value: integer `-1`, expected u64", "JSON number is outside
  // the finite f64 range" (an underflowing number reads as the nearest double).
  tl::expected<bool, Error> as_bool() const;
  tl::expected<std::int64_t, Error> as_i64() const;
  tl::expected<std::uint64_t, Error> as_u64() const;
  tl::expected<double, Error> as_f64() const;
  tl::expected<std::string_view, Error> as_string() const;

  // Member lookup on an object: nullptr when not an object or no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // JSON equality (see the top of this file). Linear in the size of the
  // values for objects of any size.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct ValueAccess;
  struct NumberTag {};
  // A number whose text is known to be valid.
  Value(NumberTag, std::string text) noexcept;
  template <class I>
  static std::string integer_text(I i) {
    if constexpr (std::is_signed_v<I>) return signed_text(static_cast<std::int64_t>(i));
    else return unsigned_text(static_cast<std::uint64_t>(i));
  }
  static std::string signed_text(std::int64_t i);
  static std::string unsigned_text(std::uint64_t u);
  void destroy() noexcept;

  Kind kind_;
  union {
    bool boolean_;
    std::string text_;  // number text or string
    Array array_;
    Object object_;
  };
};

class Member {
 public:
  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

 private:
  friend class Object;
  friend struct ObjectAccess;
  Member(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}
  std::string key_;
  Value value_;
};

// An immutable JSON value shared by its copies: copying one costs a reference
// count, not a walk of the tree. Made from a Value (which it takes over) or a
// shared pointer to one; it reads as a `const Value&` and compares by value.
class SharedValue {
 public:
  SharedValue() : value_(null_value()) {}
  SharedValue(Value value) : value_(std::make_shared<const Value>(std::move(value))) {}
  SharedValue(std::shared_ptr<const Value> value) : value_(value ? std::move(value) : null_value()) {}

  const Value& get() const { return *value_; }
  operator const Value&() const { return *value_; }
  const Value& operator*() const { return *value_; }
  const Value* operator->() const { return value_.get(); }
  const std::shared_ptr<const Value>& pointer() const { return value_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }
  friend bool operator==(const SharedValue& a, const Value& b) { return *a.value_ == b; }

 private:
  static const std::shared_ptr<const Value>& null_value();
  std::shared_ptr<const Value> value_;  // never null
};

}  // namespace platform::json
