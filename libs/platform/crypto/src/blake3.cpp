#include "platform/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "blake3_impl.hpp"

namespace platform::crypto {

namespace impl = blake3_impl;

namespace {

using Cv = std::array<std::uint32_t, 8>;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

[[gnu::always_inline]] inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x,
                                     std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// One round with the message schedule as constants, so that the whole state
// stays in registers.
template <std::size_t R>
[[gnu::always_inline]] inline void round(std::uint32_t* s, const std::uint32_t* m) {
  constexpr const auto& r = impl::kSchedule[R];
  g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
  g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
  g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
  g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
  g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
  g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
  g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
  g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
}

Cv first_eight(const std::uint32_t words[16]) {
  Cv cv;
  for (int i = 0; i < 8; ++i) cv[i] = words[i];
  return cv;
}

Cv parent_cv(const Cv& left, const Cv& right, std::uint32_t extra_flags = 0) {
  std::uint8_t block[impl::kBlockLen];
  for (int i = 0; i < 8; ++i) {
    impl::store_le32(block + 4 * i, left[i]);
    impl::store_le32(block + 32 + 4 * i, right[i]);
  }
  std::uint32_t out[16];
  impl::compress(impl::kIv, block, impl::kBlockLen, 0, impl::kParent | extra_flags, out);
  return first_eight(out);
}

// One compression on the hasher's backend: both vector backends imply
// SSE4.1, whose row-wise kernel takes single blocks.
[[gnu::always_inline]] inline void compress_on(Blake3Backend backend, const std::uint32_t cv[8],
                                               const std::uint8_t block[impl::kBlockLen], std::uint8_t block_len,
                                               std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  if (backend == Blake3Backend::kPortable) impl::compress(cv, block, block_len, counter, flags, out);
  else impl::compress_sse41(cv, block, block_len, counter, flags, out);
}

Blake3Backend best_backend() {
  static const Blake3Backend best = [] {
    if (blake3_backend_supported(Blake3Backend::kAvx2)) return Blake3Backend::kAvx2;
    if (blake3_backend_supported(Blake3Backend::kSse41)) return Blake3Backend::kSse41;
    return Blake3Backend::kPortable;
  }();
  return best;
}

}  // namespace

void impl::compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                    std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  round<0>(s, m);
  round<1>(s, m);
  round<2>(s, m);
  round<3>(s, m);
  round<4>(s, m);
  round<5>(s, m);
  round<6>(s, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

bool blake3_backend_supported(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kPortable: return true;
#if defined(__x86_64__) || defined(__i386__)
    case Blake3Backend::kSse41: return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::kAvx2: return __builtin_cpu_supports("avx2");
#else
    case Blake3Backend::kSse41:
    case Blake3Backend::kAvx2: return false;
#endif
  }
  return false;
}

Blake3::Blake3() : Blake3(best_backend()) {}

Blake3::Blake3(Blake3Backend backend)
    : backend_(blake3_backend_supported(backend) ? backend : Blake3Backend::kPortable) {
  start_chunk(0);
}

void Blake3::start_chunk(std::uint64_t counter) {
  for (int i = 0; i < 8; ++i) chunk_cv_[i] = impl::kIv[i];
  chunk_counter_ = counter;
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Adds the chaining value of chunk number total_chunks - 1, merging every
// subtree it completes: as many merges as the count has trailing zero bits.
void Blake3::push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks) {
  Cv merged = cv;
  while ((total_chunks & 1) == 0) {
    merged = parent_cv(stack_[--stack_len_], merged);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = merged;
}

void Blake3::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A full chunk is finished only once more input follows: the last chunk
    // of the message is compressed differently (as the root, when alone).
    if (chunk_len() == kChunkLen) {
      std::uint32_t out[16];
      compress_on(backend_, chunk_cv_.data(), block_.data(), static_cast<std::uint8_t>(block_len_), chunk_counter_,
                     impl::kChunkEnd | (blocks_compressed_ == 0 ? impl::kChunkStart : 0), out);
      push_chunk_cv(first_eight(out), chunk_counter_ + 1);
      start_chunk(chunk_counter_ + 1);
    }
    // At a chunk boundary, whole chunks with more input after them go to the
    // vector kernel in groups.
    if (chunk_len() == 0 && backend_ != Blake3Backend::kPortable) {
      const std::size_t group = backend_ == Blake3Backend::kAvx2 ? 8 : 4;
      const std::size_t whole = (left - 1) / kChunkLen;
      const std::size_t batch = whole - whole % group;
      if (batch > 0) {
        constexpr std::size_t kMaxBatch = 16;
        std::uint8_t cvs[kMaxBatch * 32];
        for (std::size_t done = 0; done < batch;) {
          const std::size_t n = std::min(kMaxBatch, batch - done);
          if (backend_ == Blake3Backend::kAvx2) impl::hash_chunks_avx2(in, n, impl::kIv, chunk_counter_, cvs);
          else impl::hash_chunks_sse41(in, n, impl::kIv, chunk_counter_, cvs);
          for (std::size_t k = 0; k < n; ++k) {
            Cv cv;
            for (int i = 0; i < 8; ++i) cv[i] = impl::load_le32(cvs + 32 * k + 4 * i);
            push_chunk_cv(cv, chunk_counter_ + 1);
            ++chunk_counter_;
          }
          in += n * kChunkLen;
          left -= n * kChunkLen;
          done += n;
        }
        continue;
      }
    }
    // Fill the block; compress a full one only once more input follows.
    if (block_len_ == kBlockLen) {
      std::uint32_t out[16];
      compress_on(backend_, chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_,
                     blocks_compressed_ == 0 ? impl::kChunkStart : 0, out);
      chunk_cv_ = first_eight(out);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    const std::size_t take = std::min(kBlockLen - block_len_, left);
    std::memcpy(block_.data() + block_len_, in, take);
    block_len_ += take;
    in += take;
    left -= take;
  }
}

Blake3Digest Blake3::finish() const {
  // The last chunk's final block, then up the stack of subtrees; the last
  // compression of all carries the root flag.
  std::uint8_t block[impl::kBlockLen] = {};
  std::memcpy(block, block_.data(), block_len_);
  Cv cv = chunk_cv_;
  std::uint32_t flags = impl::kChunkEnd | (blocks_compressed_ == 0 ? impl::kChunkStart : 0);
  std::uint64_t counter = chunk_counter_;
  std::uint8_t len = static_cast<std::uint8_t>(block_len_);
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t out[16];
    compress_on(backend_, cv.data(), block, len, counter, flags, out);
    const Cv right = first_eight(out);
    for (int w = 0; w < 8; ++w) {
      impl::store_le32(block + 4 * w, stack_[i - 1][w]);
      impl::store_le32(block + 32 + 4 * w, right[w]);
    }
    cv = Cv{impl::kIv[0], impl::kIv[1], impl::kIv[2], impl::kIv[3],
            impl::kIv[4], impl::kIv[5], impl::kIv[6], impl::kIv[7]};
    flags = impl::kParent;
    counter = 0;
    len = impl::kBlockLen;
  }
  std::uint32_t out[16];
  compress_on(backend_, cv.data(), block, len, counter, flags | impl::kRoot, out);
  Blake3Digest digest;
  for (int i = 0; i < 8; ++i) impl::store_le32(digest.data() + 4 * i, out[i]);
  return digest;
}

namespace {

// The digest of at most one chunk: its blocks compressed straight from the
// input, the last one (zero-padded) as the root. Ids and node contents are
// mostly this short, and they are hashed one after another, so this skips
// the hasher's state and its copy of every block.
Blake3Digest one_chunk(const std::uint8_t* in, std::size_t size) {
  const Blake3Backend backend = best_backend();
  if (backend != Blake3Backend::kPortable) {
    // The vector kernel keeps the chaining value in registers between blocks.
    Blake3Digest digest;
    impl::hash_one_chunk_sse41(in, size, digest.data());
    return digest;
  }
  Cv cv = {impl::kIv[0], impl::kIv[1], impl::kIv[2], impl::kIv[3],
           impl::kIv[4], impl::kIv[5], impl::kIv[6], impl::kIv[7]};
  std::uint32_t flags = impl::kChunkStart;
  std::uint32_t out[16];
  for (; size > impl::kBlockLen; in += impl::kBlockLen, size -= impl::kBlockLen) {
    compress_on(backend, cv.data(), in, impl::kBlockLen, 0, flags, out);
    cv = first_eight(out);
    flags = 0;
  }
  std::uint8_t last[impl::kBlockLen] = {};
  if (size > 0) std::memcpy(last, in, size);
  compress_on(backend, cv.data(), last, static_cast<std::uint8_t>(size), 0, flags | impl::kChunkEnd | impl::kRoot, out);
  Blake3Digest digest;
  for (int i = 0; i < 8; ++i) impl::store_le32(digest.data() + 4 * i, out[i]);
  return digest;
}

}  // namespace

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= impl::kChunkLen) return one_chunk(bytes.data(), bytes.size());
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Blake3Digest blake3(std::string_view bytes) {
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace platform::crypto
