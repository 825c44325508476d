#pragma once
// BLAKE3 in its hash mode with a 32-byte output, written from the published
// algorithm (no key, no key derivation, no extended output).
//
//   auto digest = platform::crypto::blake3("abc");
//   std::string text = platform::crypto::to_hex(digest);
//
// `Blake3` hashes a message given in pieces. It is a plain copyable value used by
// one thread at a time; `finish` does not change it, so more input may follow
// and a later `finish` covers everything given so far. Whole chunks are hashed
// several at a time with AVX2 or SSE4.1 when the processor has them (checked
// once at run time), else by the portable code; every path gives the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crypto {

inline constexpr std::size_t kBlake3Size = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3Size>;

enum class Blake3Backend : std::uint8_t { kPortable, kSse41, kAvx2 };

// Whether this processor can run `backend` (the portable one always).
bool blake3_backend_supported(Blake3Backend backend);

class Blake3 {
 public:
  // The fastest backend this processor supports.
  Blake3();
  // A given backend; one the processor lacks falls back to the portable code.
  explicit Blake3(Blake3Backend backend);

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Blake3Digest finish() const;

  Blake3Backend backend() const { return backend_; }

 private:
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kBlockLen = 64;
  // One subtree per bit of a 64-bit chunk count.
  static constexpr std::size_t kMaxDepth = 54;

  void push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks);
  void start_chunk(std::uint64_t counter);
  std::size_t chunk_len() const { return blocks_compressed_ * kBlockLen + block_len_; }

  Blake3Backend backend_;
  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, largest first; only the first
  // stack_len_ are set.
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> stack_;
  std::size_t stack_len_ = 0;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);

}  // namespace platform::crypto
