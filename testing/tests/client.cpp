/*
 * Gives the tests a blocking HTTP client on libcurl and a few raw socket helpers. perform hands
 * libcurl a Sink that points at the call and its result, and the two callbacks fill the result and
 * tell the caller's hooks while the transfer runs. The socket helpers work on a descriptor that
 * the caller owns and closes.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace testing_support::client {
namespace {

// Set up during static initialization, so that test threads calling perform do not race to
// initialize libcurl.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Sink {
  const HttpCall* call;
  HttpResult* result;
  bool head_seen = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::string_view piece(data, size * count);
  sink->result->body.append(piece);
  if (sink->call->on_data) {
    sink->call->on_data(piece);
  }
  // Any other count would make libcurl abort the transfer with a write error.
  return size * count;
}

// libcurl passes one whole header line at a time, the status line included, and then the blank
// line that ends the head. head_seen keeps a second blank line, such as the one after an interim
// response, from calling on_head again.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (line.empty()) {
    if (!sink->head_seen && sink->call->on_head) {
      sink->call->on_head();
    }
    sink->head_seen = true;
  } else {
    sink->result->headers.push_back(std::move(line));
  }
  return size * count;
}

}  // namespace

std::string HttpResult::header(std::string_view name) const {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    // The name must end exactly at the colon: "Content-Type" has 12 characters, so the colon must
    // be at index 12. The status line "HTTP/1.1 200 OK" has no colon and is skipped too.
    if (colon != name.size()) {
      continue;
    }
    if (std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

HttpResult perform(const HttpCall& call) {
  HttpResult result;
  if (!kCurlReady) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  // libcurl keeps plain pointers to the sink, the header list and the body, so all of them must
  // live until curl_easy_perform returns.
  Sink sink{&call, &result};
  curl_slist* headers = nullptr;
  for (const auto& header : call.headers) {
    headers = curl_slist_append(headers, header.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // Without NOBODY, changing the method name alone would leave libcurl waiting for the body that a
  // HEAD reply announces but never carries.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  // A body, even an empty one, so that the request says its length.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  // A guard against a hung test only.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60'000L);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close may change errno, and callers read the reason for the failed connect from it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // ends the process. A short write is normal, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes that came before an error are kept in the result. A receive timeout set on the socket also
// ends the read, as EAGAIN.
ReadResult read_to_end(int fd) {
  ReadResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) {
      return result;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support::client
