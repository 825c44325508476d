/*
 * Builds a tiny embedding model with its tokenizer and serves both as files of a model repository.
 * The constructor publishes the two files; a test can then swap a reply with serve(), bring the
 * original back with restore() and count downloads with fetches(). These agree on a file's address
 * because they all go through route_of().
 */
#include "testing_support/model_hub.hpp"

#include <openssl/evp.h>

#include <cmath>

#include "testing_support/onnx_model.hpp"

namespace testing_support::model_hub {

unigram::Tokenizer small_tokenizer() {
  unigram::Tokenizer t;
  t.pieces = {{"<s>", 0},      {"<pad>", 0},  {"</s>", 0},   {"<unk>", 0}, {"▁", -3},     {"▁the", -2},  {"▁cat", -2.5},
              {"▁dog", -2.5},  {"s", -3.5},   {"▁a", -3},    {"t", -4},    {"h", -4},     {"e", -4},     {"c", -4},
              {"a", -4},       {"d", -4},     {"o", -4},     {"g", -4},    {"▁sat", -2.5}, {"▁on", -2.5}};
  // The index of "<unk>" in the list above, so inserting a piece before it means changing this
  // too.
  t.unk_id = 3;
  return t;
}

std::vector<float> small_table() {
  std::vector<float> table;
  // One row for each of the 20 pieces. Value k of a row is sin(row * 4 + k + 1), so row 2 holds
  // sin(9) to sin(12) and a test can recompute it.
  for (int row = 0; row < 20; ++row) {
    for (int k = 0; k < 4; ++k) table.push_back(std::sin(static_cast<float>(row * 4 + k + 1)));
  }
  return table;
}

std::string small_model_bytes() {
  onnx_model::Gather model;
  model.table = small_table();
  return onnx_model::gather(model);
}

std::string small_tokenizer_json() { return unigram::tokenizer_json(small_tokenizer()); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so byte 0x0a becomes "0a" and SHA-256 gives 64 characters.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

ModelHub::ModelHub() {
  restore(kModelPath);
  restore(kTokenizerPath);
}

std::string ModelHub::route_of(std::string_view path) const {
  return "/" + std::string(kRepository) + "/resolve/" + std::string(kRevision) + "/" + std::string(path);
}

std::size_t ModelHub::fetches(std::string_view path) const {
  const std::string route = route_of(path);
  std::size_t n = 0;
  for (const auto& request : server_.requests()) n += request.path == route ? 1 : 0;
  return n;
}

void ModelHub::serve(std::string_view path, Reply reply) { server_.route("GET", route_of(path), std::move(reply)); }

void ModelHub::restore(std::string_view path) {
  serve(path, Reply::text(path == kModelPath ? model_ : tokenizer_));
}

}  // namespace testing_support::model_hub
