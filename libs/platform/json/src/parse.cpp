/*
 * Runs the parser over JSON text with one of two handlers: ValueBuilder assembles a Value tree
 * from the parser's events, and NullHandler ignores them so that validate checks text without
 * building anything. The helpers at the top turn byte offsets into line and column positions.
 */
#include <platform/json/parse.hpp>

#include <utility>
#include <vector>

#include "parser.hpp"
#include "value_access.hpp"

namespace platform::json {
namespace detail {

// Points at the byte at offset, counting columns from 1, whereas position_after gives the number
// of bytes already passed on the line. In "ab\ncd", offset 4 is column 2 here and 1 there.
Position position_of(std::string_view text, std::size_t offset) {
  Position p = position_after(text, offset);
  ++p.column;
  return p;
}

Position position_after(std::string_view text, std::size_t end) {
  // An offset past the end is treated as the end of the text.
  if (end > text.size()) end = text.size();
  Position p;
  std::size_t line_start = 0;
  const char* s = text.data();
  for (std::size_t i = 0; i < end; ++i) {
    if (s[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = end - line_start;
  return p;
}

namespace {

// Builds a Value; a repeated key keeps its first position and the last value.
// Children wait on one shared stack until their container closes, and the
// container is then made at its exact size: no spare capacity is held.
class ValueBuilder {
 public:
  void null(std::size_t, std::size_t) { values_.emplace_back(); }
  void boolean(bool b, std::size_t, std::size_t) { values_.emplace_back(b); }
  void number(std::string_view text, std::size_t, std::size_t) {
    values_.push_back(ValueAccess::number(std::string(text)));
  }
  void string(std::string_view text, bool, std::size_t, std::size_t) {
    values_.push_back(ValueAccess::string(std::string(text)));
  }
  void key(std::string_view text, bool, std::size_t, std::size_t) { keys_.emplace_back(text); }
  // Remembers how high both stacks are; whatever lies above these marks at the closing event
  // belongs to this container.
  void begin_object(std::size_t) { open_.push_back({values_.size(), keys_.size()}); }
  void begin_array(std::size_t) { open_.push_back({values_.size(), keys_.size()}); }
  void end_array(std::size_t) {
    const Open open = open_.back();
    open_.pop_back();
    Array a;
    a.reserve(values_.size() - open.values);
    for (std::size_t i = open.values; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
    // Drops the moved-from children before the finished array takes their place as a single value
    // of the parent.
    values_.resize(open.values);
    values_.emplace_back(std::move(a));
  }
  void end_object(std::size_t) {
    const Open open = open_.back();
    open_.pop_back();
    Object o;
    o.reserve(values_.size() - open.values);
    // Keys and values pair up by order, because a nested object has already removed its own keys.
    // For {"a":{"x":1},"b":2} the outer close sees keys a, b and two values.
    for (std::size_t i = open.values, k = open.keys; i < values_.size(); ++i, ++k)
      ObjectAccess::assign(o, std::move(keys_[k]), std::move(values_[i]));
    values_.resize(open.values);
    keys_.resize(open.keys);
    values_.emplace_back(std::move(o));
  }

  // Call once, after a successful run, when the root is the value left on the stack.
  Value take() { return std::move(values_.back()); }

 private:
  struct Open {
    std::size_t values;
    std::size_t keys;
  };
  std::vector<Open> open_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

struct NullHandler {
  void null(std::size_t, std::size_t) {}
  void boolean(bool, std::size_t, std::size_t) {}
  void number(std::string_view, std::size_t, std::size_t) {}
  void string(std::string_view, bool, std::size_t, std::size_t) {}
  void key(std::string_view, bool, std::size_t, std::size_t) {}
  void begin_object(std::size_t) {}
  void end_object(std::size_t) {}
  void begin_array(std::size_t) {}
  void end_array(std::size_t) {}
};

}  // namespace
}  // namespace detail

tl::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  detail::ValueBuilder builder;
  detail::Parser<detail::ValueBuilder> parser(text, options, builder);
  // On failure the half-built stacks are discarded with the builder.
  if (auto r = parser.run(); !r) return tl::unexpected(std::move(r.error()));
  return builder.take();
}

tl::expected<void, Error> validate(std::string_view text, const ParseOptions& options) {
  detail::NullHandler handler;
  detail::Parser<detail::NullHandler> parser(text, options, handler);
  return parser.run();
}

}  // namespace platform::json
