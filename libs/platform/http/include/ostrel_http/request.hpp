#pragma once
// One HTTP request, as a value: method, URL, headers, body and an optional
// overall time limit. Building never fails; what is wrong with the request
// (a URL that does not parse or is not http(s), a header name that is not a
// token, a header value with CR, LF or another control byte) is reported as
// a builder error when it is sent, and `validate` reports it early. Copies are
// independent, so a request can be sent again.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "ostrel_http/error.hpp"
#include "ostrel_http/headers.hpp"

namespace ostrel_http {

enum class Method { kGet, kHead, kPost, kPut, kPatch, kDelete };

std::string_view method_name(Method method);

class Request {
 public:
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

  static Request get(std::string url) { return Request(Method::kGet, std::move(url)); }
  static Request post(std::string url) { return Request(Method::kPost, std::move(url)); }
  static Request del(std::string url) { return Request(Method::kDelete, std::move(url)); }

  // Appends a header; one of the same name already on the request stays and
  // both are sent.
  Request& header(std::string_view name, std::string_view value) &;
  Request&& header(std::string_view name, std::string_view value) && { return std::move(header(name, value)); }
  // The body, sent as is.
  Request& body(std::string bytes) &;
  Request&& body(std::string bytes) && { return std::move(body(std::move(bytes))); }
  // A JSON body: "content-type: application/json" unless the request sets a
  // content type itself.
  Request& json(std::string bytes) &;
  Request&& json(std::string bytes) && { return std::move(json(std::move(bytes))); }
  // Limits the whole exchange, body included.
  Request& timeout(std::chrono::milliseconds limit) &;
  Request&& timeout(std::chrono::milliseconds limit) && { return std::move(timeout(limit)); }

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }
  // Moves the body out, leaving none: its sender reuses the memory once the
  // request is done.
  std::optional<std::string> release_body() { return std::exchange(body_, std::nullopt); }
  const std::optional<std::chrono::milliseconds>& timeout_limit() const { return timeout_; }

  // The builder error this request would fail with, if any.
  [[nodiscard]] tl::expected<void, HttpError> validate() const;

 private:
  Method method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace ostrel_http
