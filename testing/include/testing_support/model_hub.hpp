#pragma once
// The tests' own embedding model and a loopback model hub that serves it.
//
// The model: a 20-piece Unigram tokenizer and a Gather model over a 20 x 4
// table (row i, column k: sin(4i + k + 1)), so a text's vector is the mean of
// its tokens' rows, which tests can compute by hand.
//
// The hub answers `/<repository>/resolve/<revision>/<path>` for the model's two
// files, as the real hub's URL form has them, and counts the requests of each.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing_support/http_server.hpp"
#include "testing_support/unigram.hpp"

namespace testing_support::model_hub {

unigram::Tokenizer small_tokenizer();
std::vector<float> small_table();
std::string small_model_bytes();
std::string small_tokenizer_json();
// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

class ModelHub {
 public:
  static constexpr std::string_view kRepository = "ostrel-tests/small-embedder";
  static constexpr std::string_view kRevision = "3f1c9a0e5b7d2468ace013579bdf2468ace01357";
  static constexpr std::string_view kModelPath = "onnx/model_quantized.onnx";
  static constexpr std::string_view kTokenizerPath = "tokenizer.json";

  ModelHub();

  // The hub's base URL.
  std::string url() const { return server_.url(""); }
  std::string model_sha256() const { return sha256_hex(model_); }
  std::string tokenizer_sha256() const { return sha256_hex(tokenizer_); }
  // How many times the file at `path` (in the repository) was asked for.
  std::size_t fetches(std::string_view path) const;
  // Answers the file at `path` with `reply` from now on.
  void serve(std::string_view path, Reply reply);
  // Answers the file at `path` with its own bytes again.
  void restore(std::string_view path);

  HttpServer& server() { return server_; }

 private:
  std::string route_of(std::string_view path) const;

  const std::string model_ = small_model_bytes();
  const std::string tokenizer_ = small_tokenizer_json();
  HttpServer server_;
};

}  // namespace testing_support::model_hub
