/*
 * Sends the HTTP requests of the MCP OAuth flow through ostrel_http and turns each response into
 * the plain answer struct the OAuth layer works with. Http::make prepares two clients that differ
 * in redirect policy, and perform picks one per request. perform then checks the method, sends,
 * copies status, version and headers, and gathers the body chunk by chunk under a size cap. A
 * failure at any of these steps ends the call with a platform error and no partial answer.
 */
#include "brenvik_mcp/native_oauth/http_adapter.hpp"

#include <brenvik_mcp/native_http.hpp>
#include <ostrel_http/error.hpp>

namespace brenvik_mcp::native_oauth::http_adapter {
namespace {

namespace oauth = platform::mcp_client::oauth;

struct MethodError {
  std::string method;
  std::string message() const { return "Unsupported OAuth request method " + method; }
};

// The match is exact and case-sensitive: "get" or "OPTIONS" gives nullopt, which perform turns
// into a MethodError before anything is sent.
std::optional<ostrel_http::Method> method_of(std::string_view name) {
  if (name == "GET") return ostrel_http::Method::kGet;
  if (name == "POST") return ostrel_http::Method::kPost;
  if (name == "PUT") return ostrel_http::Method::kPut;
  if (name == "PATCH") return ostrel_http::Method::kPatch;
  if (name == "DELETE") return ostrel_http::Method::kDelete;
  if (name == "HEAD") return ostrel_http::Method::kHead;
  return std::nullopt;
}

std::string version_text(ostrel_http::HttpVersion version) {
  switch (version) {
    case ostrel_http::HttpVersion::kHttp10: return "HTTP/1.0";
    case ostrel_http::HttpVersion::kHttp11: return "HTTP/1.1";
    case ostrel_http::HttpVersion::kHttp2: return "HTTP/2";
    case ostrel_http::HttpVersion::kOther: break;
  }
  return "HTTP/?";
}

}  // namespace

// Redirect policy is set when a client is built, so choosing it per request takes two clients:
// direct follows none, following stops at 10.
struct Http::Clients {
  native_http::HttpClient direct;
  native_http::HttpClient following;
};

tl::expected<std::shared_ptr<Http>, McpError> Http::make() {
  auto direct = native_http::HttpClient::identity_with_redirects(ostrel_http::RedirectPolicy::none());
  if (!direct) return tl::unexpected(direct.error());
  auto following = native_http::HttpClient::identity_with_redirects(ostrel_http::RedirectPolicy::limited(10));
  if (!following) return tl::unexpected(following.error());
  return std::make_shared<Http>(std::make_shared<const Clients>(Clients{std::move(*direct), std::move(*following)}));
}

tl::expected<oauth::OAuthHttpAnswer, platform::Error> Http::perform(const oauth::OAuthHttpRequest& request,
                                                                    const platform::async::CancellationToken& cancel) {
  const auto& client = request.no_redirect ? clients_->direct : clients_->following;
  auto method = method_of(request.method);
  if (!method) return tl::unexpected(platform::Error::from(MethodError{request.method}));
  ostrel_http::Request outgoing(*method, request.url);
  for (const auto& [name, value] : request.headers) outgoing.header(name, value);
  // A body the caller set on a GET or HEAD is left out; the other methods get request.body even
  // when it is empty.
  if (*method != ostrel_http::Method::kGet && *method != ostrel_http::Method::kHead) outgoing.body(request.body);
  outgoing.timeout(request.timeout.value_or(kDefaultTimeout));

  auto response = client.client().execute(std::move(outgoing), cancel);
  if (!response) return tl::unexpected(response.error().to_error());
  oauth::OAuthHttpAnswer answer;
  answer.status = response->status();
  answer.version = version_text(response->version());
  for (const auto& field : response->headers()) answer.headers.emplace_back(field.first, field.second);
  ostrel_http::Body body = response->take_body();
  while (true) {
    auto chunk = body.next(cancel);
    if (!chunk) return tl::unexpected(chunk.error().to_error());
    // A successful read that holds no chunk marks the end of the body.
    if (!*chunk) break;
    // Tested before the append, so answer.body never grows past kMaxDocument, while a body of
    // exactly that size still passes.
    if (answer.body.size() + (*chunk)->size() > kMaxDocument) {
      return tl::unexpected(ostrel_http::IoError::invalid_data("MCP OAuth document exceeds 256 KiB").to_error());
    }
    answer.body += **chunk;
  }
  return answer;
}

}  // namespace brenvik_mcp::native_oauth::http_adapter
