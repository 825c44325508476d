#pragma once
// The neural embedder: a sentence-embedding model run by ONNX Runtime. It
// loads nothing until the first non-empty `embed`, keeps the model once it
// has loaded, and serialises loading and embedding with one mutex, so the
// model loads at most once even when the first calls arrive together.
//
// Model files live in `<models folder>/<model folder>/` (FORMAT.md beside this
// component): model.onnx and tokenizer.json. When a model source is set, a
// missing file is fetched from `<source>/<model folder>/<file>` on first use.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sb_embed/embedder.hpp"

namespace sb_embed::fast {

// Texts go to the model this many at a time.
inline constexpr std::size_t kBatchSize = 32;

// One row of the table of accepted model names.
struct ModelChoice {
  std::string_view name;    // as written after "onnx:"
  std::string_view folder;  // below the models folder; names of one export share it
};

// The row of `name` (exact and case-sensitive), or nullptr.
const ModelChoice* find_model(std::string_view name);

// A loaded model; `embed_batch` gets at most kBatchSize texts and is called
// under the embedder's mutex.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
  virtual tl::expected<std::vector<Vector>, std::string> embed_batch(std::span<const std::string> texts) = 0;
};

// Makes the model of `choice` from the files in `folder` (the model's own
// folder); the error is the text of what failed.
using Loader = std::function<tl::expected<std::unique_ptr<LoadedModel>, std::string>(const ModelChoice& choice,
                                                                                    const std::filesystem::path& folder)>;

// The ONNX Runtime loader: fetches missing files from `model_source` when it
// is set, then reads tokenizer.json and opens model.onnx.
Loader onnx_loader(std::string model_source);

class FastEmbedder final : public Embedder {
 public:
  // `UnknownEmbedder` ("onnx:" + name) for a name not in the table. Loads nothing.
  static tl::expected<std::shared_ptr<FastEmbedder>, EmbedError> create(std::string_view model_name,
                                                                        std::filesystem::path models_folder,
                                                                        std::string model_source = {});
  static tl::expected<std::shared_ptr<FastEmbedder>, EmbedError> create(std::string_view model_name,
                                                                        std::filesystem::path models_folder,
                                                                        Loader loader);

  std::string name() const override { return name_; }
  tl::expected<std::vector<Vector>, EmbedError> embed(std::span<const std::string> texts) override;

  // The model's own folder.
  std::filesystem::path model_folder() const { return models_folder_ / choice_->folder; }
  bool loaded() const;

  FastEmbedder(std::string name, std::filesystem::path models_folder, const ModelChoice* choice, Loader loader);

 private:
  tl::expected<std::vector<Vector>, EmbedError> embed_locked(std::span<const std::string> texts);

  // Constant after construction.
  const std::string name_;
  const std::filesystem::path models_folder_;
  const ModelChoice* const choice_;
  const Loader loader_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::unique_ptr<LoadedModel> model_;
  bool poisoned_ = false;  // an exception left the lock while it was held
};

}  // namespace sb_embed::fast
