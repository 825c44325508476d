/*
 * Checks a listener that misbehaves at the TCP level in chosen ways, and a port that refuses
 * connections. Most of the tests look through a raw socket, which shows exactly which bytes and
 * which errno arrive, and some repeat the case with libcurl to see what an HTTP client makes of
 * it. Tests that destroy the listener halfway hold it in a unique_ptr.
 */
#include "testing_support/raw_listener.hpp"

#include "client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace testing_support {
namespace {

using client::connect_loopback;
using client::perform;
using client::read_to_end;
using client::send_all;

// A complete request: the blank line ends the head, and no body follows.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connected socket closed when the test ends.
struct Socket {
  // A failed connect leaves fd at -1, so tests assert on it before use and the destructor skips
  // the close.
  explicit Socket(std::uint16_t port) : fd(connect_loopback(port)) {}
  ~Socket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int fd;
};

TEST(RawListener, ResetAfterAcceptResetsTheConnection) {
  RawListener listener{RawListener::ResetAfterAccept{}};
  Socket socket(listener.port());
  ASSERT_GE(socket.fd, 0);
  ASSERT_TRUE(listener.wait_for_accepted(1));
  const auto read = read_to_end(socket.fd);
  EXPECT_EQ(read.error, ECONNRESET);
  EXPECT_EQ(read.bytes, "");

  // As an HTTP client sees it: libcurl connects without blocking, so the
  // reset may reach it while it still checks the connection.
  const auto result = perform({.url = listener.url("/")});
  EXPECT_TRUE(result.code == CURLE_RECV_ERROR || result.code == CURLE_SEND_ERROR ||
              result.code == CURLE_COULDNT_CONNECT)
      << curl_easy_strerror(result.code);
  // No response head came, so the status keeps its zero.
  EXPECT_EQ(result.status, 0);
  // One connection from the raw socket and one from libcurl.
  EXPECT_EQ(listener.accepted(), 2u);
}

TEST(RawListener, NeverAnswerHoldsTheConnectionUntilDestroyed) {
  auto listener = std::make_unique<RawListener>(RawListener::NeverAnswer{});
  Socket socket(listener->port());
  ASSERT_GE(socket.fd, 0);
  ASSERT_TRUE(send_all(socket.fd, kRequest));
  ASSERT_TRUE(listener->wait_for_accepted(1));

  // Nothing comes back within the client's own read timeout...
  const timeval timeout{0, 100'000};
  ASSERT_EQ(::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  char byte = 0;
  EXPECT_EQ(::recv(socket.fd, &byte, 1, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  // ...and the connection ends only when the listener goes.
  listener.reset();
  // A zero timeout means wait without limit. Otherwise the earlier timeout could end the read
  // before the connection does.
  const timeval no_timeout{0, 0};
  ASSERT_EQ(::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof(no_timeout)), 0);
  const auto read = read_to_end(socket.fd);
  // Only the bytes are checked, so both a clean end and a reset are accepted here.
  EXPECT_EQ(read.bytes, "");
}

TEST(RawListener, WriteThenCloseSendsTheBytesAndEndsCleanly) {
  // The head promises 100 bytes and 11 follow, so an HTTP client must notice that the body is
  // short.
  const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part";
  RawListener listener{RawListener::WriteThenClose{half}};

  Socket socket(listener.port());
  ASSERT_GE(socket.fd, 0);
  ASSERT_TRUE(send_all(socket.fd, kRequest));
  const auto read = read_to_end(socket.fd);
  EXPECT_EQ(read.error, 0);  // a clean end of stream, not a reset
  EXPECT_EQ(read.bytes, half);

  // Closing a socket with unread input makes TCP send a reset, which can cost the client the
  // reply. The large upload checks that the answer still arrives in that case.
  const auto result = perform({.method = "POST", .url = listener.url("/upload"), .body = std::string(10000, 'x')});
  EXPECT_EQ(result.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "only a part");
}

// The function does not close the descriptor, yet the client reads to the end of the stream, so
// the listener closes it once the function returns.
TEST(RawListener, CustomFunctionGetsEachConnection) {
  RawListener listener{[](int fd) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      send_all(fd, "echo:" + std::string(buffer, static_cast<std::size_t>(n)));
    }
  }};
  for (const std::string word : {"one", "two"}) {
    Socket socket(listener.port());
    ASSERT_GE(socket.fd, 0);
    ASSERT_TRUE(send_all(socket.fd, word));
    EXPECT_EQ(read_to_end(socket.fd).bytes, "echo:" + word);
  }
  EXPECT_EQ(listener.accepted(), 2u);
}

TEST(RawListener, DestructionEndsACustomFunctionBlockedInARead) {
  Event reading;
  auto listener = std::make_unique<RawListener>([&reading](int fd) {
    reading.set();
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  Socket socket(listener->port());
  ASSERT_GE(socket.fd, 0);
  // Makes sure the function is already running, so that the destructor has a connection in use to
  // end.
  ASSERT_TRUE(reading.wait());
  listener.reset();  // returns only once the function has returned
  EXPECT_EQ(read_to_end(socket.fd).error, 0);
}

TEST(ClosedPort, RefusesConnections) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  EXPECT_EQ(connect_loopback(closed.port()), -1);
  // Still the errno of the failed connect, because connect_loopback restores it after closing the
  // socket.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(perform({.url = closed.url("/")}).code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(closed.url("/x"), "http://127.0.0.1:" + std::to_string(closed.port()) + "/x");
}

}  // namespace
}  // namespace testing_support
