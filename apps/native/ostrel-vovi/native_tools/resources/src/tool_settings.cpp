/*
 * Derives changed copies of a configuration: each call copies the whole object, sets one field on
 * the copy and returns it behind a pointer to const, so holders of the earlier configuration keep
 * their values.
 */
#include <utility>

#include <ostrel_http/url.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace ostrel_vovi_native_resources::native_tool_config {

namespace {

// Compared exactly, with IPv6 in brackets: "[::1]" matches, "::1" does not.
bool search_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

std::shared_ptr<const NativeToolConfig> NativeToolConfig::with_media(std::shared_ptr<const MediaAccess> access) const {
  auto copy = std::make_shared<NativeToolConfig>(*this);
  copy->media_ = std::move(access);
  return copy;
}

tl::expected<std::shared_ptr<const NativeToolConfig>, std::string> NativeToolConfig::with_search_origin(
    std::string_view origin) const {
  std::string kept;
  // An empty origin skips the checks and is stored as empty.
  if (!origin.empty()) {
    auto url = ostrel_http::Url::parse(origin);
    const bool scheme_ok =
        url && (url->scheme() == "https" || (url->scheme() == "http" && search_loopback_host(url->host())));
    // An origin only: no credentials, path, query or fragment, which would
    // otherwise travel in every search request.
    if (!scheme_ok || url->host().empty() || !url->username().empty() || url->password() || url->query() ||
        url->fragment() || !(url->path().empty() || url->path() == "/")) {
      return tl::unexpected(std::string("Invalid search origin"));
    }
    // Storing the parsed origin drops the lone "/" path that the check lets through.
    kept = url->origin();
  }
  auto copy = std::make_shared<NativeToolConfig>(*this);
  copy->search_origin_ = std::move(kept);
  return copy;
}

}  // namespace ostrel_vovi_native_resources::native_tool_config
