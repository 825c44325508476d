#pragma once
// An immutable in-memory set of (id, vector) entries of one dimension, and the
// exhaustive top-k search over it. Built once, then shared read-only between
// threads.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sb_store::vectors {

class VectorSet {
 public:
  VectorSet() = default;

  // The first row's length is the dimension; rows of another length are
  // dropped (`dropped` counts them). No rows or an empty first vector give an
  // empty set.
  static VectorSet from_rows(std::vector<std::pair<std::string, std::vector<float>>> rows,
                             std::size_t* dropped = nullptr);

  // At most k (id, score) pairs, best first: scores are f32 dot products
  // summed in index order, ranked by IEEE total order (descending), equal
  // scores in storage order. A query of another length gives nothing.
  std::vector<std::pair<std::string, float>> top(std::span<const float> query, std::size_t k) const;

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::size_t dim() const { return dim_; }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::vector<float>& data() const { return data_; }

 private:
  std::vector<std::string> ids_;
  std::vector<float> data_;
  std::size_t dim_ = 0;
};

// The stored form of a vector: its floats in order, each little-endian,
// no header ([1.0, -2.0] is 00 00 80 3F 00 00 00 C0).
std::vector<std::byte> encode(std::span<const float> vector);
// Four bytes per float; 1 to 3 trailing bytes are ignored.
std::vector<float> decode(std::span<const std::byte> bytes);

}  // namespace sb_store::vectors
