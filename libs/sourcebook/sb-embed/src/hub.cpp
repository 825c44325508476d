/*
 * Maps model names to pinned files in hub repositories and builds the download URL of such a file
 * from a base URL, the model's repository and its revision.
 */
#include "sb_embed/hub.hpp"

namespace sb_embed::hub {

// Built on the first call and kept for the rest of the program, so callers may hold the reference.
// A changed revision needs matching digests, as they belong to the files at that commit.
const Pins& product_pins() {
  // Revisions are commits of the hub's repositories; the digests are those of
  // the files at those commits.
  static const Pins pins = {
      {"paraphrase-multilingual-MiniLM-L12-v2-q",
       {"Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q",
        "faf4aa4225822f3bc6376869cb1164e8e3feedd0",
        {"model_optimized.onnx", "634d0f66c29dc934c8fa72b8a4fe91dd4d420a22f1d82a241058d4316e659a99"},
        {"tokenizer.json", "fa685fc160bbdbab64058d4fc91b60e62d207e8dc60b9af5c002c5ab946ded00"}}},
      {"paraphrase-multilingual-MiniLM-L12-v2",
       {"Xenova/paraphrase-multilingual-MiniLM-L12-v2",
        "2c4055b12046f11709e9df2c122e59ffbdc2f900",
        {"onnx/model.onnx", "185ae63f47e17a7e8d30d0e6a3cde6a6e4b79bc5b81666ecffc279a6856ca113"},
        {"tokenizer.json", "b60b6b43406a48bf3638526314f3d232d97058bc93472ff2de930d43686fa441"}}},
      {"multilingual-e5-small",
       {"intfloat/multilingual-e5-small",
        "614241f622f53c4eeff9890bdc4f31cfecc418b3",
        {"onnx/model.onnx", "ca456c06b3a9505ddfd9131408916dd79290368331e7d76bb621f1cba6bc8665"},
        {"tokenizer.json", "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"}}},
  };
  return pins;
}

// Trailing slashes of the base are dropped first, so "base//" and "base" both give
// "base/repository/resolve/revision/path".
std::string file_url(std::string_view url, const Model& model, const File& file) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  out += '/';
  out += model.repository;
  out += "/resolve/";
  out += model.revision;
  out += '/';
  out += file.path;
  return out;
}

}  // namespace sb_embed::hub
