#include "sb_ingest/http_client.hpp"

#include <optional>

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/json/write.hpp>

#include "lossy_utf8.hpp"

namespace sb_ingest::http_client {

namespace {

// Lower-cased, or empty unless every byte is visible ASCII or a tab.
std::string content_type_of(const ostrel_http::Response& response) {
  auto value = response.headers().get("content-type");
  if (!value) return {};
  std::string out;
  out.reserve(value->size());
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return {};
    out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
  }
  return out;
}

}  // namespace

std::string Fetched::text() const { return detail::lossy_utf8(body); }

struct HttpFetcher::Impl {
  FetcherOptions options;
  std::optional<ostrel_http::Client> client;
  std::string unavailable;  // why there is no client at all

  tl::expected<Fetched, std::string> run(ostrel_http::Request request, const platform::async::CancellationToken& token) {
    if (!client) return tl::unexpected(unavailable);
    request.timeout(options.timeout);
    auto response = client->execute(std::move(request), token);
    if (!response) {
      const ostrel_http::HttpError& e = response.error();
      if (e.is_timeout()) return tl::unexpected(std::string("timed out"));
      if (e.is_connect()) return tl::unexpected(std::string("could not connect"));
      return tl::unexpected(e.message());
    }
    return collect(*response, token);
  }

  // Reads the whole answer, refusing one beyond the cap: by its announced
  // length first, then while it streams.
  tl::expected<Fetched, std::string> collect(ostrel_http::Response& response,
                                             const platform::async::CancellationToken& token) {
    Fetched out;
    out.url = response.url();
    out.status = response.status();
    out.content_type = content_type_of(response);
    const std::size_t cap = options.max_answer_bytes;
    if (auto length = response.content_length()) {
      if (*length > cap) return tl::unexpected(std::string(kTooLarge));
      out.body.reserve(static_cast<std::size_t>(*length));
    }
    ostrel_http::Body& body = response.body();
    while (true) {
      auto chunk = body.next(token);
      if (!chunk) return tl::unexpected(chunk.error().message());
      if (!chunk->has_value()) break;
      if ((*chunk)->size() > cap - out.body.size()) return tl::unexpected(std::string(kTooLarge));
      // The first chunk's buffer is taken over unless room for a declared
      // length was made: then every chunk is copied once into that room, and
      // the body never grows by doubling (copying and faulting in each size).
      if (out.body.empty() && out.body.capacity() < (*chunk)->size()) out.body = std::move(**chunk);
      else out.body.append(**chunk);
    }
    return out;
  }
};

HttpFetcher::HttpFetcher(FetcherOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  ostrel_http::ClientOptions client_options;
  client_options.default_headers.append("user-agent", impl_->options.user_agent);
  client_options.redirects = ostrel_http::RedirectPolicy::limited(impl_->options.max_redirects);
  auto client = ostrel_http::Client::create(std::move(client_options));
  if (!client) client = ostrel_http::Client::create();
  if (client) impl_->client = std::move(*client);
  else impl_->unavailable = client.error().message();
}

HttpFetcher::~HttpFetcher() = default;

tl::expected<Fetched, std::string> HttpFetcher::get(std::string_view url,
                                                    const platform::async::CancellationToken& token) {
  return impl_->run(ostrel_http::Request::get(std::string(url)).header("accept-language", "en-US,en;q=0.8"), token);
}

tl::expected<Fetched, std::string> HttpFetcher::post_json(std::string_view url, const platform::json::Value& value,
                                                          const platform::async::CancellationToken& token) {
  return impl_->run(ostrel_http::Request::post(std::string(url)).json(platform::json::to_text(value)), token);
}

}  // namespace sb_ingest::http_client
