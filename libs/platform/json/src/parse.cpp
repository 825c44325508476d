#include <platform/json/parse.hpp>

#include <utility>
#include <vector>

#include "parser.hpp"
#include "value_access.hpp"

namespace platform::json {
namespace detail {

Position position_of(std::string_view text, std::size_t offset) {
  Position p = position_after(text, offset);
  ++p.column;
  return p;
}

Position position_after(std::string_view text, std::size_t end) {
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
class ValueBuilder {
 public:
  void null(std::size_t, std::size_t) { add(Value()); }
  void boolean(bool b, std::size_t, std::size_t) { add(Value(b)); }
  void number(std::string_view text, std::size_t, std::size_t) {
    add(ValueAccess::number(std::string(text)));
  }
  void string(std::string_view text, bool, std::size_t, std::size_t) {
    add(ValueAccess::string(std::string(text)));
  }
  void key(std::string_view text, bool, std::size_t, std::size_t) { keys_.emplace_back(text); }
  void begin_object(std::size_t) { open_.emplace_back(Object()); }
  void end_object(std::size_t) { close(); }
  void begin_array(std::size_t) { open_.emplace_back(Array()); }
  void end_array(std::size_t) { close(); }

  Value take() { return std::move(root_); }

 private:
  void close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    add(std::move(done));
  }
  void add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Value& parent = open_.back();
    if (parent.is_array()) {
      parent.array().push_back(std::move(v));
      return;
    }
    ObjectAccess::assign(parent.object(), std::move(keys_.back()), std::move(v));
    keys_.pop_back();
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  Value root_;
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
  if (auto r = parser.run(); !r) return tl::unexpected(std::move(r.error()));
  return builder.take();
}

tl::expected<void, Error> validate(std::string_view text, const ParseOptions& options) {
  detail::NullHandler handler;
  detail::Parser<detail::NullHandler> parser(text, options, handler);
  return parser.run();
}

}  // namespace platform::json
