#pragma once
// The strict model-list fetch of native routes: GET "<base>/models", checked
// as a whole (status exactly 200, at most 1 MiB announced and read, at most
// 1024 models, each "object" "model" with a unique visible-ASCII id of 1 to
// 256 bytes). Nothing is cached; a failed fetch leaves nothing behind.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_provider/error.hpp"
#include "models_api/openai_compat.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/json/codec_fwd.hpp"

namespace brenvik_provider::native_catalog {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxModels = 1024;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::chrono::seconds kTimeLimit{30};

// The reply: {"object": "list", "data": [...]}; other members are ignored.
struct Catalog {
  std::string object;
  std::vector<models_api::openai_compat::OpenAIModel> data;
};

const platform::json::Record<Catalog>& describe(platform::json::Tag<Catalog>);

// `InvalidResponse` "Model catalog is malformed or too large".
error::ProviderError malformed();

// Fetches and checks the list with `client` (and its default headers) from
// the API base `base_url`, waiting through the watch. `token` abandons the
// fetch (`Cancelled`).
tl::expected<std::vector<models_api::openai_compat::OpenAIModel>, error::ProviderError> fetch_inner(
    std::string_view base_url, const ostrel_http::Client& client,
    const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
    const ostrel_http::native_watch::WatchOptions& watch = {});

// `fetch_inner` within `time_limit`; past it, `InvalidResponse` "Model catalog
// request timed out".
tl::expected<std::vector<models_api::openai_compat::OpenAIModel>, error::ProviderError> fetch_within(
    std::string_view base_url, const ostrel_http::Client& client, std::chrono::milliseconds time_limit,
    const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
    const ostrel_http::native_watch::WatchOptions& watch = {});

}  // namespace brenvik_provider::native_catalog
