#pragma once
// resolve_embedder with the runtime check given, so tests can decide it.

#include <functional>

#include "sb_embed/embedder.hpp"

namespace sb_embed::detail {

using RuntimeProbe = std::function<tl::expected<void, std::string>()>;

tl::expected<Resolved, EmbedError> resolve_with(std::string_view setting, const std::filesystem::path& models_folder,
                                                hub::Source source, const RuntimeProbe& probe);

}  // namespace sb_embed::detail
