/*
 * Builds the HTTP client with its default headers and route-dependent connect limit, and sends
 * requests through the native watch helper, which is told which route it serves.
 */
#include "brenvik_provider/connectivity.hpp"

namespace brenvik_provider::connectivity {

tl::expected<ostrel_http::Client, error::ProviderError> client(ostrel_http::Headers headers, bool native) {
  ostrel_http::ClientOptions options;
  options.default_headers = std::move(headers);
  // A 3xx therefore comes back as a response of its own, which `check_response` turns into an
  // error since it is not 2xx.
  options.redirects = ostrel_http::RedirectPolicy::none();
  // Other clients keep the connect timeout that `ClientOptions` starts with.
  if (native) options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNativeConnectLimit);
  auto made = ostrel_http::Client::create(std::move(options));
  if (!made) return tl::unexpected(error::ProviderError::internal(made.error().message()));
  return std::move(*made);
}

tl::expected<ostrel_http::Response, ostrel_http::native_watch::WatchError> send(
    const ostrel_http::Client& client, ostrel_http::Request request, bool native,
    const platform::async::CancellationToken& token, const ostrel_http::native_watch::WatchOptions& watch) {
  return ostrel_http::native_watch::send_patiently(client, std::move(request), native, token, watch);
}

}  // namespace brenvik_provider::connectivity
