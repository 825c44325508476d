#pragma once
// A TCP listener on 127.0.0.1 for what an HTTP server cannot be made to do:
// reset a connection, accept and never answer, send half a response. Each
// accepted connection gets the behaviour given at construction.
//
//   testing_support::RawListener listener{RawListener::WriteThenClose{"HTTP/1.1 200 OK\r\nContent-Le"}};
//   auto result = client.get(listener.url("/"));   // fails: the response ends early
//
// The listener accepts from construction to destruction on an ephemeral port;
// its destructor shuts every connection down and joins its threads.
// `ClosedPort` gives a port where connections are refused.
//
// Thread-safe: `port`, `url`, `accepted` and `wait_for_accepted` may be
// called from any thread.

#include "testing_support/wait.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace testing_support {

class RawListener {
 public:
  // Closes the connection with a reset (SO_LINGER 0) right after accepting
  // it. A client that connects without blocking (libcurl) may see the reset
  // while it still checks the connection, and report a failed connect.
  struct ResetAfterAccept {};
  // Reads and discards what the client sends and never answers; the
  // connection stays open until the client closes it or the listener goes.
  struct NeverAnswer {};
  // Reads the request head (up to the blank line), writes `bytes`, then
  // closes the connection cleanly (a FIN, not a reset).
  struct WriteThenClose {
    std::string bytes;
  };
  // Runs on the connection's own thread with the connected socket. The
  // listener closes the socket when the function returns; on destruction it
  // shuts the socket down, so blocking reads and writes in it end.
  using Custom = std::function<void(int fd)>;

  using Behaviour = std::variant<ResetAfterAccept, NeverAnswer, WriteThenClose, Custom>;

  // Starts listening. A failure is reported as a GoogleTest failure and
  // leaves `port()` at 0.
  explicit RawListener(Behaviour behaviour);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;

  // Connections accepted so far.
  std::size_t accepted() const;
  [[nodiscard]] bool wait_for_accepted(std::size_t count,
                                       std::chrono::milliseconds deadline = kGenerousDeadline) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port that refuses connections while this object lives: a socket
// is bound to it but never listens, so no other program can take the port
// meanwhile (as it could with a port merely bound and closed).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
