#pragma once
// Writers of Python literal syntax for what models are shown as data: floats
// as Python's repr, JSON as Python's json.dumps (ASCII only, keys unsorted),
// other values as Python's str and repr (True, False, None).
//
//   pyfmt::float_repr(1e-5);                 // "1e-05"
//   pyfmt::json_dumps(value, 2);              // indented, "\u00e9" for é
//   pyfmt::py_str(json::Value("x"));         // "x"; of ["x"]: "['x']"
//
// A number counts as a float when its text holds ".", "e" or "E" and reads as
// a finite double; every other number is written as its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

namespace memory_retrieval::pyfmt {

namespace json = platform::json;

// Python's repr of a float: "nan", "inf", "-0.0", "0.0001", "1e-05", "1e+16".
std::string float_repr(double value);

// The value's decimal text with exactly `decimals` fractional digits (exact
// binary value, ties to even), read back; the value itself when non-finite.
double round_to(double value, std::uint16_t decimals);

// `float_repr` of a float number, the text itself of any other number.
std::string number_text(const json::Value& number);

// A JSON string literal with every character outside blank..tilde escaped as
// \uXXXX per UTF-16 unit (b f n r t keep their short forms).
void push_json_string(std::string& out, std::string_view text);

// json.dumps: ", " and ": " without indent; with one, "," and a line feed
// plus indent × (depth + 1) blanks before each item.
void write_json(std::string& out, const json::Value& value, std::optional<std::size_t> indent,
                std::size_t depth = 0);
std::string json_dumps(const json::Value& value, std::optional<std::size_t> indent = std::nullopt);

// Python's repr and str.
void write_repr(std::string& out, const json::Value& value);
std::string py_str(const json::Value& value);
std::string py_str_opt(const json::Value* value);  // "None" when absent

// Python's == on two optional values (nullptr: absent). At the top level a
// float equals an integer of the same value; nested numbers compare by text;
// a number never equals a boolean.
bool py_eq(const json::Value* a, const json::Value* b);

// Whether a number counts as a float, and its value then.
std::optional<double> float_value(const json::Value& number);

}  // namespace memory_retrieval::pyfmt
