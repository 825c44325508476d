/*
 * Turns an embedder setting into a working embedder and settles, for the running process, whether
 * the neural one can be used. resolve_embedder looks for an earlier decision under a mutex, and
 * otherwise has resolve_with build the embedder through make_embedder and probe ONNX Runtime. A
 * failed probe swaps in word hashing with a notice, while an unknown setting is passed back as an
 * error.
 */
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
                                                                   hub::Source source) {
  if (setting == "hash") return std::make_shared<hash::HashEmbedder>(hash::kDimension);
  std::string prefix = std::string(kEnginePrefix) + ":";
  // A bare "onnx:" gets through here with an empty model name; FastEmbedder::create refuses it, as
  // the name is not in its table.
  if (setting.starts_with(prefix)) {
    auto made = fast::FastEmbedder::create(setting.substr(prefix.size()), models_folder, std::move(source));
    if (!made) return tl::unexpected(made.error());
    return std::shared_ptr<Embedder>(std::move(*made));
  }
  return tl::unexpected(EmbedError::unknown_embedder(std::string(setting)));
}

namespace detail {

tl::expected<Resolved, EmbedError> resolve_with(std::string_view setting, const std::filesystem::path& models_folder,
                                                hub::Source source, const RuntimeProbe& probe) {
  auto made = make_embedder(setting, models_folder, std::move(source));
  if (!made) return tl::unexpected(made.error());
  // Word hashing needs no runtime, so the probe is skipped and the notice stays empty.
  if (dynamic_cast<fast::FastEmbedder*>(made->get()) == nullptr) return Resolved{std::move(*made), {}};
  auto loaded = probe();
  if (loaded) return Resolved{std::move(*made), {}};
  static const platform::log::Logger logger("sb_embed");
  logger.warn("ONNX Runtime cannot be loaded: SourceBooks use word hashing",
              {{"setting", std::string(setting)}, {"error", loaded.error()}});
  return Resolved{std::make_shared<hash::HashEmbedder>(hash::kDimension), std::string(kHashingNotice)};
}

}  // namespace detail

tl::expected<Resolved, EmbedError> resolve_embedder(std::string_view setting,
                                                    const std::filesystem::path& models_folder,
                                                    hub::Source source) {
  // One decision per setting, folder and source for the life of the process.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::string, const void*>, Resolved> decided;
  // Held through the whole decision, so callers arriving together with the same key share one
  // embedder and therefore one loaded model.
  std::lock_guard lock(mutex);
  // Built before `source` is moved below. Pins count by address, so equal tables at two addresses
  // are decided separately.
  auto key = std::make_tuple(std::string(setting), models_folder.string(), source.url,
                             static_cast<const void*>(source.pins.get()));
  if (auto found = decided.find(key); found != decided.end()) return found->second;
  auto resolved = detail::resolve_with(setting, models_folder, std::move(source), [] {
    return platform::onnx::runtime().map([](const auto&) {});
  });
  // Errors are not remembered; the same setting is examined afresh on the next call.
  if (!resolved) return resolved;
  decided.emplace(std::move(key), *resolved);
  return resolved;
}

}  // namespace sb_embed
