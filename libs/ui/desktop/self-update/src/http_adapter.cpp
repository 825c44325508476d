/*
 * Downloads one URL into memory for the updater. Each call makes its own client, sends the request
 * under the caller's cancellation token, and checks status and size before handing back the body.
 * Failures at these steps come back as download errors.
 */
#include "ostrel_self_update/http_adapter.hpp"

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>

namespace ostrel_self_update::http_adapter {

tl::expected<std::string, UpdateError> get(std::string_view url, const GetOptions& options,
                                           const platform::async::CancellationToken& token) {
  ostrel_http::ClientOptions client_options;
  client_options.default_headers.append("user-agent", kUserAgent);
  // Redirects stay on https: one to plain http fails the download.
  client_options.redirects = ostrel_http::RedirectPolicy::limited_to_https(kMaxRedirects);
  client_options.ca_file = options.ca_file;
  auto client = ostrel_http::Client::create(std::move(client_options));
  if (!client) return tl::unexpected(UpdateError::download(client.error().message()));

  auto response = client->execute(
      ostrel_http::Request::get(std::string(url)).timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit)),
      token);
  if (!response) return tl::unexpected(UpdateError::download(response.error().message()));
  if (response->status() < 200 || response->status() > 299) {
    return tl::unexpected(
        UpdateError::download(std::string(url) + " answered " + ostrel_http::status_text(response->status())));
  }
  const auto too_large = [&] {
    return UpdateError::download(std::string(url) + " is larger than " + std::to_string(options.limit) + " bytes");
  };
  // A declared length over the limit is refused before the body is read; a length equal to the
  // limit passes.
  if (const auto length = response->content_length(); length && *length > options.limit) {
    return tl::unexpected(too_large());
  }
  // An answer may declare no length, so the limit also applies while reading, and an overrun gives
  // the same message as above.
  auto body = response->body().read_all(token, options.limit);
  if (!body) return tl::unexpected(body.error().is_over_limit() ? too_large() : UpdateError::download(body.error().message()));
  return std::move(*body);
}

}  // namespace ostrel_self_update::http_adapter
