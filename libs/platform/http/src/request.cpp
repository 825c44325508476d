/*
 * Builds a request step by step, with setters that return the request for chaining, and checks it
 * as a whole in validate(). The setters accept what they are given; a bad URL or header shows up
 * only there.
 */
#include "ostrel_http/request.hpp"

#include "ostrel_http/url.hpp"

namespace ostrel_http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kHead:
      return "HEAD";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  // Reached only by a value outside the enumeration.
  return "GET";
}

Request& Request::header(std::string_view name, std::string_view value) & {
  headers_.append(name, value);
  return *this;
}

Request& Request::body(std::string bytes) & {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::json(std::string bytes) & {
  body_ = std::move(bytes);
  // A content type set earlier is kept. One added with header() afterwards becomes a second field,
  // because header() appends.
  if (!headers_.contains("content-type")) headers_.append("content-type", "application/json");
  return *this;
}

Request& Request::timeout(std::chrono::milliseconds limit) & {
  timeout_ = limit;
  return *this;
}

tl::expected<void, HttpError> Request::validate() const {
  auto url = Url::parse(url_);
  if (!url) return tl::unexpected(HttpError::builder(url.error().message()));
  // Url::parse() also accepts ws, wss and ftp, so the scheme needs its own check.
  if (url->scheme() != "http" && url->scheme() != "https") {
    return tl::unexpected(HttpError::builder("URL scheme is not http or https"));
  }
  for (const auto& [name, value] : headers_) {
    if (!valid_header_name(name)) return tl::unexpected(HttpError::builder("invalid header name"));
    // The value is never part of the text: it may hold a credential.
    if (!valid_header_value(value)) return tl::unexpected(HttpError::builder("invalid header value for " + name));
  }
  return {};
}

}  // namespace ostrel_http
