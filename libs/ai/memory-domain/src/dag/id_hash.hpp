#pragma once
// A hash for node id texts in the large tables that opening and ordering a
// ledger build. Ids are "u" and base64 of a hash: their leading bytes hash as
// well as the whole text does, at a fraction of the cost. Equality still
// compares whole texts; any other text hashes whole.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace memory_domain::dag {

struct IdTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    if (text.size() < 16) return std::hash<std::string_view>{}(text);
    std::uint64_t a, b;
    std::memcpy(&a, text.data(), 8);
    std::memcpy(&b, text.data() + 8, 8);
    return static_cast<std::size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full ^ text.size());
  }
};

}  // namespace memory_domain::dag
