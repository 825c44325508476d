#include "sb_store/vectors.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <queue>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace sb_store::vectors {

VectorSet VectorSet::from_rows(std::vector<std::pair<std::string, std::vector<float>>> rows, std::size_t* dropped) {
  VectorSet set;
  std::size_t skipped = 0;
  if (!rows.empty()) set.dim_ = rows.front().second.size();
  if (set.dim_ == 0) {
    if (dropped != nullptr) *dropped = rows.size();
    return VectorSet{};
  }
  set.ids_.reserve(rows.size());
  set.data_.reserve(rows.size() * set.dim_);
  for (auto& [id, vector] : rows) {
    if (vector.size() != set.dim_) {
      ++skipped;
      continue;
    }
    set.ids_.push_back(std::move(id));
    set.data_.insert(set.data_.end(), vector.begin(), vector.end());
  }
  if (dropped != nullptr) *dropped = skipped;
  return set;
}

namespace {

// A signed key whose integer order is the IEEE 754 total order of the float:
// negative floats have their magnitude bits flipped.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct Scored {
  std::int32_t key;
  std::uint32_t pos;
  float score;
};

// Better first: higher key, then lower position.
bool better(const Scored& a, const Scored& b) { return a.key != b.key ? a.key > b.key : a.pos < b.pos; }

#if defined(__SSE2__)

// One query element repeated in four lanes.
struct Lanes {
  __m128 v;
};

std::vector<Lanes> broadcast(std::span<const float> query) {
  std::vector<Lanes> out(query.size());
  for (std::size_t j = 0; j < query.size(); ++j) out[j].v = _mm_set1_ps(query[j]);
  return out;
}

// The dot products of four rows stored back to back, lane r for row r. Each
// lane adds its products in index order, as a plain loop would: the 4x4
// transposes only move values into their row's lane. While the rows are
// read, one cache line of [ahead, ahead_end) is prefetched per four
// elements, which covers the next four rows by the time they are reached;
// without it the scan waits on memory.
void dot4(const Lanes* qb, const float* v, std::size_t dim, const char* ahead, const char* ahead_end, float* out) {
  const float* v0 = v;
  const float* v1 = v + dim;
  const float* v2 = v + 2 * dim;
  const float* v3 = v + 3 * dim;
  __m128 sum = _mm_setzero_ps();
  std::size_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    if (ahead < ahead_end) {
      _mm_prefetch(ahead, _MM_HINT_T0);
      ahead += std::min<std::ptrdiff_t>(64, ahead_end - ahead);
    }
    __m128 c0 = _mm_loadu_ps(v0 + j);
    __m128 c1 = _mm_loadu_ps(v1 + j);
    __m128 c2 = _mm_loadu_ps(v2 + j);
    __m128 c3 = _mm_loadu_ps(v3 + j);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    sum = _mm_add_ps(sum, _mm_mul_ps(qb[j].v, c0));
    sum = _mm_add_ps(sum, _mm_mul_ps(qb[j + 1].v, c1));
    sum = _mm_add_ps(sum, _mm_mul_ps(qb[j + 2].v, c2));
    sum = _mm_add_ps(sum, _mm_mul_ps(qb[j + 3].v, c3));
  }
  for (; j < dim; ++j) sum = _mm_add_ps(sum, _mm_mul_ps(qb[j].v, _mm_setr_ps(v0[j], v1[j], v2[j], v3[j])));
  _mm_storeu_ps(out, sum);
}

#else

// Four dot products at once: each sum still adds its products in index order,
// so the results equal four separate loops while the query is read once.
void dot4(const float* q, const float* v, std::size_t dim, float* out) {
  const float* v0 = v;
  const float* v1 = v + dim;
  const float* v2 = v + 2 * dim;
  const float* v3 = v + 3 * dim;
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    const float x = q[j];
    s0 += x * v0[j];
    s1 += x * v1[j];
    s2 += x * v2[j];
    s3 += x * v3[j];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

#endif

float dot1(const float* q, const float* v, std::size_t dim) {
  float s = 0;
  for (std::size_t j = 0; j < dim; ++j) s += q[j] * v[j];
  return s;
}

}  // namespace

std::vector<std::pair<std::string, float>> VectorSet::top(std::span<const float> query, std::size_t k) const {
  std::vector<std::pair<std::string, float>> out;
  if (dim_ == 0 || query.size() != dim_ || k == 0 || ids_.empty()) return out;
  const std::size_t n = ids_.size();
  k = std::min(k, n);

  // The k best so far, worst on top of the heap.
  auto worse_on_top = [](const Scored& a, const Scored& b) { return better(a, b); };
  std::vector<Scored> heap;
  heap.reserve(k + 1);
  auto offer = [&](std::uint32_t pos, float score) {
    const Scored s{total_order_key(score), pos, score};
    if (heap.size() < k) {
      heap.push_back(s);
      std::push_heap(heap.begin(), heap.end(), worse_on_top);
      return;
    }
    if (!better(s, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), worse_on_top);
    heap.back() = s;
    std::push_heap(heap.begin(), heap.end(), worse_on_top);
  };

  const float* q = query.data();
  const float* base = data_.data();
  std::size_t i = 0;
  float scores[4];
#if defined(__SSE2__)
  const std::vector<Lanes> qb = broadcast(query);
  for (; i + 4 <= n; i += 4) {
    const float* rows = base + i * dim_;
    // The next four rows, or nothing when fewer than four follow.
    const bool more = i + 8 <= n;
    const char* next = reinterpret_cast<const char*>(more ? rows + 4 * dim_ : rows);
    const char* next_end = reinterpret_cast<const char*>(more ? rows + 8 * dim_ : rows);
    dot4(qb.data(), rows, dim_, next, next_end, scores);
    for (std::size_t t = 0; t < 4; ++t) offer(static_cast<std::uint32_t>(i + t), scores[t]);
  }
#else
  for (; i + 4 <= n; i += 4) {
    dot4(q, base + i * dim_, dim_, scores);
    for (std::size_t t = 0; t < 4; ++t) offer(static_cast<std::uint32_t>(i + t), scores[t]);
  }
#endif
  for (; i < n; ++i) offer(static_cast<std::uint32_t>(i), dot1(q, base + i * dim_, dim_));

  std::sort(heap.begin(), heap.end(), better);
  out.reserve(heap.size());
  for (const Scored& s : heap) out.emplace_back(ids_[s.pos], s.score);
  return out;
}

std::vector<std::byte> encode(std::span<const float> vector) {
  std::vector<std::byte> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

std::vector<float> decode(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size() / 4;
  std::vector<float> out(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out.data(), bytes.data(), n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

}  // namespace sb_store::vectors
