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

#include "sb_embed/hub.hpp"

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
// embedder loads nothing here: its first non-empty `embed` does, fetching
// missing files from `source`'s hub first (hub.hpp).
tl::expected<std::shared_ptr<Embedder>, EmbedError> make_embedder(std::string_view setting,
                                                                   const std::filesystem::path& models_folder,
                                                                   hub::Source source = {});

// What the SourceBooks runtime uses: the embedder of `setting`, or, when ONNX
// Runtime itself cannot be loaded here (a broken installation), the hashing
// embedder with a notice for the user saying so. Missing or failing model files
// are not a reason: they fail the embedding call, and a later call tries again.
// Decided once per process for each setting, folder and source, so one run
// never mixes embedders in a book; the reason is logged as a warning.
inline constexpr std::string_view kHashingNotice =
    "Search by meaning is off because a part of the app is missing; SourceBooks match words instead. Reinstall the "
    "app to turn it back on.";
struct Resolved {
  std::shared_ptr<Embedder> embedder;
  std::string notice;  // empty when the setting's own embedder is used
};
tl::expected<Resolved, EmbedError> resolve_embedder(std::string_view setting,
                                                    const std::filesystem::path& models_folder,
                                                    hub::Source source = {});

}  // namespace sb_embed
