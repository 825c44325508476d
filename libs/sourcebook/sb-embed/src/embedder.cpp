#include "sb_embed/embedder.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <platform/log/log.hpp>
#include <platform/onnx/onnx.hpp>

#include "resolve.hpp"
#include "sb_embed/fast.hpp"
#include "sb_embed/hash.hpp"

namespace sb_embed {

std::string EmbedError::message() const {
  if (kind == Kind::kUnknownEmbedder) {
    return "unknown embedder '" + text + "' (use " + std::string(kEnginePrefix) + ":<model> or hash)";
  }
  return "the embedding model failed: " + text;
}

tl::expected<std::shared_ptr<Embedder>, EmbedError> make_embedder(std::string_view setting,
                                                                   const std::filesystem::path& models_folder,
                                                                   std::string_view model_source) {
  if (setting == "hash") return std::make_shared<hash::HashEmbedder>(hash::kDimension);
  std::string prefix = std::string(kEnginePrefix) + ":";
  if (setting.starts_with(prefix)) {
    auto made = fast::FastEmbedder::create(setting.substr(prefix.size()), models_folder, std::string(model_source));
    if (!made) return tl::unexpected(made.error());
    return std::shared_ptr<Embedder>(std::move(*made));
  }
  return tl::unexpected(EmbedError::unknown_embedder(std::string(setting)));
}

namespace detail {

tl::expected<Resolved, EmbedError> resolve_with(std::string_view setting, const std::filesystem::path& models_folder,
                                                std::string_view model_source, const RuntimeProbe& probe) {
  auto made = make_embedder(setting, models_folder, model_source);
  if (!made) return tl::unexpected(made.error());
  auto* neural = dynamic_cast<fast::FastEmbedder*>(made->get());
  if (neural == nullptr) return Resolved{std::move(*made), {}};
  std::string reason;
  if (auto loaded = probe(); !loaded) {
    reason = loaded.error();
  } else if (model_source.empty()) {
    std::error_code error;
    for (const char* file : {"model.onnx", "tokenizer.json"}) {
      if (!std::filesystem::is_regular_file(neural->model_folder() / file, error)) {
        reason = "no " + std::string(file) + " in " + neural->model_folder().string();
        break;
      }
    }
  }
  if (reason.empty()) return Resolved{std::move(*made), {}};
  Resolved fallback{std::make_shared<hash::HashEmbedder>(hash::kDimension),
                    "Neural search is unavailable (" + reason + "); SourceBooks use word hashing instead."};
  static const platform::log::Logger logger("sb_embed");
  logger.warn(fallback.notice, {{"setting", std::string(setting)}});
  return fallback;
}

}  // namespace detail

tl::expected<Resolved, EmbedError> resolve_embedder(std::string_view setting,
                                                    const std::filesystem::path& models_folder,
                                                    std::string_view model_source) {
  // One decision per setting, folder and source for the life of the process.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::string>, Resolved> decided;
  std::lock_guard lock(mutex);
  auto key = std::make_tuple(std::string(setting), models_folder.string(), std::string(model_source));
  if (auto found = decided.find(key); found != decided.end()) return found->second;
  auto resolved = detail::resolve_with(setting, models_folder, model_source, [] {
    return platform::onnx::runtime().map([](const auto&) {});
  });
  if (!resolved) return resolved;
  decided.emplace(std::move(key), *resolved);
  return resolved;
}

}  // namespace sb_embed
