// Errors a server sends inside a stream, beside the fixture table: what they
// read as, and what is not one.
#include <gtest/gtest.h>

#include "brenvik_provider/chat_completion_wire.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using error::ProviderError;

TEST(StreamServerErrors, ReadAsTheApiErrorTheServerMeant) {
  // 199 ASCII characters then "é" twice: the cut keeps 200 characters, not 200 bytes.
  const std::string long_message = std::string(199, 'm') + "\xC3\xA9\xC3\xA9";
  const struct {
    std::string_view name;
    // Fed in order to one decoder. An "event: error" line changes how the data line after it is
    // read: plain text that is not JSON then becomes the error's message.
    std::vector<std::string> lines;
    // Comes from a numeric code, or from status_code when the code is text; 0 when the server gave
    // no number.
    std::uint16_t status;
    // A text code is added in brackets, as in "bad (invalid)", and an error object without a
    // message is quoted as its own JSON. The cut message is 199 + 2 = 201 bytes, because its 200th
    // character takes two bytes.
    std::string message;
  } cases[] = {
      {"error member with a numeric code", {R"(data: {"error":{"message":"busy","code":503}})"}, 503, "busy"},
      {"error member with a text code and a status",
       {R"(data: {"error":{"message":"bad","code":"invalid","status_code":422}})"}, 422, "bad (invalid)"},
      {"error member as text", {R"(data: {"error":"quota used up"})"}, 0, "quota used up"},
      {"error member without a message", {R"(data: {"error":{"code":500}})"}, 500, R"({"code":500})"},
      {"long message cut at a character", {R"(data: {"error":{"message":")" + long_message + R"("}})"}, 0,
       long_message.substr(0, 201)},
      {"error event with an object", {"event: error", R"(data: {"message":"overloaded","code":529})"}, 529,
       "overloaded"},
      {"error event with plain text", {"event:error", "data: upstream went away"}, 0, "upstream went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder decoder(false);
    // An error line gives no item; the decoder keeps the error and hands it out from end().
    for (const auto& line : c.lines) EXPECT_TRUE(decoder.line(line).empty());
    // Nothing after the error is read.
    EXPECT_TRUE(decoder.line(R"(data: {"choices":[{"delta":{"content":"more"}}]})").empty());
    auto end = decoder.end();
    ASSERT_FALSE(end.has_value());
    // Null when the error is of another kind, so it is checked before its fields are read.
    const auto* api = end.error().get<ProviderError::ApiError>();
    ASSERT_NE(api, nullptr) << end.error().debug();
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->message, c.message);
    // The error stays readable on the decoder after end() has returned it.
    ASSERT_TRUE(decoder.stream_error().has_value());
  }
}

TEST(StreamServerErrors, WhatIsNotAnError) {
  const struct {
    std::string_view name;
    // In the second case the empty line closes the error event, so the data after it is read as an
    // ordinary chunk.
    std::vector<std::string> lines;
  } cases[] = {
      {"null error member", {R"(data: {"error":null,"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}},
      {"the event name ends with its event",
       {"event: error", "", R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}},
      {"another event name",
       {"event: message", R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict mode makes the test sharper: a chunk refused as unreadable would fail the stream
    // instead of being skipped.
    StreamDecoder decoder(true);
    std::string text;
    for (const auto& line : c.lines) {
      for (const auto& item : decoder.line(line)) {
        // Joins the text deltas and passes over other items, so "ok" shows that the content was
        // read exactly once.
        if (const auto* d = std::get_if<brenvik_message::stream::StreamChunk::TextDelta>(&item.kind)) text += d->text;
      }
    }
    EXPECT_EQ(text, "ok");
    EXPECT_FALSE(decoder.stream_error().has_value());
    EXPECT_TRUE(decoder.end().has_value());
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
