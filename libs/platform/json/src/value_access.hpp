#pragma once
// Private construction paths for values whose text is already checked.

#include <platform/json/value.hpp>

namespace platform::json {

struct ValueAccess {
  // A number whose text follows the JSON grammar.
  static Value number(std::string text) { return Value(Value::NumberTag{}, std::move(text)); }
  // A string known to be valid UTF-8.
  static Value string(std::string text) {
    Value v;
    v.kind_ = Kind::kString;
    new (&v.text_) std::string(std::move(text));
    return v;
  }
  // The text of a string, which must stay valid UTF-8.
  static std::string& text(Value& v) { return v.text_; }
};

struct ObjectAccess {
  // Appends a member whose key is known to be valid UTF-8 and new.
  static void append_unchecked(Object& object, std::string key, Value value);
  // Sets a member whose key is known to be valid UTF-8 (first position, last value).
  static void assign(Object& object, std::string key, Value value);
};

// What a value is, for error texts.
Found found_of(const Value& value);

}  // namespace platform::json
