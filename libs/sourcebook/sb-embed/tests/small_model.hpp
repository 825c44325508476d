#pragma once
// The tests' own model: a 20-piece Unigram tokenizer and a Gather model over a
// 20 x 4 table, with the vectors the embedder must give computed by hand.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <testing_support/model_hub.hpp>

namespace sb_embed::testing {

using testing_support::model_hub::small_model_bytes;
using testing_support::model_hub::small_table;
using testing_support::model_hub::small_tokenizer;

// The rows of `ids` averaged, then scaled to unit length.
inline std::vector<float> expected_vector(const std::vector<std::int64_t>& ids) {
  auto table = small_table();
  std::vector<double> sum(4, 0.0);
  for (std::int64_t id : ids) {
    for (int k = 0; k < 4; ++k) sum[static_cast<std::size_t>(k)] += table[static_cast<std::size_t>(id * 4 + k)];
  }
  double norm = 0;
  for (double& v : sum) {
    v /= static_cast<double>(ids.size());
    norm += v * v;
  }
  std::vector<float> out;
  for (double v : sum) out.push_back(static_cast<float>(v / std::sqrt(norm)));
  return out;
}

}  // namespace sb_embed::testing
