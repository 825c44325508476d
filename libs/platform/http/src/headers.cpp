/*
 * Holds header fields as an ordered list in which a name may occur more than once, with names
 * compared without regard to ASCII case. append() keeps duplicates, set() reduces them to one and
 * get() answers with the first. Adding a field does not check it; the validators here are separate
 * and Request::validate() applies them.
 */
#include "ostrel_http/headers.hpp"

#include <algorithm>

#include "ascii.hpp"

namespace ostrel_http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) { return ascii::equal_ignoring_case(a, b); }

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Passes tab, printable ASCII and bytes from 0x80 up; an empty value passes too. CR, LF and zero
// are refused, so a value cannot begin a header line of its own.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

void Headers::append(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_header_name(f.first, name); });
  if (first == fields_.end()) {
    append(name, value);
    return;
  }
  // The first match keeps its position and the spelling of its name; later matches are erased.
  first->second = std::string(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return same_header_name(f.first, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_header_name(f.first, name); }),
                fields_.end());
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

// The view points into the stored string, so changing or removing fields can invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (same_header_name(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (same_header_name(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace ostrel_http
