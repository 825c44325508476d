/*
 * Checks how read_body and read_body_text turn a served reply into bytes or text under a size
 * limit. Each test builds a Reply with body(), has answer() queue it and fetch the response, then
 * reads that response with either a keep_prefix limit, which shortens, or a fail_above limit,
 * which makes an oversized body an error. Replies come through a real exchange with a ModelServer,
 * so chunk borders, a declared length and a broken connection reach the reader by way of the
 * client.
 */
#include "ostrel_http/body_reader.hpp"

#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace ostrel_http {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::Chunk;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

class BodyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    auto client = Client::create();
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // The response to a request the server answers with `reply`.
  Response answer(Reply reply) {
    // The reply must be queued before the request goes out, since execute waits for the server's
    // answer.
    server_->enqueue_chat(std::move(reply));
    auto response = client_->execute(Request::post(server_->base_url() + "/chat/completions").json("{}"), token_);
    EXPECT_TRUE(response) << response.error().message();
    return std::move(*response);
  }

  static Reply body(std::vector<std::string> pieces, std::string content_type, bool with_length = false) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.with_length = with_length;
    // Each piece becomes its own chunk, sent once, so a caller can split a character between two
    // of them.
    for (auto& piece : pieces) reply.chunks.push_back(Chunk{std::move(piece), {}, 1});
    return reply;
  }

  std::unique_ptr<ModelServer> server_;
  std::optional<Client> client_;
  CancellationToken token_;
};

TEST_F(BodyReaderTest, TextIsDecodedBoundedAndCutAtACharacter) {
  // In the fifth case six bytes are cut to five, which leaves a lone C3 that is dropped rather
  // than replaced, so four bytes remain. In the last, three bytes pass the raw limit of 4 but
  // decode to nine, of which one whole euro sign fits.
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    std::string content_type;
    std::size_t limit;
    std::string text;
  } cases[] = {
      {"UTF-8 across chunks", {"caf\xC3", "\xA9 ok"}, "text/plain; charset=utf-8", 100, "caf\xC3\xA9 ok"},
      {"no charset reads as UTF-8", {"bad \xFF byte"}, "application/json", 100, "bad \xEF\xBF\xBD byte"},
      {"charset from the content type", {"caf\xE9"}, "text/plain; charset=\"ISO-8859-1\"", 100, "caf\xC3\xA9"},
      {"exactly the limit is whole", {"abc", "de"}, "text/plain", 5, "abcde"},
      {"a cut inside a character drops it", {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}, "text/plain", 5, "\xC3\xA9\xC3\xA9"},
      // One windows-1252 byte decodes to three: the text is cut to the limit again.
      {"decoded text keeps within the limit", {"\x80\x80\x80"}, "text/plain; charset=windows-1252", 4,
       "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = answer(body(c.pieces, c.content_type));
    auto text = read_body_text(response, token_, BodyLimit::keep_prefix(c.limit));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
    EXPECT_TRUE(response.body().finished());
  }
}

TEST_F(BodyReaderTest, KeepingAPrefixStopsReadingAtTheLimit) {
  Reply big = body({}, "text/plain");
  big.chunks.push_back(Chunk{std::string(64 * 1024, 'x'), {}, 256});  // 16 MiB
  Response response = answer(std::move(big));
  auto read = read_body(response, token_, BodyLimit::keep_prefix(100));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, std::string(100, 'x'));
  EXPECT_TRUE(read->truncated);
  // The rest is not read: the transfer is dropped.
  EXPECT_TRUE(response.body().finished());
}

TEST_F(BodyReaderTest, ABodyOverTheLimitFails) {
  const struct {
    std::string_view name;
    bool with_length;
  } cases[] = {{"declared length", true}, {"streamed length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is 13 bytes against a limit of 12. A declared length gives the excess away in the
    // headers; without one it shows while reading. Both must give the same error.
    Response response = answer(body({"0123456789", "abc"}, "text/plain", c.with_length));
    auto read = read_body(response, token_, BodyLimit::fail_above(12));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is_body());
    EXPECT_TRUE(read.error().is_over_limit());
  }
}

TEST_F(BodyReaderTest, AFailedReadIsAFailureNotAShorterBody) {
  // A chunked body whose connection ends before the last chunk.
  Reply cut = body({"partial"}, "text/plain");
  cut.end = Reply::End::kCut;
  Response response = answer(std::move(cut));
  auto text = read_body_text(response, token_, BodyLimit::keep_prefix(1000));
  // A prefix limit does not excuse a broken transfer: the 7 bytes received are not returned as
  // text.
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is_body());
  EXPECT_FALSE(text.error().is_over_limit());

  Response pending = answer(body({"data"}, "text/plain"));
  CancellationToken cancelled;
  // Cancelled before the read starts, so the read must report the cancel although the body would
  // fit its limit.
  cancelled.cancel();
  auto stopped = read_body(pending, cancelled, BodyLimit::fail_above(1000));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
}

}  // namespace
}  // namespace ostrel_http
