#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "stream_render.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(OV_FIXTURES_DIR) / "stream" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> fixture_items(const std::string& name) {
  std::vector<std::string> lines;
  std::string text = fixture(name);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> drain(stream::ChunkStream& stream) {
  std::vector<std::string> out;
  while (auto item = stream.next()) {
    out.push_back(*item ? testing_render::render(**item) : testing_render::render_error(item->error().message()));
    if (!*item) {
      EXPECT_FALSE(stream.next()) << "nothing follows an error";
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
    for (std::size_t i = 0; i < body.size(); i += size) parts.push_back(body.substr(i, size));
    Reply reply = Reply::event_stream(std::move(parts));
    reply.end = end;
    return reply;
  }

  std::unique_ptr<ModelServer> server_;
  std::optional<ostrel_http::Client> client_;
};

TEST_F(AnswerStreams, RecordedStreamsOverLoopbackGiveTheirItems) {
  for (const std::string name : {"openai_parallel_tool_calls", "gateway_served_by", "llamacpp_reasoning_content",
                                 "invalid_utf8_line", "three_unreadable_lines", "error_event",
                                 "error_member_in_stream"}) {
    SCOPED_TRACE(name);
    for (bool watch : {false, true}) {
      auto stream = openai_answer_stream(response_lines(respond(pieces(fixture(name + ".sse"), 7)), watch),
                                         std::nullopt, false);
      EXPECT_EQ(drain(*stream), fixture_items(name + ".items"));
    }
  }
  auto hosted = hosted_answer_stream(respond(pieces(fixture("tool_call_fragments.sse"), 5)), std::nullopt, true);
  EXPECT_EQ(drain(*hosted), fixture_items("tool_call_fragments.strict.items"));
}

TEST_F(AnswerStreams, ReadErrorsEndEachStreamInItsOwnWay) {
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"cho";
  auto openai = openai_answer_stream(response_lines(respond(pieces(body, 1000, Reply::End::kCut)), false),
                                     std::nullopt, false);
  auto items = drain(*openai);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "TextStart");
  EXPECT_EQ(items[1], "TextDelta \"a\"");
  EXPECT_EQ(items[2].rfind("Error \"IO error: ", 0), 0u) << items[2];

  auto hosted = hosted_answer_stream(respond(pieces(body, 1000, Reply::End::kCut)), std::nullopt, false);
  EXPECT_EQ(drain(*hosted), (std::vector<std::string>{"TextStart", "TextDelta \"a\"", "Error \"Stream interrupted\""}));
}

TEST_F(AnswerStreams, AStalledNativeBodyIsAnIoErrorThatCarriesTheInterruption) {
  ostrel_http::native_watch::WatchOptions options;
  options.body_stall_limit = std::chrono::milliseconds(50);  // stands in for 600 s of awake time
  auto response = respond(pieces("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 1000,
                                 Reply::End::kStall));
  auto stream = openai_answer_stream(response_lines(std::move(response), true, options), std::nullopt, false);
  std::optional<stream::ChunkStream::Item> item;
  for (int i = 0; i < 3; ++i) item = stream->next();  // TextStart, TextDelta, then the stall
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
  cancel.cancel();
  auto stream = openai_answer_stream(response_lines(respond(pieces(fixture("bare_json_line.sse"), 100)), false),
                                     cancel, false);
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"Error \"Operation cancelled\""}));
}

TEST_F(AnswerStreams, CancellingASilentStream) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "openai");
    CancellationToken cancel;
    auto response = respond(pieces(first, 1000, Reply::End::kStall));
    auto stream = hosted ? hosted_answer_stream(std::move(response), cancel, true)
                         : openai_answer_stream(response_lines(std::move(response), true), cancel, false);
    auto text_start = stream->next();
    ASSERT_TRUE(text_start && *text_start);
    auto delta = stream->next();
    ASSERT_TRUE(delta && *delta);
    // The endpoint is silent now; the cancellation ends the wait.
    std::thread canceller([&] { cancel.cancel(); });
    auto rest = drain(*stream);
    canceller.join();
    if (hosted) {
      // Cancellation counts as the end of the body; strict mode finds no finish reason.
      EXPECT_EQ(rest, (std::vector<std::string>{"Error \"Invalid response: stream ended without a completion reason\""}));
    } else {
      EXPECT_EQ(rest, (std::vector<std::string>{"Error \"Operation cancelled\""}));
    }
  }
  server_->release_stalls();
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
