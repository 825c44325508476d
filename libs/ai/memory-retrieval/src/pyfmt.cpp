#include "memory_retrieval/pyfmt.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <memory_domain/text.hpp>
#include <platform/json/number.hpp>

#include "utf8.hpp"

namespace memory_retrieval::pyfmt {

namespace number = platform::json::number;

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  number::append_digits(out, number::shortest(value), number::kPythonLayout);
  return out;
}

double round_to(double value, std::uint16_t decimals) {
  if (!std::isfinite(value)) return value;
  // glibc's printf writes the exact binary value correctly rounded, an exact
  // tie going to the even digit.
  const int size = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
  if (size <= 0) return value;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", static_cast<int>(decimals), value);
  text.resize(static_cast<std::size_t>(size));
  const std::optional<double> back = number::to_f64(text);
  return back ? *back : value;
}

std::optional<double> float_value(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string_view text = value.number_text();
  if (text.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  const std::optional<double> d = number::to_f64(text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::string number_text(const json::Value& value) {
  if (const std::optional<double> d = float_value(value)) return float_repr(*d);
  return std::string(value.number_text());
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void push_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void append_number(std::string& out, const json::Value& value) {
  const std::string_view text = value.number_text();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    out += text;
    return;
  }
  const std::optional<double> d = number::to_f64(text);
  if (!d || !std::isfinite(*d)) {
    out += text;
    return;
  }
  number::append_digits(out, number::shortest(*d), number::kPythonLayout);
}

void push_newline(std::string& out, std::size_t blanks) {
  out += '\n';
  out.append(blanks, ' ');
}

}  // namespace

void push_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain printable ASCII go in one append.
    std::size_t j = i;
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= text.size()) break;
    const char32_t cp = detail::next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp >= 0x10000) {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          push_u_escape(out, 0xD800 + (v >> 10));
          push_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          push_u_escape(out, static_cast<unsigned>(cp));
        }
    }
  }
  out += '"';
}

void write_json(std::string& out, const json::Value& value, std::optional<std::size_t> indent,
                std::size_t depth) {
  switch (value.kind()) {
    case json::Kind::kNull: out += "null"; return;
    case json::Kind::kBoolean: out += value.boolean() ? "true" : "false"; return;
    case json::Kind::kNumber: append_number(out, value); return;
    case json::Kind::kString: push_json_string(out, value.string()); return;
    case json::Kind::kArray: {
      const json::Array& items = value.array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const json::Value& item : items) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) push_newline(out, *indent * (depth + 1));
        write_json(out, item, indent, depth + 1);
      }
      if (indent) push_newline(out, *indent * depth);
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      const json::Object& members = value.object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const json::Member& m : members) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) push_newline(out, *indent * (depth + 1));
        push_json_string(out, m.key());
        out += ": ";
        write_json(out, m.value(), indent, depth + 1);
      }
      if (indent) push_newline(out, *indent * depth);
      out += '}';
      return;
    }
  }
}

std::string json_dumps(const json::Value& value, std::optional<std::size_t> indent) {
  std::string out;
  write_json(out, value, indent, 0);
  return out;
}

void write_repr(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull: out += "None"; return;
    case json::Kind::kBoolean: out += value.boolean() ? "True" : "False"; return;
    case json::Kind::kNumber: append_number(out, value); return;
    case json::Kind::kString: memory_domain::text::push_python_repr(out, value.string()); return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& item : value.array()) {
        if (!first) out += ", ";
        first = false;
        write_repr(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const json::Member& m : value.object()) {
        if (!first) out += ", ";
        first = false;
        memory_domain::text::push_python_repr(out, m.key());
        out += ": ";
        write_repr(out, m.value());
      }
      out += '}';
      return;
    }
  }
}

std::string py_str(const json::Value& value) {
  if (value.is_string()) return value.string();
  std::string out;
  write_repr(out, value);
  return out;
}

std::string py_str_opt(const json::Value* value) { return value ? py_str(*value) : std::string("None"); }

bool py_eq(const json::Value* a, const json::Value* b) {
  if (!a || !b) return !a && !b;
  if (a->is_number() && b->is_number()) {
    const std::optional<double> fa = float_value(*a);
    const std::optional<double> fb = float_value(*b);
    if (fa || fb) {
      // The other side must read as a finite float as well.
      const std::optional<double> da = fa ? fa : number::to_f64(a->number_text());
      const std::optional<double> db = fb ? fb : number::to_f64(b->number_text());
      return da && db && std::isfinite(*da) && std::isfinite(*db) && *da == *db;
    }
    return a->number_text() == b->number_text();
  }
  return *a == *b;
}

}  // namespace memory_retrieval::pyfmt
