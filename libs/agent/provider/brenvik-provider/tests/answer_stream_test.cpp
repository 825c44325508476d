/*
 * Plays chat-completions bodies from a local server and checks the items that openai_answer_stream
 * and hosted_answer_stream make of them. A test queues a Reply, posts to the server, wraps the
 * response in a stream and reads it through read_next or drain, which renders items as text to
 * compare with recorded lists. Beyond whole recordings, the tests cover bodies that break off or
 * fall silent, cancellation through either of two tokens, and a read deadline that passes. Tests
 * that stall a reply release it once they have read what they need.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "stream_render.hpp"
#include "platform/async/clock.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/model_server/model_server.hpp"
#include "testing_support/wait.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

// Binary mode keeps line ends and invalid UTF-8 bytes exactly as recorded. A file that can't be
// opened gives an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(OV_FIXTURES_DIR) / "stream" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> fixture_items(const std::string& name) {
  std::vector<std::string> lines;
  std::string text = fixture(name);
  // Each round takes one line and steps over its newline: "a\nb\n" gives "a" (pos 0, end 1) and
  // "b" (pos 2, end 3), then pos 4 equals the size, so no empty third line appears.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Unwraps one of three layers: the outer result says whether the wait timed out, the optional
// whether the stream has ended, and the item holds a chunk or an error. A timeout fails the test
// and then reads as the end, so loops over this helper stop.
std::optional<stream::ChunkStream::Item> read_next(stream::ChunkStream& stream,
                                                   const CancellationToken& token = CancellationToken::none()) {
  auto next = stream.next(token);
  EXPECT_TRUE(next.has_value()) << "a read without a deadline timed out";
  if (!next) return std::nullopt;
  return std::move(*next);
}

// Reads to the end or to the first error, which is rendered as the last entry. The extra read
// after an error passes no token, so a cancelled read token can't be what ends it.
std::vector<std::string> drain(stream::ChunkStream& stream, const CancellationToken& token = CancellationToken::none()) {
  std::vector<std::string> out;
  while (auto item = read_next(stream, token)) {
    out.push_back(*item ? testing_render::render(**item) : testing_render::render_error(item->error().message()));
    if (!*item) {
      EXPECT_FALSE(read_next(stream)) << "nothing follows an error";
      break;
    }
  }
  return out;
}

class AnswerStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    auto client = ostrel_http::Client::create();
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // The reply is queued before the post, so it is there when the request arrives. The response
  // comes back while its body may still be open, which the stalling tests depend on.
  ostrel_http::Response respond(Reply reply) {
    server_->enqueue_chat(std::move(reply));
    auto response = client_->execute(ostrel_http::Request::post(server_->base_url() + "/chat/completions").json("{}"),
                                     CancellationToken::none());
    EXPECT_TRUE(response);
    return std::move(*response);
  }

  // A stream in small pieces, so lines cross the chunks the client reads.
  static Reply pieces(const std::string& body, std::size_t size, Reply::End end = Reply::End::kComplete) {
    std::vector<std::string> parts;
    // The last piece may be shorter: 16 bytes at size 7 give 7, 7 and 2. A size of 1000 sends the
    // short bodies below in one piece.
    for (std::size_t i = 0; i < body.size(); i += size) parts.push_back(body.substr(i, size));
    Reply reply = Reply::event_stream(std::move(parts));
    reply.end = end;
    return reply;
  }

  std::unique_ptr<ModelServer> server_;
  std::optional<ostrel_http::Client> client_;
};

TEST_F(AnswerStreams, RecordedStreamsOverLoopbackGiveTheirItems) {
  // Each name stands for a pair of files, the .sse body to send and the .items list to expect.
  for (const std::string name : {"openai_parallel_tool_calls", "gateway_served_by", "llamacpp_reasoning_content",
                                 "invalid_utf8_line", "three_unreadable_lines", "error_event",
                                 "error_member_in_stream"}) {
    SCOPED_TRACE(name);
    // The expected list is the same for both values: watching the body must not change what the
    // stream yields.
    for (bool watch : {false, true}) {
      auto stream = openai_answer_stream(response_lines(respond(pieces(fixture(name + ".sse"), 7)), watch),
                                         CancellationToken::none(), false);
      EXPECT_EQ(drain(*stream), fixture_items(name + ".items"));
    }
  }
  auto hosted = hosted_answer_stream(respond(pieces(fixture("tool_call_fragments.sse"), 5)), CancellationToken::none(), true);
  EXPECT_EQ(drain(*hosted), fixture_items("tool_call_fragments.strict.items"));
}

TEST_F(AnswerStreams, ReadErrorsEndEachStreamInItsOwnWay) {
  // One whole event, then half of a second one before the connection is cut. The half line must
  // not turn into an item.
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"cho";
  auto openai = openai_answer_stream(response_lines(respond(pieces(body, 1000, Reply::End::kCut)), false),
                                     CancellationToken::none(), false);
  auto items = drain(*openai);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "TextStart");
  EXPECT_EQ(items[1], "TextDelta \"a\"");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(items[2].rfind("Error \"IO error: ", 0), 0u) << items[2];

  auto hosted = hosted_answer_stream(respond(pieces(body, 1000, Reply::End::kCut)), CancellationToken::none(), false);
  EXPECT_EQ(drain(*hosted), (std::vector<std::string>{"TextStart", "TextDelta \"a\"", "Error \"Stream interrupted\""}));
}

TEST_F(AnswerStreams, AStalledNativeBodyIsAnIoErrorThatCarriesTheInterruption) {
  ostrel_http::native_watch::WatchOptions options;
  // This limit runs in real time, so the test waits about 50 ms for the stall.
  options.body_stall_limit = std::chrono::milliseconds(50);  // stands in for 600 s of awake time
  auto response = respond(pieces("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 1000,
                                 Reply::End::kStall));
  auto stream = openai_answer_stream(response_lines(std::move(response), true, options), CancellationToken::none(), false);
  std::optional<stream::ChunkStream::Item> item;
  for (int i = 0; i < 3; ++i) item = read_next(*stream);  // TextStart, TextDelta, then the stall
  // Released ahead of the assertions, so a failing one can't return with the reply still held.
  server_->release_stalls();
  ASSERT_TRUE(item && !*item);
  const error::ProviderError& failure = item->error();
  EXPECT_EQ(failure.message(), "IO error: The connected stream stopped sending bytes");
  ASSERT_NE(failure.cause(), nullptr);
  const auto* interruption = failure.cause()->find_cause<ostrel_http::native_watch::Interruption>();
  ASSERT_NE(interruption, nullptr) << "callers classify the failure by the interruption's type";
  EXPECT_EQ(interruption->kind, ostrel_http::native_watch::Interruption::Kind::kStreamStalled);
}

TEST_F(AnswerStreams, OpenAiStreamNoticesACancelledTokenWhenALineArrives) {
  CancellationToken cancel;
  // Cancelled before the first read, although the body has data ready: the error must come alone,
  // with no item before it.
  cancel.cancel();
  auto stream = openai_answer_stream(response_lines(respond(pieces(fixture("bare_json_line.sse"), 100)), false),
                                     cancel, false);
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"Error \"Operation cancelled\""}));
}

TEST_F(AnswerStreams, CancellingASilentStream) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const struct {
    std::string_view name;
    bool hosted;
    bool by_read;  // the read's token, not the stream's, is cancelled
  } cases[] = {
      {"openai, the stream's token", false, false},
      {"openai, the read's token", false, true},
      {"hosted, the stream's token", true, false},
      {"hosted, the read's token", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken cancel;
    CancellationToken live;
    // One of the two tokens is cancelled in each case and the other stays live, so the result
    // shows that this one token is enough.
    const CancellationToken& owned = c.by_read ? live : cancel;
    const CancellationToken& per_read = c.by_read ? cancel : live;
    auto response = respond(pieces(first, 1000, Reply::End::kStall));
    auto stream = c.hosted ? hosted_answer_stream(std::move(response), owned, true)
                           : openai_answer_stream(response_lines(std::move(response), true), owned, false);
    // Both items of the first event are read before the cancelling thread starts, so the
    // cancellation can only meet the silent part.
    auto text_start = read_next(*stream, per_read);
    ASSERT_TRUE(text_start && *text_start);
    auto delta = read_next(*stream, per_read);
    ASSERT_TRUE(delta && *delta);
    // The endpoint is silent now; the cancellation ends the wait.
    std::thread canceller([&] { cancel.cancel(); });
    // The cancellation may land before this read starts to wait or during the wait; either order
    // must give the same single error.
    auto rest = drain(*stream, per_read);
    canceller.join();
    if (c.hosted) {
      // Cancellation counts as the end of the body; strict mode finds no finish reason.
      EXPECT_EQ(rest, (std::vector<std::string>{"Error \"Invalid response: stream ended without a completion reason\""}));
    } else {
      EXPECT_EQ(rest, (std::vector<std::string>{"Error \"Operation cancelled\""}));
    }
    server_->release_stalls();
  }
}

TEST_F(AnswerStreams, ADeadlineEndsTheWaitButNotTheStream) {
  // The second event is held back until `release`; a read whose deadline
  // passes meanwhile says so, and the stream then goes on where it was, the
  // half-sent line included.
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"del";
  const std::string second = "ta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  const struct {
    std::string_view name;
    bool hosted;
    bool watched;
  } cases[] = {
      {"openai", false, false},
      {"openai, watched", false, true},
      {"hosted", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpServer held;
    testing_support::Event release;
    held.route("POST", "/chat/completions",
               testing_support::StreamedReply::event_stream({{.data = first}, {.data = second, .hold = release}}));
    auto response = client_->execute(ostrel_http::Request::post(held.url("/chat/completions")).json("{}"),
                                     CancellationToken::none());
    ASSERT_TRUE(response);

    platform::async::ManualClock clock;
    ostrel_http::native_watch::WatchOptions options;
    // The watch ticks on the manual clock too, so its time moves only when the test advances it.
    options.tick_clock = &clock;
    auto stream = c.hosted ? hosted_answer_stream(std::move(*response), CancellationToken::none(), true)
                           : openai_answer_stream(response_lines(std::move(*response), c.watched, options),
                                                  CancellationToken::none(), true);
    std::vector<std::string> items;
    for (int i = 0; i < 2; ++i) {
      auto item = read_next(*stream);
      ASSERT_TRUE(item && *item);
      items.push_back(testing_render::render(**item));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"TextStart", "TextDelta \"a\""}));

    std::thread advancer([&] {
      // Time moves only once something sleeps on the clock. Were it advanced before the deadline
      // is computed, the deadline would fall at 10 s instead of 5 s, and nothing would move the
      // clock that far.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(std::chrono::seconds(5));
    });
    auto waited = stream->next(CancellationToken::none(), platform::async::Deadline::after(clock, std::chrono::seconds(5)));
    advancer.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), platform::async::WaitError::kTimedOut);

    // Set only after the timeout is checked; otherwise the second part could arrive during the
    // timed read and give an item.
    release.set();
    auto rest = drain(*stream);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), "TextDelta \"b\"");
    // The finish_reason "stop" comes out as end_turn; what follows on that rendered line is not
    // compared.
    EXPECT_EQ(rest.back().rfind("FinishStep end_turn", 0), 0u) << rest.back();
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
