#pragma once
// UTF-8 with every invalid sequence replaced by U+FFFD: each maximal
// well-formed prefix of a broken sequence becomes one replacement character.

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/text/utf8.hpp>

namespace sb_ingest::detail {

inline std::string lossy_utf8(std::string_view bytes) {
  if (platform::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  platform::text::append_lossy_utf8(out, bytes);
  return out;
}

}  // namespace sb_ingest::detail
