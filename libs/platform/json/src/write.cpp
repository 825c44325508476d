#include <platform/json/write.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "utf8.hpp"
#include "write_internal.hpp"

namespace platform::json {
namespace {

// 1 for bytes that end a plain run: '"', '\\', control characters and non-ASCII.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write_value(std::string& out, const Value& v, const WriteOptions& o, std::size_t depth);

void write_members(std::string& out, const Object& object, const WriteOptions& o,
                   std::size_t depth) {
  const bool indented = o.layout == Layout::kIndented;
  auto one = [&](const Member& m, bool first) {
    if (!first) out.push_back(',');
    if (indented) newline(out, depth + 1);
    append_string(out, m.key());
    out.push_back(':');
    if (indented) out.push_back(' ');
    write_value(out, m.value(), o, depth + 1);
  };
  if (o.keys == KeyOrder::kByteOrder) {
    std::vector<const Member*> sorted;
    sorted.reserve(object.size());
    for (const Member& m : object) sorted.push_back(&m);
    // std::string's ordering compares unsigned bytes, a prefix first.
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return a->key() < b->key(); });
    for (std::size_t i = 0; i < sorted.size(); ++i) one(*sorted[i], i == 0);
  } else {
    bool first = true;
    for (const Member& m : object) {
      one(m, first);
      first = false;
    }
  }
}

void write_value(std::string& out, const Value& v, const WriteOptions& o, std::size_t depth) {
  const bool indented = o.layout == Layout::kIndented;
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBoolean: out += v.boolean() ? "true" : "false"; return;
    case Kind::kNumber: out += v.number_text(); return;
    case Kind::kString: append_string(out, v.string()); return;
    case Kind::kArray: {
      const Array& a = v.array();
      out.push_back('[');
      if (a.empty()) {
        out.push_back(']');
        return;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (indented) newline(out, depth + 1);
        write_value(out, a[i], o, depth + 1);
      }
      if (indented) newline(out, depth);
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      const Object& object = v.object();
      out.push_back('{');
      if (object.empty()) {
        out.push_back('}');
        return;
      }
      write_members(out, object, o, depth);
      if (indented) newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(text, i);
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.append(utf8::kReplacement);
      run = ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(e, 6);
      }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_text(std::string& out, const Value& value, const WriteOptions& options) {
  write_value(out, value, options, 0);
}

std::string to_text(const Value& value, const WriteOptions& options) {
  std::string out;
  append_text(out, value, options);
  return out;
}

void detail::write_value_at(std::string& out, const Value& value, const WriteOptions& options,
                            std::size_t depth) {
  write_value(out, value, options, depth);
}

void append_json_line(std::string& out, const Value& value) {
  append_text(out, value);
  out.push_back('\n');
}

}  // namespace platform::json
