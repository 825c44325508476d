#pragma once
// The tests' own model: a 20-piece Unigram tokenizer and a Gather model over a
// 20 x 4 table, with the vectors the embedder must give computed by hand.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <testing_support/onnx_model.hpp>
#include <testing_support/unigram.hpp>

namespace sb_embed::testing {

inline testing_support::unigram::Tokenizer small_tokenizer() {
  testing_support::unigram::Tokenizer t;
  t.pieces = {{"<s>", 0},      {"<pad>", 0},  {"</s>", 0},   {"<unk>", 0}, {"▁", -3},   {"▁the", -2},  {"▁cat", -2.5},
              {"▁dog", -2.5},  {"s", -3.5},   {"▁a", -3},    {"t", -4},    {"h", -4},   {"e", -4},     {"c", -4},
              {"a", -4},       {"d", -4},     {"o", -4},     {"g", -4},    {"▁sat", -2.5}, {"▁on", -2.5}};
  t.unk_id = 3;
  return t;
}

inline std::vector<float> small_table() {
  std::vector<float> table;
  for (int row = 0; row < 20; ++row) {
    for (int k = 0; k < 4; ++k) table.push_back(std::sin(static_cast<float>(row * 4 + k + 1)));
  }
  return table;
}

inline std::string small_model_bytes() {
  testing_support::onnx_model::Gather model;
  model.table = small_table();
  return testing_support::onnx_model::gather(model);
}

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
