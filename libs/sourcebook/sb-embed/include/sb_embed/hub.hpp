#pragma once
// Where the neural embedder's model files come from: a model hub that serves a
// repository's file at `<hub>/<owner>/<repository>/resolve/<revision>/<path>`
// (Hugging Face's form). Each model is pinned to one revision, and each of its
// two files to the SHA-256 of its bytes: a fetched file whose digest differs is
// never installed.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace sb_embed::hub {

// One file of a model's repository and the SHA-256 its bytes must have.
struct File {
  std::string path;    // inside the repository, e.g. "onnx/model.onnx"
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// A model's repository on the hub, at one revision, with its two files.
struct Model {
  std::string repository;  // "<owner>/<name>"
  std::string revision;    // a commit id, so the files never change under us
  File model;              // the ONNX graph
  File tokenizer;          // tokenizer.json
};

// The pinned models, by the model's folder below the models folder.
using Pins = std::map<std::string, Model, std::less<>>;

// The product's pins: fixed in the source.
const Pins& product_pins();

// Where missing model files are fetched from.
struct Source {
  std::string url;                   // the hub's base URL; empty: nothing is fetched
  std::shared_ptr<const Pins> pins;  // null: the product's
};

// `<url>/<repository>/resolve/<revision>/<path>`, with the base URL's trailing
// slashes dropped.
std::string file_url(std::string_view url, const Model& model, const File& file);

}  // namespace sb_embed::hub
