/*
 * Exercises the HTTP client end to end: a request is built and executed against a scripted server,
 * and the response's headers, body chunks and errors are compared with what was sent. Tests on
 * ClientTest share a ModelServer fixture that answers with queued replies, so a reply is enqueued
 * before the request that takes it. Tests that need a refused port, a reset or a silent peer use
 * ClosedPort or a RawListener. Body reads yield an error, a chunk, or an empty optional at the
 * end, and much of the checking is about telling these three apart.
 */
#include "ostrel_http/client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "ostrel_http/native_watch.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/log/log.hpp"
#include "platform/text/spare_buffer.hpp"
#include "testing_support/model_server/model_server.hpp"
#include "testing_support/raw_listener.hpp"
#include "testing_support/wait.hpp"

namespace ostrel_http {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
  }
  std::string url(std::string_view path) const { return server_->base_url() + std::string(path); }

  std::unique_ptr<ModelServer> server_;
  CancellationToken token_;
};

TEST_F(ClientTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  ClientOptions options;
  options.default_headers.append("authorization", "Bearer default");
  options.default_headers.append("x-default", "kept");
  Client client = make_client(options);
  server_->enqueue_chat(Reply::json(200, R"({"ok":true})"));

  // The two spellings of the name must count as one header with two values, and together they
  // displace the default written in lower case.
  auto response = client.execute(Request::post(url("/v1/chat/completions"))
                                     .header("Authorization", "Bearer one")
                                     .header("authorization", "Bearer two")
                                     .json(R"({"model":"m"})"),
                                 token_);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().get("content-type"), "application/json");
  EXPECT_EQ(response->content_length(), 11u);
  auto body = response->body().read_all(token_);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"ok":true})");

  ASSERT_TRUE(server_->wait_for_requests(1));
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"model":"m"})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("x-default"), "kept");
  EXPECT_FALSE(request.header("expect").has_value());
  // Gathered from the raw list because one lookup by name would not show whether both values
  // arrived, or in what order.
  std::vector<std::string> authorization;
  for (const auto& [name, value] : request.headers) {
    if (same_header_name(name, "authorization")) authorization.push_back(value);
  }
  // The request's own headers win over the default, and both of its values go out.
  EXPECT_EQ(authorization, (std::vector<std::string>{"Bearer one", "Bearer two"}));
}

// A large body's memory is kept once its exchange ends, so the next large
// text is written into pages already mapped.
TEST_F(ClientTest, ALargeBodyIsGivenBackWhenItsExchangeEnds) {
  Client client = make_client();
  constexpr std::size_t kSize = 1u << 20;
  (void)platform::text::spare_buffer::take(kSize);  // nothing kept before
  std::string body(kSize, 'x');
  // Taken before the moves: a moved std::string of this size hands over its heap buffer, so the
  // address still identifies the memory afterwards.
  const char* memory = body.data();
  server_->enqueue_chat(Reply::json(200, R"({"ok":true})"));
  auto response = client.execute(Request::post(url("/chat/completions")).body(std::move(body)), token_);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(*response->body().read_all(token_), R"({"ok":true})");
  // The body's end is seen once the transfer is gone, its body given back.
  EXPECT_EQ(platform::text::spare_buffer::take(kSize).data(), memory);
  ASSERT_TRUE(server_->wait_for_requests(1));
  EXPECT_EQ(server_->requests().at(0).body, std::string(kSize, 'x'));
}

TEST_F(ClientTest, ContentDecodingIsPerClient) {
  Client decoding = make_client();
  ClientOptions identity_options;
  identity_options.decode_content = false;
  identity_options.default_headers.append("accept-encoding", "identity");
  Client identity = make_client(identity_options);

  ASSERT_TRUE(decoding.execute(Request::get(url("/models")), token_).has_value());
  ASSERT_TRUE(identity.execute(Request::get(url("/models")), token_).has_value());
  ASSERT_TRUE(server_->wait_for_requests(2));
  // The calls ran one after the other, so index 0 is the decoding client's request and index 1 the
  // identity client's.
  const auto requests = server_->requests();
  const auto asked = requests[0].header("accept-encoding");
  ASSERT_TRUE(asked.has_value());
  EXPECT_NE(asked->find("gzip"), std::string::npos);
  EXPECT_EQ(requests[1].header("accept-encoding"), "identity");
}

TEST_F(ClientTest, SendCompletesWhenTheHeadersArrive) {
  Client client = make_client();
  Reply stalled = Reply::event_stream({"data: one\n\n"});
  // The server sends one event and then holds the connection open, so execute can return below
  // only if it does not wait for the body's end.
  stalled.end = Reply::End::kStall;
  server_->enqueue_chat(stalled);

  auto response = client.execute(Request::post(url("/chat/completions")).json("{}"), token_);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().get("content-type"), "text/event-stream");
  auto first = response->body().next(token_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "data: one\n\n");

  // The body stays open while the server is silent, then breaks with the connection.
  server_->release_stalls();
  // The released stall ends the connection without the body's proper end, so the read gives an
  // error rather than the empty optional of a finished body.
  auto rest = response->body().next(token_);
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(rest.error().is_body());
  EXPECT_FALSE(rest.error().is_connect());
  EXPECT_FALSE(native_watch::definitely_unsent(rest.error(), true));
}

TEST_F(ClientTest, RedirectsAreNotFollowedUnlessAsked) {
  Reply redirect;
  redirect.status = 302;
  redirect.headers.emplace_back("Location", "/models");
  redirect.with_length = true;
  redirect.chunks.push_back({"moved", {}});
  // Queued twice, one for each client. The following client's second hop goes to /models, which
  // answers without a queued reply.
  server_->enqueue_chat(redirect);
  server_->enqueue_chat(redirect);

  Client plain = make_client();
  auto response = plain.execute(Request::post(url("/chat/completions")).json("{}"), token_);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->headers().get("location"), "/models");
  EXPECT_EQ(*response->body().read_all(token_), "moved");

  ClientOptions following;
  following.redirects = RedirectPolicy::limited(3);
  Client follow = make_client(following);
  auto followed = follow.execute(Request::post(url("/chat/completions")).json("{}"), token_);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->url(), url("/models"));
}

TEST_F(ClientTest, BuilderRefusesBadRequests) {
  Client client = make_client();
  // The builder calls return a Request even for bad input; the error comes out of execute, marked
  // is_builder. The NUL case passes a length of 3, since a plain literal would end at the NUL.
  const struct {
    std::string_view name;
    Request request;
  } cases[] = {
      {"URL that does not parse", Request::get("http://[::1")},
      {"scheme that is not http", Request::get("ftp://127.0.0.1/file")},
      {"value with CR LF", Request::get(url("/models")).header("x-token", "secret\r\nInjected: yes")},
      {"value with LF", Request::get(url("/models")).header("x-token", "secret\nmore")},
      {"value with NUL", Request::get(url("/models")).header("x-token", std::string("a\0b", 3))},
      {"name with a space", Request::get(url("/models")).header("bad name", "v")},
      {"empty name", Request::get(url("/models")).header("", "v")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.execute(c.request, token_);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is_builder());
    // A refused value may be a credential, so the message must not quote it.
    EXPECT_EQ(response.error().message().find("secret"), std::string::npos);
  }
  EXPECT_EQ(server_->requests().size(), 0u);

  ClientOptions bad_default;
  // Default headers are checked when the client is created, so a bare CR fails there instead of on
  // the first request.
  bad_default.default_headers.append("x-token", "a\rb");
  auto refused = Client::create(bad_default);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_builder());
}

TEST(ClientFailures, EachConnectionFailureIsClassified) {
  Client client = make_client([] {
    ClientOptions options;
    // The 300 ms connect limit is what ends the TLS case below, whose peer never answers.
    options.connect_timeout = 300ms;
    return options;
  }());
  CancellationToken token;

  {
    SCOPED_TRACE("connection refused");
    testing_support::ClosedPort closed;
    auto response = client.execute(Request::get(closed.url("/")), token);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is_connect());
    EXPECT_FALSE(response.error().is_timeout());
    ASSERT_NE(response.error().cause, nullptr);
    ASSERT_NE(response.error().cause->get<OsError>(), nullptr);
    EXPECT_EQ(response.error().cause->get<OsError>()->code, ECONNREFUSED);
    EXPECT_TRUE(native_watch::definitely_unsent(response.error(), true));
    // The same error gives yes with true and no with false, so a refused connection alone does not
    // decide the answer.
    EXPECT_FALSE(native_watch::definitely_unsent(response.error(), false));
  }
  {
    SCOPED_TRACE("reset while reading the answer");
    testing_support::RawListener listener{testing_support::RawListener::Custom([](int fd) {
      std::string head;
      char buf[1024];
      // Reading the whole head first makes sure that the request was sent, so the failure belongs
      // to the exchange and not to connecting.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Linger on with zero seconds makes the close send a reset instead of the normal end of
      // stream.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    })};
    auto response = client.execute(Request::get(listener.url("/")), token);
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().is_connect());
    EXPECT_FALSE(response.error().is_timeout());
    EXPECT_FALSE(native_watch::definitely_unsent(response.error(), true));
  }
  {
    SCOPED_TRACE("TLS never answered");
    // TCP connects but the TLS handshake gets no reply. That still counts as connecting, so the
    // error is both is_connect and is_timeout, and no request can have been written before the
    // handshake is complete.
    testing_support::RawListener listener{testing_support::RawListener::NeverAnswer{}};
    const auto started = std::chrono::steady_clock::now();
    auto response = client.execute(Request::get("https://127.0.0.1:" + std::to_string(listener.port()) + "/"), token);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is_connect());
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_TRUE(native_watch::definitely_unsent(response.error(), true));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

// Reads a request head from `fd`; false when the peer closed first.
bool read_head(int fd) {
  std::string head;
  char buf[1024];
  // Searching the gathered text finds a blank line split between two reads. Bytes after it that
  // came in the same read are dropped, which suits requests without a body.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Blocks until the peer closes the connection (or the listener shuts it down).
void read_until_closed(int fd) {
  char buf[1024];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

TEST(ClientLimits, OverallLimitEndsASilentBody) {
  // The head and a first chunk go out at once; then the server says nothing.
  testing_support::RawListener listener{testing_support::RawListener::Custom([](int fd) {
    if (!read_head(fd)) return;
    // One complete 5-byte chunk without the closing zero-size chunk, so the client knows that more
    // must follow.
    constexpr std::string_view kStart = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    if (::write(fd, kStart.data(), kStart.size()) < 0) return;
    read_until_closed(fd);
  })};
  Client client = make_client();
  CancellationToken token;
  // The limit spans the exchange, body included: the headers arrive well within 1000 ms, and the
  // silence after "hello" uses up the rest, so read_all fails instead of returning those five
  // bytes.
  auto response = client.execute(Request::get(listener.url("/")).timeout(1000ms), token);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  auto all = response->body().read_all(token);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().is_body());
  EXPECT_TRUE(all.error().is_timeout());
}

TEST_F(ClientTest, SlowReaderKeepsTheBufferBounded) {
  ClientOptions options;
  // Four chunks of 16 KiB plus one more slot give a bound of 5 * 16384 = 81920 bytes, far below
  // the 10 MiB body, so the transfer has to pause.
  options.body_buffer_chunks = 4;
  options.max_chunk_bytes = 16 * 1024;
  Client client = make_client(options);
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  auto reply = testing_support::model_server::parse_script("fill 10485760 chunk=65536\n").reply;
  ASSERT_TRUE(reply.has_value());
  server_->enqueue_chat(*reply);

  auto response = client.execute(Request::post(url("/chat/completions")).json("{}"), token_);
  ASSERT_TRUE(response.has_value());
  Body& body = response->body();
  // At most the channel's chunks (and the head's slot) are ever held.
  const std::size_t bound = (options.body_buffer_chunks + 1) * options.max_chunk_bytes;
  std::size_t total = 0;
  std::size_t pauses = 0;
  std::size_t max_buffered = 0;
  bool pattern_ok = true;
  for (std::size_t reads = 0;; ++reads) {
    // On every 64th read, starting with the first, the reader waits. The second condition ends the
    // wait near the end of the body, when what is left fits in the buffer and no pause will come.
    if (reads % 64 == 0) {
      // Stop reading until the transfer has filled the channel and paused.
      EXPECT_TRUE(testing_support::wait_until([&] { return body.paused() || total + body.buffered_bytes() >= kSize; }));
      if (body.paused()) ++pauses;
    }
    max_buffered = std::max(max_buffered, body.buffered_bytes());
    auto chunk = body.next(token_);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    if (!chunk->has_value()) break;
    // The filler repeats a to z by offset in the whole body, so total + i gives the expected
    // letter across chunk borders. The step of 997 samples a full 16 KiB chunk at 17 places. Bytes
    // lost in a multiple of 26 would keep the pattern intact, but the final total catches them.
    for (std::size_t i = 0; i < (*chunk)->size(); i += 997) {
      if ((**chunk)[i] != static_cast<char>('a' + (total + i) % 26)) pattern_ok = false;
    }
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(pattern_ok);
  EXPECT_GT(pauses, 0u);
  EXPECT_LE(max_buffered, bound);
}

TEST_F(ClientTest, BodiesArriveWholeInChunksWithinTheLimit) {
  // The limits sit on both sides of the server's pieces: 1000-byte pieces must come out whole
  // under 64 KiB, and 65536-byte ones must be split for a limit of 4096. The last two cases have
  // room for one 64 KiB chunk against a 2 MiB body, so the transfer has to pause and its ending
  // must wait behind the held bytes.
  const struct {
    std::string_view name;
    std::size_t max_chunk_bytes;
    std::size_t buffer_chunks;
    std::string_view script;
    std::size_t size;
    // The reader takes nothing until the transfer waits for it.
    bool hold_off;
    // The body ends with an error after its bytes.
    bool cut;
  } cases[] = {
      {"small pieces are gathered", 64 * 1024, 8, "fill 4194304 chunk=1000\n", 4194304, false, false},
      {"a declared length", 256 * 1024, 8, "length\nfill 8388608 chunk=65536\n", 8388608, false, false},
      {"a limit below curl's pieces", 4096, 4, "fill 1048576 chunk=65536\n", 1048576, false, false},
      {"the end comes after bytes held back", 64 * 1024, 1, "length\nfill 2097152 chunk=65536\n", 2097152, true, false},
      {"a cut comes after bytes held back", 64 * 1024, 1, "fill 2097152 chunk=65536\ncut\n", 2097152, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.max_chunk_bytes = c.max_chunk_bytes;
    options.body_buffer_chunks = c.buffer_chunks;
    Client client = make_client(options);
    auto reply = testing_support::model_server::parse_script(std::string(c.script)).reply;
    ASSERT_TRUE(reply.has_value());
    server_->enqueue_chat(*reply);
    auto response = client.execute(Request::post(url("/chat/completions")).json("{}"), token_);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    Body& body = response->body();
    if (c.hold_off) {
      EXPECT_TRUE(testing_support::wait_until([&] { return body.paused(); }));
    }
    std::size_t total = 0;
    std::size_t largest = 0;
    bool pattern_ok = true;
    std::optional<HttpError> error;
    for (;;) {
      auto chunk = body.next(token_);
      if (!chunk) {
        error = chunk.error();
        break;
      }
      if (!chunk->has_value()) break;
      const std::string& bytes = **chunk;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<char>('a' + (total + i) % 26)) pattern_ok = false;
      }
      largest = std::max(largest, bytes.size());
      total += bytes.size();
    }
    // Holds for the cut as well: the 2097152 bytes sent before the break must be delivered before
    // the error.
    EXPECT_EQ(total, c.size);
    EXPECT_TRUE(pattern_ok);
    EXPECT_LE(largest, c.max_chunk_bytes);
    EXPECT_EQ(error.has_value(), c.cut);
    if (error) {
      EXPECT_TRUE(error->is_body()) << error->message();
    }
  }
}

TEST_F(ClientTest, CancellingMidStreamEndsTheReadBecauseOfTheCancel) {
  Client client = make_client();
  Reply stalled = Reply::event_stream({"data: one\n\n"});
  stalled.end = Reply::End::kStall;
  server_->enqueue_chat(stalled);
  auto response = client.execute(Request::post(url("/chat/completions")).json("{}"), token_);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->body().next(token_).has_value());

  // A second token, because token_ must stay usable for the read after the cancel.
  CancellationToken cancel;
  // The cancel may land before or during next(); either way the read must end with it, as the
  // stalled server sends nothing more.
  std::thread canceller([&] { cancel.cancel(); });
  const auto started = std::chrono::steady_clock::now();
  auto next = response->body().next(cancel);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().is_cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The body is finished: nothing more comes.
  auto after = response->body().next(token_);
  // The cancel is reported once; a later read sees the end of the body, an empty optional and not
  // an error.
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(ClientDrop, DroppingAPendingResponseClosesItsConnection) {
  // Declared before the listener, whose handler holds references to both counters, so they are
  // destroyed after it.
  testing_support::Counter heads;
  testing_support::Counter closed;
  testing_support::RawListener listener{testing_support::RawListener::Custom([&](int fd) {
    if (!read_head(fd)) return;
    heads.add();
    read_until_closed(fd);  // never answers
    closed.add();
  })};
  Client client = make_client();
  {
    auto pending = client.send(Request::get(listener.url("/")));
    // The drop must hit a request in flight; without this wait, pending could be destroyed before
    // a connection exists.
    ASSERT_TRUE(heads.wait_for(1)) << "the request never reached the server";
    EXPECT_EQ(closed.value(), 0u);
  }
  EXPECT_TRUE(closed.wait_for(1)) << "dropping the pending response left its connection open";

  CancellationToken cancelled;
  cancelled.cancel();
  auto response = client.send(Request::get(listener.url("/"))).wait(cancelled);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_cancelled());
}

TEST_F(ClientTest, HeaderValuesAreNeverLogged) {
  platform::log::Capture capture(platform::log::Level::kTrace);
  Client client = make_client();
  server_->enqueue_chat(Reply::json(500, "{}"));
  // A 500 is still a response, not an error; the refused port below covers the failing path and
  // its message.
  ASSERT_TRUE(client.execute(Request::post(url("/chat/completions")).header("authorization", "Bearer sk-very-secret").json("{}"),
                             token_)
                  .has_value());
  testing_support::ClosedPort closed;
  auto failed = client.execute(Request::get(closed.url("/"))
                                   .header("authorization", "Bearer sk-very-secret"),
                               token_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().find("sk-very-secret"), std::string::npos);
  EXPECT_FALSE(capture.contains("sk-very-secret"));
}

TEST(ClientStatus, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // An unknown code still yields a text with a placeholder, while reason_phrase reports the gap as
  // an empty optional.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_FALSE(reason_phrase(299).has_value());
}

}  // namespace
}  // namespace ostrel_http
