#pragma once
// What travels from the client thread to the reader of one transfer: first
// the response head (or the failure), then body chunks, then possibly one
// error; the channel closing is the end. Carried by the runtime's bounded
// channel; the client thread only ever tries to send, never waits.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ostrel_http/client.hpp"

namespace ostrel_http::detail {

struct Head {
  std::uint16_t status = 0;
  HttpVersion version = HttpVersion::kOther;
  Headers headers;
  std::string url;
};

using Item = std::variant<Head, std::string, HttpError>;

enum class SendResult { kSent, kFull, kClosed };

struct RecvResult {
  enum class Kind { kItem, kClosed, kDeadline, kCancelled };
  Kind kind = Kind::kClosed;
  std::optional<Item> item;
};

}  // namespace ostrel_http::detail

#include "body_channel_impl.hpp"
