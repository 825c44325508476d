#pragma once
// The pieces of BLAKE3 shared by the portable code and the vector kernels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>

namespace platform::crypto::blake3_impl {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint32_t kChunkStart = 1;
inline constexpr std::uint32_t kChunkEnd = 2;
inline constexpr std::uint32_t kParent = 4;
inline constexpr std::uint32_t kRoot = 8;

inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// The message word each round reads at each position: round r applies the
// published permutation r times to 0..15.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
  return s;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The full 16-word output of one compression.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]);

// `compress` with the state's rows in SSE4.1 vectors; only on a processor
// that has SSE4.1.
void compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                    std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]);

// The root digest of a message of at most one chunk (`size` <= kChunkLen),
// its blocks compressed with `compress_sse41`'s kernel; only on a processor
// that has SSE4.1.
void hash_one_chunk_sse41(const std::uint8_t* input, std::size_t size, std::uint8_t out[32]);

// Chaining values of `count` whole chunks that lie one after another at
// `input`, the first numbered `counter`; 32 bytes each into `out`.
// `count` is a multiple of 8 (AVX2) or 4 (SSE4.1).
void hash_chunks_avx2(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint8_t* out);
void hash_chunks_sse41(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                       std::uint64_t counter, std::uint8_t* out);

}  // namespace platform::crypto::blake3_impl
