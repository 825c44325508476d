/*
 * Fetches the model list found under a base URL and returns it only when the whole reply passes
 * the checks. Both public functions lead to `fetch`, one with an overall time limit and one
 * without. It checks the URL, sends the request, reads the body within a size bound, then parses
 * it and tests each entry. A single bad entry refuses the whole list, and the error texts are
 * fixed ones that quote nothing from the server.
 */
#include "brenvik_provider/native_catalog.hpp"

#include <unordered_set>

#include "ostrel_http/url.hpp"

namespace brenvik_provider::native_catalog {
namespace {

namespace json = platform::json;
using error::ProviderError;
using models_api::openai_compat::OpenAIModel;
using platform::async::CancellationToken;
using Models = std::vector<OpenAIModel>;

ProviderError invalid(std::string_view message) { return ProviderError::InvalidResponse{std::string(message)}; }
ProviderError timed_out() { return invalid("Model catalog request timed out"); }

// Accepts bytes 33 to 126, so spaces, control characters and non-ASCII text are refused. The cast
// makes byte 0xC3 compare as 195 whether or not `char` is signed.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

// Whether the overall limit, when there is one, ended the transfer.
bool ended_by_limit(const ostrel_http::HttpError& error, bool limited) { return limited && error.is_timeout(); }

tl::expected<Models, ProviderError> fetch(std::string_view base_url, const ostrel_http::Client& client,
                                          std::optional<std::chrono::milliseconds> time_limit,
                                          const CancellationToken& token,
                                          const ostrel_http::native_watch::WatchOptions& watch) {
  auto url = ostrel_http::Url::parse(base_url);
  // Only the path is extended below, so a base URL that also has user info, a query or a fragment
  // is refused instead of being sent along with the request.
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->username().empty() ||
      url->password() || url->query() || url->fragment()) {
    return tl::unexpected(malformed());
  }
  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  url->set_path(path + "/models");

  ostrel_http::Request request = ostrel_http::Request::get(url->str());
  if (time_limit) request.timeout(*time_limit);
  // Remembered because a timeout counts as the overall limit only if one was set; otherwise it is
  // reported as a general failure.
  const bool limited = time_limit.has_value();

  auto response = ostrel_http::native_watch::send_patiently(client, std::move(request), true, token, watch);
  if (!response) {
    // `transport()` may be null, and such a failure falls through to the general message.
    const ostrel_http::HttpError* transport = response.error().transport();
    if (transport != nullptr && transport->is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
    if (transport != nullptr && ended_by_limit(*transport, limited)) return tl::unexpected(timed_out());
    return tl::unexpected(invalid("Model catalog request failed"));
  }
  // Stricter than a 2xx test: a 204, for example, is refused too.
  if (response->status() != 200) {
    return tl::unexpected(ProviderError::ApiError{response->status(), "Model catalog access refused"});
  }
  // Refuses early when the server announces too much. The length may be absent, so the loop below
  // counts the bytes as well.
  if (auto announced = response->content_length(); announced && *announced > kMaxReplyBytes) {
    return tl::unexpected(malformed());
  }

  std::string buffer;
  auto body = ostrel_http::native_watch::bytes(std::move(*response), true, watch);
  // The outer value is empty at the end of the body, while the inner one holds either bytes or the
  // error that stopped the transfer.
  while (auto chunk = body.next(token)) {
    if (!*chunk) {
      const ostrel_http::HttpError* transport = chunk->error().transport();
      if (transport != nullptr && transport->is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
      if (transport != nullptr && ended_by_limit(*transport, limited)) return tl::unexpected(timed_out());
      return tl::unexpected(invalid("Model catalog response interrupted"));
    }
    // Tested before appending, so the buffer never grows past `kMaxReplyBytes`.
    if (buffer.size() + (*chunk)->size() > kMaxReplyBytes) return tl::unexpected(malformed());
    buffer += **chunk;
  }

  auto catalog = json::read_text<Catalog>(buffer);
  if (!catalog || catalog->object != "list" || catalog->data.size() > kMaxModels) return tl::unexpected(malformed());
  // Holds views into the ids of `catalog->data`, so the list must not change while the set is in
  // use.
  std::unordered_set<std::string_view> seen;
  for (const OpenAIModel& model : catalog->data) {
    // `insert` returns false in `second` for an id already seen, which makes a duplicate an error.
    if (model.object != "model" || !valid_id(model.id) || !seen.insert(model.id).second) {
      return tl::unexpected(malformed());
    }
  }
  return std::move(catalog->data);
}

}  // namespace

// The record is built on the first call and kept, so the returned reference stays valid.
const json::Record<Catalog>& describe(json::Tag<Catalog>) {
  static const json::Record<Catalog> record{"Catalog",
                                            {
                                                json::field("object", &Catalog::object),
                                                json::field("data", &Catalog::data),
                                            }};
  return record;
}

// Used for a bad base URL, an oversized reply and bad content alike, so callers cannot tell these
// apart by the text.
ProviderError malformed() { return invalid("Model catalog is malformed or too large"); }

tl::expected<Models, ProviderError> fetch_inner(std::string_view base_url, const ostrel_http::Client& client,
                                                const CancellationToken& token,
                                                const ostrel_http::native_watch::WatchOptions& watch) {
  return fetch(base_url, client, std::nullopt, token, watch);
}

tl::expected<Models, ProviderError> fetch_within(std::string_view base_url, const ostrel_http::Client& client,
                                                 std::chrono::milliseconds time_limit, const CancellationToken& token,
                                                 const ostrel_http::native_watch::WatchOptions& watch) {
  return fetch(base_url, client, time_limit, token, watch);
}

}  // namespace brenvik_provider::native_catalog
