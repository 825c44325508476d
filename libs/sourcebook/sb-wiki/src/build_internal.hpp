#pragma once
// Helpers shared by the wiki builder's sources.

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>
#include <platform/log/log.hpp>
#include <sb_domain/model.hpp>

namespace sb_wiki::build::detail {

inline const platform::log::Logger& build_log() {
  static const platform::log::Logger logger{"sb_wiki::build"};
  return logger;
}

// Unicode characters of UTF-8 text.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

inline std::string kind_word(sb_domain::model::Kind kind) { return std::string(sb_domain::model::kind_text(kind)); }

// The member when it is an array, else an empty one.
inline const platform::json::Array& array_member(const platform::json::Value& value, std::string_view key) {
  static const platform::json::Array kEmpty;
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found && found->is_array() ? found->array() : kEmpty;
}

}  // namespace sb_wiki::build::detail
