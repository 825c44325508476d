#pragma once
// Small ONNX models written as protobuf bytes by hand (no protobuf library),
// for tests and benchmarks of the ONNX Runtime layer and the neural embedder.
//
// Every model takes "input_ids" and "attention_mask" (int64 [batch, seq]) and,
// when asked, "token_type_ids"; each extra input comes back unchanged as an
// int64 output of its own ("<input>_out"), so the graph uses every input.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::onnx_model {

// "<output>" = Gather(table, input_ids): float [batch, seq, width], row i of
// the `rows` x `width` table for id i.
struct Gather {
  std::int64_t rows = 20;
  std::int64_t width = 4;
  std::vector<float> table;  // rows * width values, row-major
  std::string output = "last_hidden_state";
  bool token_type_ids = false;
};
std::string gather(const Gather& model);

// A model with about the work per token of a MiniLM encoder: a `vocabulary` x
// `width` embedding, then `layers` times x += MatMul(Relu(MatMul(x, W1)), W2)
// with W1 `width` x `hidden` and W2 `hidden` x `width`. Weights are fixed
// pseudo-random values from `seed`.
struct Mlp {
  std::int64_t vocabulary = 8000;
  std::int64_t width = 384;
  std::int64_t hidden = 1536;
  int layers = 6;
  std::uint32_t seed = 7;
};
std::string mlp(const Mlp& model);

}  // namespace testing_support::onnx_model
