#include "message_id.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace brenvik_storage::message_id {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

struct State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;                       // guarded by mutex
  std::array<std::uint8_t, 10> random{};           // guarded by mutex
  std::mt19937_64 engine{std::random_device{}()};  // guarded by mutex
};

}  // namespace

std::string next() {
  static State state;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::array<std::uint8_t, 16> bytes{};
  {
    const std::lock_guard lock(state.mutex);
    if (ms > state.last_ms) {
      state.last_ms = ms;
      for (auto& b : state.random) b = static_cast<std::uint8_t>(state.engine());
    } else {
      // Same millisecond (or the clock stepped back): count up so names stay distinct.
      for (int i = 9; i >= 0 && ++state.random[static_cast<std::size_t>(i)] == 0; --i) {
      }
    }
    const std::uint64_t t = state.last_ms;
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
    for (std::size_t i = 0; i < 10; ++i) bytes[6 + i] = state.random[i];
  }
  // 128 bits as 26 base-32 digits, most significant first; the first digit
  // holds the top 3 bits (130 bit positions, the two above the value are 0).
  std::string out = "msg_";
  out.reserve(4 + 26);
  for (int digit = 0; digit < 26; ++digit) {
    unsigned v = 0;
    for (int k = 0; k < 5; ++k) {
      const int bit = digit * 5 + k - 2;  // position from the most significant bit
      v <<= 1;
      if (bit >= 0) v |= (bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1u;
    }
    out += kAlphabet[v];
  }
  return out;
}

}  // namespace brenvik_storage::message_id
