/*
 * Runs HttpFetcher against test servers and checks what its callers get back: an answer with final
 * address, status, content type and body, or an error text. HttpServer plays ordinary exchanges,
 * while RawListener and ClosedPort supply bare, cut-off, silent or refused ones. The later tests
 * follow a body's bytes through a fetcher's limits: the cap on one answer, the size above which a
 * body goes through a file, and the budget shared by the answers still held. Those tests depend on
 * the order of steps, since dropping an answer or its share is what frees budget for the next
 * fetch.
 */
#include "sb_ingest/http_client.hpp"

#include <gtest/gtest.h>

#include <future>

#include <platform/async/cancellation.hpp>
#include <platform/json/parse.hpp>

#include "testing_support/http_server.hpp"
#include "testing_support/raw_listener.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/wait.hpp"

namespace sb_ingest::http_client {
namespace {

using testing_support::HttpServer;
using testing_support::Reply;
using testing_support::Request;
using testing_support::Response;

// One token for the tests that do not cancel. It is a static, so the returned reference stays
// valid after the call.
const platform::async::CancellationToken& no_cancel() {
  static const auto token = platform::async::CancellationToken::none();
  return token;
}

// /r/N redirects to /r/N-1; /r/0 answers.
void route_redirect_chain(HttpServer& server) {
  // The handler needs the server itself to build an absolute Location, and the port-bearing
  // address comes from server.url. Cutting three characters off "/r/10" leaves "10", so the path
  // itself carries the redirects still to go.
  server.route_prefix("GET", "/r/", [&server](const Request& request) -> Response {
    const int n = std::stoi(request.path.substr(3));
    if (n == 0) return Reply::text("arrived");
    Reply r;
    r.status = 302;
    r.headers.emplace("Location", server.url("/r/" + std::to_string(n - 1)));
    return r;
  });
}

// A chain started at /r/N costs N redirects before /r/0 answers, so 10 is the last start that
// succeeds and 11 the first that fails.
TEST(HttpFetcher, FollowsTenRedirectsAndNoMore) {
  HttpServer server;
  route_redirect_chain(server);
  HttpFetcher fetcher;
  auto ten = fetcher.get(server.url("/r/10"), no_cancel());
  ASSERT_TRUE(ten) << ten.error();
  // The answer carries the address the chain ended at, not the one asked for.
  EXPECT_EQ(ten->url, server.url("/r/0"));
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = fetcher.get(server.url("/r/11"), no_cancel());
  ASSERT_FALSE(eleven);
  // The wording is left open apart from the word "redirect", but it must not be one of the two
  // fixed texts for a timeout or a failed connection.
  EXPECT_NE(eleven.error(), "timed out");
  EXPECT_NE(eleven.error(), "could not connect");
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

// The whole header value is lower-cased, parameters included, and its inner whitespace is kept. A
// value with non-ASCII bytes gives the same empty string as a missing header, and neither makes
// the fetch fail.
TEST(HttpFetcher, ContentTypes) {
  const struct {
    std::string_view name;
    std::string header;
    std::string content_type;
  } cases[] = {
      {"lower-cased", "Application/PDF", "application/pdf"},
      {"tab and parameters kept", "Text/HTML;\tcharset=UTF-8", "text/html;\tcharset=utf-8"},
      {"non-ASCII bytes", "text/html; charset=\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    Reply reply;
    reply.body = "x";
    reply.headers.emplace("Content-Type", c.header);
    server.route("GET", "/", reply);
    HttpFetcher fetcher;
    auto got = fetcher.get(server.url("/"), no_cancel());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->content_type, c.content_type);
  }
  // The test server adds a content type of its own; a raw answer has none.
  testing_support::RawListener bare{testing_support::RawListener::WriteThenClose{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}};
  HttpFetcher fetcher;
  auto got = fetcher.get(bare.url("/"), no_cancel());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->content_type, "");
}

// An HTTP error status still counts as a successful fetch; the caller has to look at the status.
// The body keeps the bytes as sent, and only text() repairs them.
TEST(HttpFetcher, StatusesAreAnswersAndTextIsLossy) {
  HttpServer server;
  server.route("GET", "/missing", Reply::text("gone \xff\xfe end", 404));
  HttpFetcher fetcher;
  auto got = fetcher.get(server.url("/missing"), no_cancel());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "gone \xff\xfe end");
  // Each of the two invalid bytes becomes its own U+FFFD, three bytes in UTF-8, so two bytes turn
  // into six.
  EXPECT_EQ(got->text(), "gone \xef\xbf\xbd\xef\xbf\xbd end");
}

TEST(HttpFetcher, RequestHeadersAndJsonBody) {
  HttpServer server;
  server.route("GET", "/page", Reply::text("ok"));
  server.route("POST", "/player", Reply::json(R"({"ok":true})"));
  HttpFetcher fetcher;
  ASSERT_TRUE(fetcher.get(server.url("/page"), no_cancel()));
  auto value = platform::json::parse(R"({"videoId":"abc","context":{"client":{"hl":"en"}}})");
  ASSERT_TRUE(fetcher.post_json(server.url("/player"), *value, no_cancel()));

  // The calls ran one after the other, so index 0 is the GET and index 1 the POST.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
  EXPECT_EQ(requests[0].header("User-Agent"), agent);
  EXPECT_EQ(requests[0].header("Accept-Language"), "en-US,en;q=0.8");
  EXPECT_EQ(requests[1].header("User-Agent"), agent);
  // Accept-Language goes out with get but not with post_json, while the user agent is the same for
  // both.
  EXPECT_EQ(requests[1].header("Accept-Language"), std::nullopt);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // Compared as text, so member order and the lack of spaces count too: "videoId" stays before
  // "context", which sorted keys would swap.
  EXPECT_EQ(requests[1].body, R"({"videoId":"abc","context":{"client":{"hl":"en"}}})");
}

TEST(HttpFetcher, FailuresBeforeTheHead) {
  testing_support::RawListener silent{testing_support::RawListener::NeverAnswer{}};
  FetcherOptions quick;
  // The listener never answers, so the fetch lasts as long as the timeout; 200 ms keeps the test
  // short.
  quick.timeout = std::chrono::milliseconds(200);
  HttpFetcher fetcher(quick);
  auto timed_out = fetcher.get(silent.url("/"), no_cancel());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out");

  testing_support::ClosedPort closed;
  auto refused = fetcher.get(closed.url("/"), no_cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not connect");

  // No connection is tried for text that is not a URL, so the error must not read like a network
  // failure.
  auto invalid = fetcher.get("not a url", no_cancel());
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error(), "timed out");
  EXPECT_NE(invalid.error(), "could not connect");
}

TEST(HttpFetcher, BodyFailureGivesTheBodyErrorText) {
  // The head arrives, then the connection closes 90 bytes short.
  testing_support::RawListener short_body{testing_support::RawListener::WriteThenClose{
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\nten bytes!"}};
  HttpFetcher fetcher;
  auto got = fetcher.get(short_body.url("/"), no_cancel());
  // A 200 head has already arrived, yet the result is an error and not an answer holding the ten
  // bytes, so a cut-off body cannot pass for a whole one.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), "timed out");
  EXPECT_NE(got.error(), "could not connect");
  EXPECT_FALSE(got.error().empty());
}

// Bodies of many chunks come back byte for byte, whether the answer declares
// its length (copied into room made for it) or streams without one (the first
// chunk's buffer taken over). The bytes vary, so a chunk lost, doubled or out
// of order shows.
TEST(HttpFetcher, BodiesOfManyChunksArriveWhole) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The step of 7 alone would repeat every 26 bytes, and swapped pieces could then look alike.
  // Adding i / 4099 shifts the pattern by one letter every 4099 bytes: byte 4099 is 'q' where the
  // plain pattern gives 'p'.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  testing_support::StreamedReply streamed;
  std::string streamed_body;
  for (int i = 0; i < 6; ++i) {
    // Six pieces end at byte 1,800,006, inside the 3,145,745 of large, so each has its full
    // length. The odd size keeps piece ends off power-of-two buffer boundaries.
    const std::string piece = large.substr(static_cast<std::size_t>(i) * 300'001, 300'001);
    streamed.chunks.push_back({.data = piece});
    streamed_body += piece;
  }
  HttpServer server;
  server.route("GET", "/large", Reply::text(large));
  server.route("GET", "/small", Reply::text("a short answer"));
  server.route("GET", "/empty", Reply::text(""));
  server.route("GET", "/streamed", streamed);
  // The bodies are views into large and streamed_body, which must therefore outlive the table and
  // stay unchanged.
  const struct {
    std::string_view name;
    std::string path;
    std::string_view body;
  } cases[] = {
      {"declared length, many chunks", "/large", large},
      {"declared length, one chunk", "/small", "a short answer"},
      {"declared length zero", "/empty", ""},
      {"no length, many chunks", "/streamed", streamed_body},
  };
  HttpFetcher fetcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetcher.get(server.url(c.path), no_cancel());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    // Size is checked first, and the contents through a plain bool, so that a mismatch does not
    // print megabytes of text.
    ASSERT_EQ(got->body.size(), c.body.size());
    EXPECT_TRUE(got->body == c.body);
  }
}

TEST(HttpFetcher, RefusesAnswersOverTheCap) {
  HttpServer server;
  // A 201 MiB answer is refused from its Content-Length, before any body is read.
  Reply announced;
  announced.body = "short";
  // Only five bytes are really there, so the size error can come from nothing but the declared
  // length.
  announced.declared_length = 201u * 1024 * 1024;
  server.route("GET", "/announced", announced);
  HttpFetcher fetcher;
  auto refused = fetcher.get(server.url("/announced"), no_cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the answer is larger than 200 MB");

  // Without a length the bytes are counted as they stream (a smaller cap
  // keeps the test quick; the count is the same code).
  const std::string chunk(64 * 1024, 'z');
  FetcherOptions small;
  // Four chunks make 262,144 bytes, exactly the cap; the fifth brings the total to 327,680.
  small.max_answer_bytes = 4 * chunk.size();
  for (const auto& [path, chunks] : {std::pair{"/at-cap", 4}, std::pair{"/over", 5}}) {
    testing_support::StreamedReply streamed;
    for (int i = 0; i < chunks; ++i) streamed.chunks.push_back({.data = chunk});
    server.route("GET", path, streamed);
  }
  HttpFetcher capped(small);
  auto exact = capped.get(server.url("/at-cap"), no_cancel());
  // The cap is inclusive: a body of exactly that size is accepted.
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 4 * chunk.size());
  auto over = capped.get(server.url("/over"), no_cancel());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer is larger than 200 MB");
}

// Bodies without a length, of many chunks, as large pages come.
testing_support::StreamedReply undeclared(std::size_t bytes, char fill) {
  testing_support::StreamedReply reply;
  // The last chunk takes what is left: 60 KiB gives seven chunks of 8192 bytes and one of 4096.
  // Zero bytes give no chunks.
  for (std::size_t sent = 0; sent < bytes; sent += 8192) {
    reply.chunks.push_back({.data = std::string(std::min<std::size_t>(8192, bytes - sent), fill)});
  }
  return reply;
}

// Every answer of one fetcher holds its body's size of one budget until the
// last copy of it goes; a body that does not fit waits, whole, without
// holding any of the budget, and one larger than the budget comes alone.
TEST(HttpFetcher, AnswersShareOneBudgetOfBytesHeld) {
  constexpr std::size_t kKiB = 1024;
  HttpServer server;
  server.route("GET", "/declared", Reply::text(std::string(60 * kKiB, 'd')));
  server.route("GET", "/streamed", undeclared(60 * kKiB, 's'));
  server.route("GET", "/larger", undeclared(150 * kKiB, 'l'));
  server.route("GET", "/empty", Reply::text(""));
  FetcherOptions options;
  // Two bodies of 60 KiB need 120 KiB, so with 100 KiB the second has to wait for the first to go.
  options.held_bytes = 100 * kKiB;
  options.in_memory_bytes = 16 * kKiB;  // each of these goes through a file
  HttpFetcher fetcher(options);

  // Kept in an optional so that reset() can drop the answer, and its share with it, at a chosen
  // point.
  auto first = std::make_optional(fetcher.get(server.url("/declared"), no_cancel()));
  ASSERT_TRUE(*first) << (*first).error();
  EXPECT_EQ((**first).body, std::string(60 * kKiB, 'd'));
  EXPECT_EQ(fetcher.held(), 60 * kKiB);
  auto copy = (**first).hold;  // a copy of the answer's share keeps it

  // This get blocks until budget is free, so it needs a thread of its own while the test goes on
  // to free it.
  auto second = std::async(std::launch::async, [&] { return fetcher.get(server.url("/streamed"), no_cancel()); });
  ASSERT_TRUE(testing_support::wait_until([&] { return fetcher.waiting() == 1; }));
  // A zero wait only asks for the state: timeout means the fetch has not returned.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(fetcher.waiting(), 1U) << "a copy of the share still holds it";
  // The last share goes here, which lets the waiting fetch finish.
  copy.reset();
  {
    // The inner scope ends this answer's life before held() is checked for zero. Until then its 60
    // KiB make the next fetch wait.
    auto streamed = second.get();
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->body, std::string(60 * kKiB, 's'));
    EXPECT_EQ(fetcher.held(), 60 * kKiB);

    // Waiting for the budget ends with the token.
    platform::async::CancellationToken stop;
    auto stopped = std::async(std::launch::async, [&] { return fetcher.get(server.url("/declared"), stop); });
    ASSERT_TRUE(testing_support::wait_until([&] { return fetcher.waiting() == 1; }));
    stop.cancel();
    auto ended = stopped.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "stopped");
  }
  // The cancelled fetch has left nothing counted either.
  EXPECT_EQ(fetcher.held(), 0U);

  // 150 KiB could never fit into 100, so the body is charged the whole budget instead of waiting
  // forever.
  auto larger = fetcher.get(server.url("/larger"), no_cancel());
  ASSERT_TRUE(larger) << larger.error();
  EXPECT_EQ(larger->body, std::string(150 * kKiB, 'l'));
  EXPECT_EQ(fetcher.held(), 100 * kKiB) << "all of the budget";
  // The larger answer is still alive and fills the budget, so this call would block if an empty
  // body had to wait.
  auto empty = fetcher.get(server.url("/empty"), no_cancel());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->hold, nullptr) << "an empty body holds nothing, so it need not wait";
}

TEST(HttpFetcher, ALargeBodyThatCannotBeKeptGivesTheReason) {
  testing_support::TempDir temp{"ov-fetcher-"};
  HttpServer server;
  server.route("GET", "/large", undeclared(64 * 1024, 'x'));
  server.route("GET", "/small", Reply::text("small"));
  FetcherOptions options;
  options.in_memory_bytes = 16 * 1024;
  // Nothing creates this subfolder, so opening the file fails once the body outgrows the 16 KiB
  // kept in memory.
  options.spill_folder = temp.path() / "gone";
  HttpFetcher fetcher(options);
  auto large = fetcher.get(server.url("/large"), no_cancel());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "could not keep the answer while it arrived (No such file or directory)");
  EXPECT_EQ(fetcher.held(), 0U);
  // Five bytes stay in memory and need no folder, so the same fetcher still serves small answers.
  auto small = fetcher.get(server.url("/small"), no_cancel());
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->body, "small");
}

}  // namespace
}  // namespace sb_ingest::http_client

namespace sb_ingest::http_client {
namespace {

// The files open in this process that lie in `folder` (an unnamed one shows
// as "<folder>/#<inode> (deleted)").
std::size_t open_files_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between the listing and this read, for instance on the fetching
    // thread; the error code lets such an entry be skipped without throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The added slash keeps a sibling whose name merely starts the same, such as "/tmp/ab" beside
    // "/tmp/a", from being counted.
    if (!ec && target.string().starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

// A body larger than the in-memory size and than the whole budget arrives
// through a file that never has a name, so neither a stop halfway nor a
// crash can leave it behind.
TEST(HttpFetcher, ALargeBodyGoesThroughAFileWithoutAName) {
  testing_support::TempDir temp{"ov-fetcher-"};
  testing_support::Event rest;
  testing_support::StreamedReply halted = undeclared(48 * 1024, 'h');
  // The 48 KiB before this chunk already exceed the 16 KiB kept in memory, so the file is open by
  // the time the stream halts on the event.
  halted.chunks.push_back({.data = std::string(8192, 'h'), .hold = rest});
  HttpServer server;
  server.route("GET", "/whole", undeclared(300 * 1024, 'w'));
  server.route("GET", "/halted", std::move(halted));
  FetcherOptions options;
  options.in_memory_bytes = 16 * 1024;
  options.held_bytes = 100 * 1024;
  options.spill_folder = temp.path();
  HttpFetcher fetcher(options);

  auto whole = fetcher.get(server.url("/whole"), no_cancel());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, std::string(300 * 1024, 'w'));
  EXPECT_EQ(open_files_in(temp.path()), 0U) << "the file is closed once the body is read back";
  // Overwriting the answer with an error drops its share; otherwise the final check would still
  // find the whole budget held.
  whole = tl::unexpected(std::string());

  platform::async::CancellationToken stop;
  auto halfway = std::async(std::launch::async, [&] { return fetcher.get(server.url("/halted"), stop); });
  // One open file shows that the fetch is in the middle of the body, so the stop below lands there
  // and not before the spill.
  ASSERT_TRUE(testing_support::wait_until([&] { return open_files_in(temp.path()) == 1; }));
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the file being written has no name";
  stop.cancel();
  // Waits for the fetching thread to end before the files are counted. The event is set only
  // afterwards, so it is the token, not the rest of the body, that ended the fetch.
  EXPECT_FALSE(halfway.get());
  rest.set();
  EXPECT_EQ(open_files_in(temp.path()), 0U);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_EQ(fetcher.held(), 0U);
}

}  // namespace
}  // namespace sb_ingest::http_client
