#include "testing_support/raw_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "errno_text.hpp"

namespace testing_support {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The port a bound socket got, or 0.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port, or -1 with errno set.
int bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

enum class Wait { kReadable, kStopping, kError };

// Blocks until `fd` is readable or the listener stops.
Wait wait_readable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Wait::kError;
    }
    if (fds[1].revents != 0) {
      return Wait::kStopping;
    }
    return Wait::kReadable;
  }
}

// Reads one chunk into `out`; false at end of stream, on an error or on stop.
bool read_some(int fd, int wake_fd, std::string& out) {
  if (wait_readable(fd, wake_fd) != Wait::kReadable) {
    return false;
  }
  char buffer[4096];
  ssize_t n = 0;
  do {
    n = ::recv(fd, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return false;
  }
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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

// Reads until the blank line that ends a request head (bounded, so a client
// that never stops sending cannot grow it without end).
void read_request_head(int fd, int wake_fd) {
  constexpr std::size_t kLimit = 1 << 20;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos &&
         head.size() < kLimit) {
    if (!read_some(fd, wake_fd, head)) {
      return;
    }
  }
}

// Discards input until the client closes or the listener stops.
void drain(int fd, int wake_fd) {
  std::string ignored;
  while (read_some(fd, wake_fd, ignored)) {
    ignored.clear();
  }
}

}  // namespace

struct RawListener::Impl {
  struct Connection {
    int fd = -1;
    bool open = true;  // guarded by Impl::mutex; the fd is closed when false
    std::thread thread;
  };

  Behaviour behaviour;  // constant after construction
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd, readable once the listener stops
  std::uint16_t port = 0;
  std::thread acceptor;
  Counter accepted;

  std::mutex mutex;
  bool stopping = false;              // guarded by mutex
  std::list<Connection> connections;  // guarded by mutex; elements never move

  void accept_loop();
  void serve(Connection& connection);
};

void RawListener::Impl::accept_loop() {
  for (;;) {
    if (wait_readable(listen_fd, wake_fd) != Wait::kReadable) {
      return;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    accepted.add();
    if (std::holds_alternative<ResetAfterAccept>(behaviour)) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    Connection& connection = connections.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void RawListener::Impl::serve(Connection& connection) {
  const int fd = connection.fd;
  std::visit(Overloaded{
                 [](const ResetAfterAccept&) {},
                 [&](const NeverAnswer&) { drain(fd, wake_fd); },
                 [&](const WriteThenClose& half) {
                   read_request_head(fd, wake_fd);
                   if (write_all(fd, half.bytes)) {
                     // Close only after the client has seen the end of the
                     // stream: closing with its data unread would send a reset.
                     ::shutdown(fd, SHUT_WR);
                     drain(fd, wake_fd);
                   }
                 },
                 [&](const Custom& custom) {
                   if (custom) {
                     custom(fd);
                   }
                 },
             },
             behaviour);
  std::lock_guard lock(mutex);
  ::close(fd);
  connection.open = false;
}

RawListener::RawListener(Behaviour behaviour) : impl_(std::make_unique<Impl>()) {
  impl_->behaviour = std::move(behaviour);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  impl_->listen_fd = bind_loopback();
  if (impl_->wake_fd < 0 || impl_->listen_fd < 0 || ::listen(impl_->listen_fd, 64) != 0) {
    ADD_FAILURE() << "The raw test listener cannot listen on 127.0.0.1: " << errno_text(errno);
    return;
  }
  impl_->port = bound_port(impl_->listen_fd);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

RawListener::~RawListener() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  if (impl_->wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->wake_fd, &one, sizeof(one));
  }
  if (impl_->acceptor.joinable()) {
    impl_->acceptor.join();
  }
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& connection : impl_->connections) {
      if (connection.open) {
        ::shutdown(connection.fd, SHUT_RDWR);
      }
    }
  }
  // No lock held here: each connection's thread takes it to close its socket.
  for (auto& connection : impl_->connections) {
    connection.thread.join();
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
  }
  if (impl_->wake_fd >= 0) {
    ::close(impl_->wake_fd);
  }
}

std::uint16_t RawListener::port() const { return impl_->port; }

std::string RawListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t RawListener::accepted() const { return impl_->accepted.value(); }

bool RawListener::wait_for_accepted(std::size_t count, std::chrono::milliseconds deadline) const {
  return impl_->accepted.wait_for(count, deadline);
}

ClosedPort::ClosedPort() : fd_(bind_loopback()) {
  if (fd_ < 0) {
    ADD_FAILURE() << "Cannot bind a port on 127.0.0.1: " << errno_text(errno);
    return;
  }
  port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string ClosedPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace testing_support
