#pragma once
// Helpers of the provider tests: messages, drained streams, log checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenvik_message/conversation.hpp"
#include "brenvik_provider/language_model.hpp"
#include "platform/log/log.hpp"
#include "stream_render.hpp"

namespace brenvik_provider::testing_support_provider {

inline std::vector<brenvik_message::conversation::Message> hello() {
  return {brenvik_message::conversation::Message::user("hello")};
}

// The next item of a stream; a read without a deadline never times out.
inline std::optional<stream::ChunkStream::Item> read_next(
    stream::ChunkStream& stream,
    const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) {
  auto next = stream.next(token);
  EXPECT_TRUE(next.has_value()) << "a read without a deadline timed out";
  if (!next) return std::nullopt;
  return std::move(*next);
}

// Every item of a stream, rendered; an error item ends it.
inline std::vector<std::string> drain(
    stream::ChunkStream& stream,
    const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) {
  std::vector<std::string> out;
  while (auto item = read_next(stream, token)) {
    if (!*item) {
      out.push_back(testing_render::render_error(item->error().message()));
      EXPECT_FALSE(read_next(stream)) << "nothing follows an error";
      break;
    }
    out.push_back(testing_render::render(**item));
  }
  return out;
}

inline std::string next_rendered(stream::ChunkStream& stream) {
  auto item = read_next(stream);
  if (!item) return "(end)";
  return *item ? testing_render::render(**item) : testing_render::render_error(item->error().message());
}

// The first captured record with this message, or nullptr.
inline const platform::log::Record* find_record(const std::vector<platform::log::Record>& records,
                                                std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

inline void expect_never_logged(const platform::log::Capture& capture, std::string_view secret) {
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.formatted().find(secret), std::string::npos) << record.formatted();
  }
}

}  // namespace brenvik_provider::testing_support_provider
