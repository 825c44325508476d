/*
 * Checks how a response body becomes lines, using a real HTTP client against a scripted model
 * server. A test describes a reply as pieces and a way of ending, play() queues it, requests it
 * and reads the line stream to its end, and the collected lines and error are compared with what
 * is expected. Lines completed before a failure must still be delivered, and nothing may follow
 * the error.
 */
#include <gtest/gtest.h>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

// What a line stream gave: its lines, then the text of its error if any.
struct Read {
  std::vector<std::string> lines;
  std::optional<std::string> error;
  friend bool operator==(const Read&, const Read&) = default;
};

class ResponseLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    auto client = ostrel_http::Client::create();
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // The reply is queued before the request so that the server has it when the request arrives. If
  // the request fails, the failure is recorded and an empty Read comes back.
  Read play(Reply reply, bool watch, const ostrel_http::native_watch::WatchOptions& options = {}) {
    server_->enqueue_chat(std::move(reply));
    auto response = client_->execute(ostrel_http::Request::post(server_->base_url() + "/chat/completions").json("{}"),
                                     CancellationToken::none());
    EXPECT_TRUE(response);
    if (!response) return {};
    ResponseLines lines = response_lines(std::move(*response), watch, options);
    Read read;
    // Two layers are unwrapped: an empty outer value is the end of the stream, while an inner one
    // without a value carries the error.
    while (auto item = lines.next(CancellationToken::none())) {
      if (!*item) {
        read.error = item->error().message();
        EXPECT_FALSE(lines.next(CancellationToken::none())) << "nothing follows an error";
        break;
      }
      read.lines.push_back(std::move(**item));
    }
    return read;
  }

  static Reply body(std::vector<std::string> pieces, Reply::End end = Reply::End::kComplete) {
    Reply reply = Reply::event_stream(std::move(pieces));
    reply.end = end;
    return reply;
  }

  // Declared before the client, so it is destroyed after it and outlives any connection the client
  // holds.
  std::unique_ptr<ModelServer> server_;
  std::optional<ostrel_http::Client> client_;
};

// Only one carriage return before a newline is dropped, even when the two bytes come in separate
// pieces. An unfinished line is delivered if the body completes but lost if the connection is cut:
// "one\n" and "tw" give just "one". An empty expected error means that some error must come,
// whatever its text.
TEST_F(ResponseLinesTest, SplitsTheBodyIntoLines) {
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    Reply::End end;
    Read expected;
  } cases[] = {
      {"last line without newline", {"a\nb"}, Reply::End::kComplete, {{"a", "b"}, std::nullopt}},
      {"crlf across pieces", {"a\r", "\nb\r\n"}, Reply::End::kComplete, {{"a", "b"}, std::nullopt}},
      {"two carriage returns keep one", {"a\r\r\n"}, Reply::End::kComplete, {{"a\r"}, std::nullopt}},
      {"character split across pieces", {"caf\xc3", "\xa9\n"}, Reply::End::kComplete, {{"caf\xc3\xa9"}, std::nullopt}},
      {"invalid utf-8", {"ok\n", "b\xff\nlater\n"}, Reply::End::kComplete,
       {{"ok"}, "stream did not contain valid UTF-8"}},
      {"cut connection", {"one\n", "tw"}, Reply::End::kCut, {{"one"}, std::string()}},
  };
  for (const auto& c : cases) {
    for (bool watch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (watch ? " watched" : ""));
      Read read = play(body(c.pieces, c.end), watch);
      EXPECT_EQ(read.lines, c.expected.lines);
      ASSERT_EQ(read.error.has_value(), c.expected.error.has_value());
      // A transport error's text is the client's; only its presence is fixed.
      if (c.expected.error && !c.expected.error->empty()) {
        EXPECT_EQ(read.error, c.expected.error);
      }
    }
  }
}

TEST_F(ResponseLinesTest, AWatchedBodyThatStallsEndsWithAnIoError) {
  ostrel_http::native_watch::WatchOptions options;
  options.body_stall_limit = 50ms;  // stands in for 600 s of awake time
  Read read = play(body({"data: first\n"}, Reply::End::kStall), true, options);
  // Released only after the read, since the stall has to last until the limit of 50 ms runs out.
  server_->release_stalls();
  EXPECT_EQ(read, (Read{{"data: first"}, "The connected stream stopped sending bytes"}));
}

TEST_F(ResponseLinesTest, AnOverlongLineIsRefused) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunks.push_back({"data: ok\n", {}});
  // 17 MiB without a newline.
  for (int i = 0; i < 17; ++i) reply.chunks.push_back({std::string(1 << 20, 'x'), {}});
  reply.chunks.push_back({"\n", {}});
  // The seventeen chunks make one line of 17 × 1,048,576 bytes, over the 16 MiB limit before its
  // newline arrives. The short line ahead of it is still delivered.
  Read read = play(std::move(reply), false);
  EXPECT_EQ(read, (Read{{"data: ok"}, "stream line longer than 16 MiB"}));
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
