// Vector kernels of BLAKE3: several whole chunks hashed at once, one chunk per
// vector lane (8 with AVX2, 4 with SSE4.1). Each function carries its own
// target attribute, so this file builds without special flags and nothing in
// it runs unless the processor was checked first.
#include "blake3_impl.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::crypto::blake3_impl {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Helpers marked this way are forced inline, and the compiler accepts that only in a caller that
// enables the same instruction set. That is why hash8 and the SSE4.1 entry points carry a target
// attribute of their own, and a new caller needs one too.
#define OV_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define OV_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

// ---- AVX2, 8 lanes ---------------------------------------------------------

OV_AVX2 __m256i add8(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
OV_AVX2 __m256i xor8(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// A rotation by 16 bits moves whole bytes, so one byte shuffle does it. The word 0x11223344 lies
// in memory as 44 33 22 11, and picking bytes 2, 3, 0, 1 gives 22 11 44 33, which is 0x33441122.
// The shuffle works within each 128-bit half, so the 16-entry pattern is written twice.
OV_AVX2 __m256i rot16_8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Right rotation by 8 bits: bytes 1, 2, 3, 0 of each word turn 0x11223344 into 0x44112233.
OV_AVX2 __m256i rot8_8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                                 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
// 12 and 7 bits are not whole bytes, so these two rotations need a pair of shifts whose counts add
// up to 32.
OV_AVX2 __m256i rot12_8(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
OV_AVX2 __m256i rot7_8(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// The same steps as the scalar `g`, but v[i] holds state word i of eight unrelated chunks, so one
// call advances eight states. Rotation counts and operand roles must match `g` and `g4`, or the
// backends would give different digests for the same input.
OV_AVX2 void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add8(add8(v[a], v[b]), x);
  v[d] = rot16_8(xor8(v[d], v[a]));
  v[c] = add8(v[c], v[d]);
  v[b] = rot12_8(xor8(v[b], v[c]));
  v[a] = add8(add8(v[a], v[b]), y);
  v[d] = rot8_8(xor8(v[d], v[a]));
  v[c] = add8(v[c], v[d]);
  v[b] = rot7_8(xor8(v[b], v[c]));
}

// Rows of 8 words become columns.
OV_AVX2 void transpose8(__m256i* v) {
  // Unpacking works inside each 128-bit half, so the first stage pairs columns 0 and 1 in the low
  // half with 4 and 5 in the high half: ab_0145 is a0 b0 a1 b1 | a4 b4 a5 b5. The digits in the
  // names are the columns held.
  const __m256i ab_0145 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i ab_2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i cd_0145 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i cd_2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i ef_0145 = _mm256_unpacklo_epi32(v[4], v[5]);
  const __m256i ef_2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i gh_0145 = _mm256_unpacklo_epi32(v[6], v[7]);
  const __m256i gh_2367 = _mm256_unpackhi_epi32(v[6], v[7]);
  // Joining pairs of words gives four rows of one column per half: abcd_04 is a0 b0 c0 d0 | a4 b4
  // c4 d4.
  const __m256i abcd_04 = _mm256_unpacklo_epi64(ab_0145, cd_0145);
  const __m256i abcd_15 = _mm256_unpackhi_epi64(ab_0145, cd_0145);
  const __m256i abcd_26 = _mm256_unpacklo_epi64(ab_2367, cd_2367);
  const __m256i abcd_37 = _mm256_unpackhi_epi64(ab_2367, cd_2367);
  const __m256i efgh_04 = _mm256_unpacklo_epi64(ef_0145, gh_0145);
  const __m256i efgh_15 = _mm256_unpackhi_epi64(ef_0145, gh_0145);
  const __m256i efgh_26 = _mm256_unpacklo_epi64(ef_2367, gh_2367);
  const __m256i efgh_37 = _mm256_unpackhi_epi64(ef_2367, gh_2367);
  // Selector 0x20 joins the two low halves, so v[0] becomes a0..h0; 0x31 below joins the high
  // halves, which hold columns 4 to 7. The inputs were all copied to locals first, so overwriting
  // v in place is fine.
  v[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
  v[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
  v[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
  v[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
  v[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
  v[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
  v[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
}

// The seven rounds, with the message schedule as constants.
template <std::size_t R>
OV_AVX2 void round8(__m256i* v, const __m256i* m) {
  constexpr const auto& r = kSchedule[R];
  // The first four calls mix the columns and the last four the diagonals. Calls within a group
  // touch separate words, but the diagonals need the finished columns, so the groups can't be
  // swapped.
  g8(v, 0, 4, 8, 12, m[r[0]], m[r[1]]);
  g8(v, 1, 5, 9, 13, m[r[2]], m[r[3]]);
  g8(v, 2, 6, 10, 14, m[r[4]], m[r[5]]);
  g8(v, 3, 7, 11, 15, m[r[6]], m[r[7]]);
  g8(v, 0, 5, 10, 15, m[r[8]], m[r[9]]);
  g8(v, 1, 6, 11, 12, m[r[10]], m[r[11]]);
  g8(v, 2, 7, 8, 13, m[r[12]], m[r[13]]);
  g8(v, 3, 4, 9, 14, m[r[14]], m[r[15]]);
}
// The message vectors stay where they are; each round reads them through its own row of kSchedule.
// Round 1, for example, starts with m[2] and m[6] where round 0 used m[0] and m[1].
OV_AVX2 void rounds8(__m256i* v, const __m256i* m) {
  round8<0>(v, m);
  round8<1>(v, m);
  round8<2>(v, m);
  round8<3>(v, m);
  round8<4>(v, m);
  round8<5>(v, m);
  round8<6>(v, m);
}

// Hashes 8 * 1024 bytes at `input` into eight 32-byte chaining values at `out`. Lane k works on
// chunk k, numbered counter + k. The root flag is never set here, so the results are only fit for
// merging into the tree.
__attribute__((target("avx2"))) void hash8(const std::uint8_t* input, const std::uint32_t key[8],
                                           std::uint64_t counter, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  // The aligned loads below require this 32-byte alignment.
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (int k = 0; k < 8; ++k) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word: with
    // counter 0xFFFFFFFE, lane 2 gets lo 0 and hi 1.
    const std::uint64_t c = counter + static_cast<std::uint64_t>(k);
    lo[k] = static_cast<std::uint32_t>(c);
    hi[k] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  // Blocks of a chunk must go in order, since each one starts from the chaining value of the one
  // before; the parallel work is across chunks.
  for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
    __m256i m[16];
    for (int k = 0; k < 8; ++k) {
      // Chunk k's copy of block b: for k = 3 and b = 2 that is offset 3 * 1024 + 2 * 64 = 3200.
      // Nothing is assumed about the input's alignment, hence the unaligned loads.
      const std::uint8_t* p = input + k * kChunkLen + b * kBlockLen;
      m[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      m[k + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    }
    // Before this, m[k] and m[k + 8] are the two halves of chunk k's block. Afterwards m[w] holds
    // message word w of all eight chunks, as the rounds expect.
    transpose8(m);
    transpose8(m + 8);
    // Block 0 gets the start flag, block 15 the end flag, and the 14 between get none. All lanes
    // are at the same block, so one value serves them all.
    const std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b + 1 == kBlocksPerChunk ? kChunkEnd : 0);
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])), _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])), _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo, counter_hi, _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(flags))};
    rounds8(v, m);
    // Only the eight words of the chaining value are formed; the upper half of the compression
    // output is not needed for a chunk.
    for (int i = 0; i < 8; ++i) h[i] = xor8(v[i], v[i + 8]);
  }
  // h[i] holds word i of every lane; turning it back makes h[k] the complete chaining value of
  // chunk k, ready to store in one piece.
  transpose8(h);
  for (int k = 0; k < 8; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), h[k]);
}

// ---- SSE4.1, 4 lanes -------------------------------------------------------

OV_SSE41 __m128i add4(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
OV_SSE41 __m128i xor4(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
OV_SSE41 __m128i rot16_4(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
OV_SSE41 __m128i rot8_4(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
OV_SSE41 __m128i rot12_4(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
OV_SSE41 __m128i rot7_4(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The four-lane form of `g8`, with the same order of steps.
OV_SSE41 void g4(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = add4(add4(v[a], v[b]), x);
  v[d] = rot16_4(xor4(v[d], v[a]));
  v[c] = add4(v[c], v[d]);
  v[b] = rot12_4(xor4(v[b], v[c]));
  v[a] = add4(add4(v[a], v[b]), y);
  v[d] = rot8_4(xor4(v[d], v[a]));
  v[c] = add4(v[c], v[d]);
  v[b] = rot7_4(xor4(v[b], v[c]));
}

// A 4x4 transpose needs just two unpack stages, since there is no second 128-bit half to cross:
// ab_01 is a0 b0 a1 b1, and joined with cd_01 it gives columns 0 and 1.
OV_SSE41 void transpose4(__m128i* v) {
  const __m128i ab_01 = _mm_unpacklo_epi32(v[0], v[1]);
  const __m128i ab_23 = _mm_unpackhi_epi32(v[0], v[1]);
  const __m128i cd_01 = _mm_unpacklo_epi32(v[2], v[3]);
  const __m128i cd_23 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab_01, cd_01);
  v[1] = _mm_unpackhi_epi64(ab_01, cd_01);
  v[2] = _mm_unpacklo_epi64(ab_23, cd_23);
  v[3] = _mm_unpackhi_epi64(ab_23, cd_23);
}

// The seven rounds, with the message schedule as constants.
template <std::size_t R>
OV_SSE41 void round4(__m128i* v, const __m128i* m) {
  constexpr const auto& r = kSchedule[R];
  g4(v, 0, 4, 8, 12, m[r[0]], m[r[1]]);
  g4(v, 1, 5, 9, 13, m[r[2]], m[r[3]]);
  g4(v, 2, 6, 10, 14, m[r[4]], m[r[5]]);
  g4(v, 3, 7, 11, 15, m[r[6]], m[r[7]]);
  g4(v, 0, 5, 10, 15, m[r[8]], m[r[9]]);
  g4(v, 1, 6, 11, 12, m[r[10]], m[r[11]]);
  g4(v, 2, 7, 8, 13, m[r[12]], m[r[13]]);
  g4(v, 3, 4, 9, 14, m[r[14]], m[r[15]]);
}
OV_SSE41 void rounds4(__m128i* v, const __m128i* m) {
  round4<0>(v, m);
  round4<1>(v, m);
  round4<2>(v, m);
  round4<3>(v, m);
  round4<4>(v, m);
  round4<5>(v, m);
  round4<6>(v, m);
}

// The four-chunk counterpart of `hash8`: reads 4096 bytes and writes 128, with chunk k in lane k
// and numbered counter + k.
__attribute__((target("sse4.1"))) void hash4(const std::uint8_t* input, const std::uint32_t key[8],
                                             std::uint64_t counter, std::uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  alignas(16) std::uint32_t lo[4];
  alignas(16) std::uint32_t hi[4];
  for (int k = 0; k < 4; ++k) {
    // Added in 64 bits so that a carry out of the low word is kept.
    const std::uint64_t c = counter + static_cast<std::uint64_t>(k);
    lo[k] = static_cast<std::uint32_t>(c);
    hi[k] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
    // m[4 * q + k] holds words 4q..4q+3 of chunk k, then transposed per group.
    __m128i m[16];
    for (int q = 0; q < 4; ++q)
      for (int k = 0; k < 4; ++k)
        m[4 * q + k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + k * kChunkLen + b * kBlockLen + 16 * q));
    // Each group of four vectors is its own 4x4 square; turning it leaves m[4 * q + i] with word
    // 4q + i of all four chunks.
    for (int q = 0; q < 4; ++q) transpose4(m + 4 * q);
    const std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b + 1 == kBlocksPerChunk ? kChunkEnd : 0);
    __m128i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm_set1_epi32(static_cast<int>(kIv[0])), _mm_set1_epi32(static_cast<int>(kIv[1])),
                     _mm_set1_epi32(static_cast<int>(kIv[2])), _mm_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo, counter_hi, _mm_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm_set1_epi32(static_cast<int>(flags))};
    rounds4(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor4(v[i], v[i + 8]);
  }
  // The eight chaining words per lane form two 4x4 squares, which are turned separately.
  transpose4(h);
  transpose4(h + 4);
  // Lane k: words 0..3 in h[k], words 4..7 in h[4 + k].
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k), h[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + 16), h[4 + k]);
  }
}

// ---- SSE4.1, one block: the state's four rows in four vectors ---------------

// `a + x`, computed as such: the empty statement that takes the sum in a
// register keeps the compiler from reassociating it with a later addition.
OV_SSE41 __m128i add4_first(__m128i a, __m128i x) {
  __m128i sum = add4(a, x);
  // The constraint makes `sum` both input and output in an SSE register, so the compiler must have
  // the value there but emits no instruction.
  __asm__("" : "+x"(sum));
  return sum;
}

// One G on all four lanes: the columns, or (once rows a, c and d are turned)
// the diagonals. A single block's rounds are one long chain of dependent
// steps, so the order of each step's operands matters: the message word is
// added to `a` before `b` is, since `b` is the last word each G finishes and
// `a + x` is ready before it.
OV_SSE41 void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
  a = add4(add4_first(a, x), b);
  d = rot16_4(xor4(d, a));
  c = add4(c, d);
  b = rot12_4(xor4(b, c));
  a = add4(add4_first(a, y), b);
  d = rot8_4(xor4(d, a));
  c = add4(c, d);
  b = rot7_4(xor4(b, c));
}

// Runs one round on a single block, picking its message words straight from `block` by schedule
// position. The rows must come in unturned and are left that way for the next round.
template <std::size_t R>
OV_SSE41 void round_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const std::uint8_t* block) {
  constexpr const auto& r = kSchedule[R];
  const auto words = [block](int w0, int w1, int w2, int w3) {
    return _mm_setr_epi32(static_cast<int>(load_le32(block + 4 * w0)), static_cast<int>(load_le32(block + 4 * w1)),
                          static_cast<int>(load_le32(block + 4 * w2)), static_cast<int>(load_le32(block + 4 * w3)));
  };
  // Lane j is column j, whose G takes schedule entries 2j and 2j + 1, so the even entries form the
  // first operand and the odd ones the second.
  g_rows(a, b, c, d, words(r[0], r[2], r[4], r[6]), words(r[1], r[3], r[5], r[7]));
  // Diagonal i is words (i, 5 + i, 10 + i, 15 + i) mod 4 in each row. Lane j
  // keeps its word of row b, which starts diagonal j - 1: rows a, c and d
  // turn by 1 right, 1 left and 2 lanes to match, so that b, the last word
  // finished, waits for no shuffle. Lane j then takes diagonal j - 1's
  // message words.
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 1, 0, 3));
  // _MM_SHUFFLE names the highest lane first, so this turns state words 8, 9, 10, 11 into 9, 10,
  // 11, 8.
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(0, 3, 2, 1));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  // Lane 0 now holds state words 3, 4, 9 and 14, the last diagonal of the scalar round, so it
  // takes entries 14 and 15; lane 1 holds 0, 5, 10, 15 and takes 8 and 9.
  g_rows(a, b, c, d, words(r[14], r[8], r[10], r[12]), words(r[15], r[9], r[11], r[13]));
  // Undoes the turns: `a` and `c` go back the opposite way, and `d` turns by 2 again to complete
  // the circle. Without this the next round would mix the wrong columns.
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 1, 0, 3));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
}

// The seven rounds of one block on the rows (cv_lo, cv_hi, IV, parameters);
// the output's words 0..7 are a ^ c and b ^ d.
OV_SSE41 void compress_rows(__m128i cv_lo, __m128i cv_hi, const std::uint8_t* block, std::uint32_t block_len,
                            std::uint64_t counter, std::uint32_t flags, __m128i& a, __m128i& b, __m128i& c,
                            __m128i& d) {
  a = cv_lo;
  b = cv_hi;
  // Loads just the first four IV words, which are state words 8 to 11.
  c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  d = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                     static_cast<int>(static_cast<std::uint32_t>(counter >> 32)), static_cast<int>(block_len),
                     static_cast<int>(flags));
  round_rows<0>(a, b, c, d, block);
  round_rows<1>(a, b, c, d, block);
  round_rows<2>(a, b, c, d, block);
  round_rows<3>(a, b, c, d, block);
  round_rows<4>(a, b, c, d, block);
  round_rows<5>(a, b, c, d, block);
  round_rows<6>(a, b, c, d, block);
}

#undef OV_AVX2
#undef OV_SSE41

}  // namespace

// Steps through groups of 8: for `count` 16 the second call gets input + 8192, counter + 8 and out
// + 256. Each step handles a full group, so a `count` that is not a multiple of 8 would read and
// write past the end. A zero `count` does nothing.
void hash_chunks_avx2(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; i += 8) hash8(input + i * kChunkLen, key, counter + i, out + 32 * i);
}

// As above in groups of 4, each taking 4096 input bytes and filling 128 output bytes.
void hash_chunks_sse41(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                       std::uint64_t counter, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; i += 4) hash4(input + i * kChunkLen, key, counter + i, out + 32 * i);
}

__attribute__((target("sse4.1"))) void compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                                      std::uint8_t block_len, std::uint64_t counter,
                                                      std::uint32_t flags, std::uint32_t out[16]) {
  // `cv` is held in registers from here and `out` is written only after the rounds, so the final
  // XORs use the original chaining value even if the two overlap.
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i a, b, c, d;
  compress_rows(cv_lo, cv_hi, block, block_len, counter, flags, a, b, c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), xor4(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), xor4(b, d));
  // Words 8 to 15 mix the lower rows with the incoming chaining value, matching `compress`.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), xor4(c, cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), xor4(d, cv_hi));
}

__attribute__((target("sse4.1"))) void hash_one_chunk_sse41(const std::uint8_t* input, std::size_t size,
                                                            std::uint8_t out[32]) {
  __m128i h_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  __m128i h_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv + 4));
  std::uint32_t flags = kChunkStart;
  __m128i a, b, c, d;
  // The strict comparison keeps the final block out of the loop, even a full one: 128 bytes run it
  // once and leave 64, and 1024 bytes run it 15 times. The last block needs other flags.
  for (; size > kBlockLen; input += kBlockLen, size -= kBlockLen) {
    compress_rows(h_lo, h_hi, input, kBlockLen, 0, flags, a, b, c, d);
    h_lo = xor4(a, c);
    h_hi = xor4(b, d);
    // Only the first block carries the start flag. A message of up to 64 bytes skips the loop, so
    // its single block gets start, end and root together: 1 | 2 | 8 = 11.
    flags = 0;
  }
  std::uint8_t last[kBlockLen] = {};
  // An empty message may come with a null pointer, which must not reach memcpy. The zero padding
  // stays distinct from real zero bytes because the true size is passed as the block length.
  if (size > 0) std::memcpy(last, input, size);
  compress_rows(h_lo, h_hi, last, static_cast<std::uint32_t>(size), 0, flags | kChunkEnd | kRoot, a, b, c, d);
  // The words are stored little-endian, as x86 holds them.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), xor4(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), xor4(b, d));
}

#else

// On other processors this forwards to the portable code, so the symbol exists and gives the same
// output.
void compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                    std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  compress(cv, block, block_len, counter, flags, out);
}
// These stubs leave `out` untouched. Callers must pick their backend through
// blake3_backend_supported, which reports both vector backends as unavailable here.
void hash_chunks_avx2(const std::uint8_t*, std::size_t, const std::uint32_t[8], std::uint64_t, std::uint8_t*) {}
void hash_one_chunk_sse41(const std::uint8_t*, std::size_t, std::uint8_t[32]) {}
void hash_chunks_sse41(const std::uint8_t*, std::size_t, const std::uint32_t[8], std::uint64_t, std::uint8_t*) {}

#endif

}  // namespace platform::crypto::blake3_impl
