#pragma once
// Small raw-socket peers on 127.0.0.1 for the connection failure cases.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace ostrel_http::test {

inline int listen_socket(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (backlog >= 0 && ::listen(fd, backlog) != 0) return -1;
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A port on which nothing listens: bound, never listened on, then closed.
inline int closed_port() {
  const int fd = listen_socket(-1);
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

// Listens and never accepts: connections complete in the kernel and then
// hear nothing (a TLS handshake never starts).
class SilentListener {
 public:
  SilentListener() : fd_(listen_socket(16)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_of(fd_); }

 private:
  int fd_;
};

// Accepts each connection and resets it at once.
class ResettingListener {
 public:
  ResettingListener() : fd_(listen_socket(16)) {
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        if (stop_) {
          ::close(client);
          return;
        }
        linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
      }
    });
  }
  ~ResettingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_of(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel_http::test
