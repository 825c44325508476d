#pragma once
// The neural embedder: a sentence-embedding model run by ONNX Runtime. It
// loads nothing until the first non-empty `embed`, keeps the model once it
// has loaded, and serialises loading and embedding with one mutex, so the
// model loads at most once even when the first calls arrive together.
//
// Model files live in `<models folder>/<model folder>/` (FORMAT.md beside this
// component): model.onnx and tokenizer.json. A missing file is fetched from the
// model hub on first use, at the model's pinned revision, and installed only
// when its SHA-256 is the pinned one (hub.hpp).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sb_embed/embedder.hpp"
#include "sb_embed/hub.hpp"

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
// folder); the error is the reason to show the user (the detail is logged).
using Loader = std::function<tl::expected<std::unique_ptr<LoadedModel>, std::string>(const ModelChoice& choice,
                                                                                    const std::filesystem::path& folder)>;

// The ONNX Runtime loader: fetches missing files from `source`'s hub when it
// has one, then reads tokenizer.json and opens model.onnx.
Loader onnx_loader(hub::Source source);

// The reasons the loader and the model give (after "the embedding model
// failed: "); each says what the user can do.
namespace reason {
inline constexpr std::string_view kUnreachable =
    "it could not be downloaded. Check the internet connection, then retry.";
inline constexpr std::string_view kDamaged =
    "the downloaded copy was incomplete or altered, so it was not kept. Retry later.";
inline constexpr std::string_view kNotSaved = "it could not be saved. Check that the disk has free space, then retry.";
inline constexpr std::string_view kMissing = "its files are missing, and downloading them is turned off.";
inline constexpr std::string_view kUnusable =
    "its files could not be opened. Delete the \u201Cmodels\u201D folder in the profile\u2019s "
    "\u201Csourcebooks\u201D folder, then retry.";
inline constexpr std::string_view kNoRuntime = "a part of the app it needs is missing. Reinstall the app, then retry.";
inline constexpr std::string_view kRunFailed =
    "it could not process this text. Retry, and restart the app if it keeps failing.";
inline constexpr std::string_view kBroke = "it stopped with an internal error. Restart the app, then retry.";
}  // namespace reason

class FastEmbedder final : public Embedder {
 public:
  // `UnknownEmbedder` ("onnx:" + name) for a name not in the table. Loads nothing.
  static tl::expected<std::shared_ptr<FastEmbedder>, EmbedError> create(std::string_view model_name,
                                                                        std::filesystem::path models_folder,
                                                                        hub::Source source = {});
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
