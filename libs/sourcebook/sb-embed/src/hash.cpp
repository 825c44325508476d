/*
 * Turns texts into vectors by counting lower-cased words in the components that their SHA-256
 * digests pick, then scaling to length 1, so texts that share words share components.
 */
#include "sb_embed/hash.hpp"

#include <cmath>
#include <cstdint>

#include <platform/crypto/sha256.hpp>
#include <platform/text/utf8.hpp>
#include <platform/text/words.hpp>

namespace sb_embed::hash {

std::size_t HashEmbedder::bucket(std::string_view word) const {
  auto digest = platform::crypto::sha256(word);
  // OpenSSL's SHA-256 fails only when the library itself is broken; bucket 0
  // keeps the vector well-formed in that case.
  if (!digest) return 0;
  std::uint64_t value = 0;
  // Reads the first 8 digest bytes as a big-endian number, so the bucket does not depend on the
  // machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | (*digest)[i];
  return static_cast<std::size_t>(value % dimension_);
}

Vector HashEmbedder::embed_one(std::string_view text) const {
  Vector vector(dimension_, 0.0F);
  // Must come before the loop, since bucket() takes a remainder by dimension_.
  if (dimension_ == 0) return vector;
  std::string lower = platform::text::to_lower(text);
  for (std::string_view word : platform::text::words(lower)) vector[bucket(word)] += 1.0F;
  double sum = 0;
  for (float x : vector) sum += static_cast<double>(x) * x;
  // A text without words stays all zeros; dividing by its norm would give NaN.
  if (sum > 0) {
    auto norm = static_cast<float>(std::sqrt(sum));
    for (float& x : vector) x /= norm;
  }
  return vector;
}

tl::expected<std::vector<Vector>, EmbedError> HashEmbedder::embed(std::span<const std::string> texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(embed_one(text));
  return out;
}

}  // namespace sb_embed::hash
