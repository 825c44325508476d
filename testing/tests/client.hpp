#pragma once
// Small loopback clients for the tests of the test-support library: libcurl
// for HTTP and plain sockets for what the raw listener does.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::client {

struct HttpCall {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  // Called with each piece of the body as it arrives, on the calling thread.
  std::function<void(std::string_view)> on_data{};
  // Called once the response head has arrived.
  std::function<void()> on_head{};
};

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::string> headers;  // response header lines without CRLF
  std::string body;

  // The value of the first response header with this name (any case), or "".
  std::string header(std::string_view name) const;
};

// Performs one request; never uses a proxy and never decodes the body.
HttpResult perform(const HttpCall& call);

// Raw sockets. Each returns -1 / an errno on failure.
int connect_loopback(std::uint16_t port);  // a connected socket, or -1 (errno set)
bool send_all(int fd, std::string_view bytes);

struct ReadResult {
  std::string bytes;
  int error = 0;  // the errno that ended the read, 0 at a clean end of stream
};
// Reads until end of stream or an error.
ReadResult read_to_end(int fd);

}  // namespace testing_support::client
