#pragma once
// The hashing embedder: each word of the lower-cased text adds 1 to one of
// `dimension` buckets chosen by SHA-256, and the vector is scaled to unit
// length. Stateless: any number of threads may call it at once.

#include <cstddef>
#include <string_view>

#include "sb_embed/embedder.hpp"

namespace sb_embed::hash {

inline constexpr std::size_t kDimension = 256;

class HashEmbedder final : public Embedder {
 public:
  explicit HashEmbedder(std::size_t dimension = kDimension) : dimension_(dimension) {}

  std::string name() const override { return "hash"; }
  tl::expected<std::vector<Vector>, EmbedError> embed(std::span<const std::string> texts) override;

  // The vector of one text.
  Vector embed_one(std::string_view text) const;
  // The first 8 bytes of the word's SHA-256, big-endian, modulo the dimension.
  std::size_t bucket(std::string_view word) const;
  std::size_t dimension() const { return dimension_; }

 private:
  std::size_t dimension_;  // constant after construction
};

}  // namespace sb_embed::hash
