#pragma once
// Embedders turn texts into vectors for SourceBook search. The setting picks
// one: "hash" (word hashing, no model) or "onnx:<model>" (a sentence-embedding
// model run by ONNX Runtime, its files in the models folder).
//
// An embedder is shared by every user of a book and by the search; `embed` is
// synchronous and CPU-bound, so callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace sb_embed {

// The word that, followed by ":", marks a neural embedder setting.
inline constexpr std::string_view kEnginePrefix = "onnx";
// The setting the SourceBooks settings start with.
inline constexpr std::string_view kDefaultSetting = "onnx:sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

struct EmbedError {
  enum class Kind {
    kUnknownEmbedder,  // `text` is the setting as the user wrote it
    kModelFailed,      // `text` is the cause
  };
  Kind kind = Kind::kModelFailed;
  std::string text;

  static EmbedError unknown_embedder(std::string setting) { return {Kind::kUnknownEmbedder, std::move(setting)}; }
  static EmbedError model_failed(std::string cause) { return {Kind::kModelFailed, std::move(cause)}; }

  // "unknown embedder '<setting>' (use onnx:<model> or hash)" or
  // "the embedding model failed: <cause>".
  std::string message() const;

  friend bool operator==(const EmbedError&, const EmbedError&) = default;
};

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // "hash", or the model name as it followed the prefix in the setting.
  virtual std::string name() const = 0;
  // One vector per text, in order. Safe to call from several threads at once.
  virtual tl::expected<std::vector<Vector>, EmbedError> embed(std::span<const std::string> texts) = 0;
};

// The embedder of `setting`, its model files below `models_folder`. A neural
// embedder loads nothing here: its first non-empty `embed` does. When
// `model_source` (a base URL) is set, missing model files are fetched from
// `<model_source>/<model folder>/<file>` on first use.
tl::expected<std::shared_ptr<Embedder>, EmbedError> make_embedder(std::string_view setting,
                                                                   const std::filesystem::path& models_folder,
                                                                   std::string_view model_source = {});

// What the SourceBooks runtime uses: the embedder of `setting`, or, when a
// neural model cannot run here (the runtime does not load, or its files are
// missing and there is nowhere to fetch them from), the hashing embedder with a
// notice saying so. Decided once per process for each setting and folder, so
// one run never mixes embedders in a book; the notice is logged as a warning.
struct Resolved {
  std::shared_ptr<Embedder> embedder;
  std::string notice;  // empty when the setting's own embedder is used
};
tl::expected<Resolved, EmbedError> resolve_embedder(std::string_view setting,
                                                    const std::filesystem::path& models_folder,
                                                    std::string_view model_source = {});

}  // namespace sb_embed
