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
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      if (b0 == 0xe0) low = 0xa0;
      if (b0 == 0xed) high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      if (b0 == 0xf0) low = 0x90;
      if (b0 == 0xf4) high = 0x8f;
    }
    std::size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char b = p[i + k];
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xef\xbf\xbd";
      i += k;
    }
  }
  return out;
}

}  // namespace sb_ingest::detail
