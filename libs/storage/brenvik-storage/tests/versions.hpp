#pragma once
// The documents a crash-test writer writes: version N of `size` bytes of text,
// so a reader can tell exactly which version it found.

#include <cstdint>
#include <string>

#include <platform/json/value.hpp>

namespace storage_test {

inline platform::json::Value version_document(std::uint64_t version, std::size_t size) {
  std::string fill(size, 'a');
  for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>('a' + (i * 7 + version) % 26);
  platform::json::Object object;
  object.insert_or_assign("version", version);
  object.insert_or_assign("fill", std::move(fill));
  return platform::json::Value(std::move(object));
}

}  // namespace storage_test
