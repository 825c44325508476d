#pragma once
// JSON-RPC 2.0 messages as MCP carries them: requests, notifications,
// responses and error responses, read from and written to one JSON text each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

namespace platform::mcp_client {

// A request id: a number or a string.
struct RequestId {
  std::variant<std::int64_t, std::string> value;

  json::Value to_json() const;
  // "7" or "\"abc\"": a key for maps of pending requests.
  std::string key() const;
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// The JSON-RPC error object.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  json::Value to_json() const;
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
// 2026-07-28: the server does not speak the protocol version a request names.
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

struct Request {
  RequestId id;
  std::string method;
  std::optional<json::Value> params;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

struct Response {
  RequestId id;
  json::Value result;
};

struct ErrorResponse {
  std::optional<RequestId> id;  // none when the server could not read the id
  RpcError error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Reads one message; the text says what is wrong when it is not one.
tl::expected<Message, std::string> parse_message(std::string_view text);
// One compact JSON text, without a line end.
std::string write_message(const Message& message);

}  // namespace platform::mcp_client
