#pragma once
// An ordered list of header fields. Names compare without regard to ASCII
// letter case; a name may occur more than once (each occurrence is sent, and
// received ones are all kept). Values are kept byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel_http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field; an earlier field of the same name stays.
  void append(std::string_view name, std::string_view value);
  // Replaces every field of that name with one (at the first one's place).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Whether two header names are the same name.
bool same_header_name(std::string_view a, std::string_view b);
// Whether `name` is a valid field name (one or more token characters).
bool valid_header_name(std::string_view name);
// Whether `value` may be sent: no byte below 0x20 but the tab, and no 0x7F.
bool valid_header_value(std::string_view value);

}  // namespace ostrel_http
