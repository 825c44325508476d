#pragma once
// The endless answer the crash test's child streams, piece by piece.

#include <cstdint>
#include <string>

namespace memory_service::fixture {

inline std::string stream_piece(std::uint64_t i) { return "w" + std::to_string(i) + " "; }

}  // namespace memory_service::fixture
