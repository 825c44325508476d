#include "platform/crypto/random.hpp"

#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>

#include "sodium_init.hpp"

namespace platform::crypto {

void random_fill(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  random_fill(bytes);
  return bytes;
}

namespace {

// Identifiers take their bytes from a per-thread block: ChaCha20 output
// under a fresh key from the system generator at each refill (libsodium's
// deterministic generator), so that making many of them costs one system
// call and a few cycles a byte per 256 identifiers instead of one call each. A forked child would otherwise hand out
// the bytes its parent still holds: the fork handler moves the generation on,
// and a block of an earlier generation is thrown away unused.
std::atomic<std::uint64_t> g_fork_generation{1};

void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct IdBlock {
  std::array<std::uint8_t, 4096> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;
};

void take_id_bytes(std::span<std::uint8_t> out) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
  }();
  (void)registered;
  thread_local IdBlock block;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation || block.bytes.size() - block.used < out.size()) {
    std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
    random_fill(seed);
    randombytes_buf_deterministic(block.bytes.data(), block.bytes.size(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
  // Bytes handed out are not handed out again.
  std::memset(block.bytes.data() + block.used, 0, out.size());
  block.used += out.size();
}

}  // namespace

// Each byte's two lower-case hex digits.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t i = 0; i < 256; ++i) {
    pairs[2 * i] = kDigits[i >> 4];
    pairs[2 * i + 1] = kDigits[i & 0x0F];
  }
  return pairs;
}();

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  take_id_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  // Where each byte's digits go; the hyphens between are already in place.
  static constexpr std::array<std::uint8_t, 16> kAt{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::string text(36, '-');
  for (std::size_t i = 0; i < b.size(); ++i) std::memcpy(text.data() + kAt[i], &kHexPairs[2 * std::size_t{b[i]}], 2);
  return text;
}

}  // namespace platform::crypto
