#pragma once
// The chat-completions wire: the streaming request body, the check of the HTTP
// response, the response's lines and the decoder that turns them into stream
// items.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_message/inference.hpp"
#include "brenvik_message/stream.hpp"
#include "brenvik_provider/error.hpp"
#include "brenvik_provider/stream.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "platform/json/value.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider::chat_completion_wire {

// {"include_usage": true}
struct StreamOptions {
  bool include_usage = true;
};

// The body of a streaming chat-completions request. Written as one object with
// its members in this order, unset optional members left out, "tools" left out
// when empty, the 32-bit floats by their shortest digits (0.7 is 0.7), and the
// extra members flattened after "stream_options" in their insertion order.
struct ChatRequest {
  std::string model;
  std::vector<platform::json::Value> messages;  // wire messages
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::vector<platform::json::Value> tools;  // tool entries
  bool stream = true;
  std::optional<StreamOptions> stream_options;
  // Replacing the value of a key keeps its first position.
  platform::json::Object extra;

  // The request for `model`: the sampling settings of `options` (a non-finite
  // one is left out), "stream" true with usage included, and as extra members
  // the reasoning effort, then those of "provider", "metadata",
  // "service_tier", "reasoning_effort", "reasoning", "parallel_tool_calls" and
  // "response_format" that the options' request options (an object) hold; no
  // other request option is sent. Never fails. The second form moves those
  // values out of the options instead of copying them.
  static ChatRequest streaming(std::string_view model, std::vector<platform::json::Value> messages,
                               std::vector<platform::json::Value> tools,
                               const brenvik_message::inference::GenerateOptions& options);
  static ChatRequest streaming(std::string_view model, std::vector<platform::json::Value> messages,
                               std::vector<platform::json::Value> tools,
                               brenvik_message::inference::GenerateOptions&& options);

  // The compact JSON text of the body (what is sent). The second form moves
  // the messages and extra members into the text's value instead of copying
  // them.
  std::string to_json() const&;
  std::string to_json() &&;
  // The same members, as an insertion-ordered value (for editing before sending).
  platform::json::Value to_value() const;
};

// The data payload of one line of a chat-completions stream (server-sent
// events, or bare JSON lines), or none for a line that carries no data: blank
// lines, comments, bare and valued event fields, empty data and "[DONE]".
// The payload is trimmed of Unicode whitespace and points into `line`.
std::optional<std::string_view> line_payload(std::string_view line);

// The most of a refused response's body that is read, logged and put into the
// error (cut at a character boundary).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Passes a response whose status is 200-299 on unchanged. Any other status
// becomes the error of `ProviderError::from_status`: on the native route from
// the status and Retry-After alone (the body is never read), elsewhere also
// from the body, read as text in the charset its content type names and
// logged as `warning_message`, with `error_label` for statuses no rule covers.
// `cancel` ends the body read (the body then counts as empty).
tl::expected<ostrel_http::Response, error::ProviderError> check_response(
    ostrel_http::Response response, bool native, std::string_view error_label, std::string_view warning_message,
    const platform::async::CancellationToken& cancel);

namespace detail {
class LineSplitter;
}
namespace records {
struct ChatChunk;
}

// Turns the lines of one streamed response into stream items: text and
// reasoning sections, tool calls assembled from their fragments, the provider
// that served the request and the final step with its finish reason and usage.
// Strict (the provider option "require_completion" is true) refuses a stream
// with unreadable data, without a finish reason or with unusable tool-call
// identities. An error the server sends inside the stream (a chunk with an
// "error" member, or an "error" event) stops decoding: `stream_error` holds it from
// then on and `end` fails with it. A "refusal" delta is read as text.
// One decoder per response, fed its lines in order and ended once;
// not thread-safe.
class StreamDecoder {
 public:
  // Bounds on what one response may make the decoder hold. A chunk that would
  // pass either is refused whole and counted as unreadable; a call whose
  // arguments overflowed is dropped.
  static constexpr std::uint64_t kMaxToolCalls = 1024;                     // fragment indexes 0-1023
  static constexpr std::size_t kMaxToolArgumentBytes = std::size_t{16} << 20;  // per call

  explicit StreamDecoder(bool strict);

  // The items of one line; none for a line without data or one that cannot be
  // read (counted, and judged by `end`).
  std::vector<brenvik_message::stream::StreamChunk> line(std::string_view line);
  // The same, appended to `out`.
  void line(std::string_view line, std::vector<brenvik_message::stream::StreamChunk>& out);

  // After the last line: closes the open sections, hands out the assembled
  // tool calls and gives the final step, or fails with `InvalidResponse`.
  tl::expected<std::vector<brenvik_message::stream::StreamChunk>, error::ProviderError> end();

  // The error the server sent inside the stream, once one arrived; later
  // lines are ignored.
  const std::optional<error::ProviderError>& stream_error() const { return error_; }

  // The state `end` reads, for tests and diagnostics.
  std::uint64_t unreadable() const { return unreadable_; }

  struct ToolCallAccumulator {
    std::string id;
    std::string name;
    std::string arguments;
    bool oversized = false;
  };

 private:
  void count_unreadable(std::string_view payload, std::string_view reason);
  std::optional<std::string> place_fragments(records::ChatChunk& chunk);
  void decode(records::ChatChunk&& chunk, std::vector<brenvik_message::stream::StreamChunk>& out);

  const bool strict_;
  std::vector<ToolCallAccumulator> tool_calls_;  // position = fragment index
  std::uint64_t unreadable_ = 0;
  std::string first_unreadable_;  // first 200 characters of the first unreadable data
  std::optional<std::string> served_by_;
  std::optional<stream::OpenAiUsage> usage_;
  bool text_open_ = false;
  bool reasoning_open_ = false;
  bool saw_chunk_ = false;
  bool in_error_event_ = false;  // the current event is named "error"
  std::optional<brenvik_message::stream::FinishReason> finish_;
  std::optional<error::ProviderError> error_;
};

// The body of an accepted response as text lines (see `response_lines`).
// Move-only; one reader at a time. Dropping it closes the response body.
class ResponseLines {
 public:
  using Item = tl::expected<std::string, ostrel_http::IoError>;

  ResponseLines(ResponseLines&&) noexcept;
  ResponseLines& operator=(ResponseLines&&) noexcept;
  ~ResponseLines();

  // The next line; an I/O error, after which the stream ends; or none at the
  // end. A cancelled `token` ends the wait with the client's cancelled error,
  // as an I/O error.
  std::optional<Item> next(const platform::async::CancellationToken& token);
  // The same, also ending when `deadline` passes first (kTimedOut); the
  // lines go on and can be read again.
  tl::expected<std::optional<Item>, platform::async::WaitError> next_until(
      const platform::async::CancellationToken& token, const platform::async::Deadline& deadline);

 private:
  friend ResponseLines response_lines(ostrel_http::Response, bool, const ostrel_http::native_watch::WatchOptions&);
  ResponseLines(ostrel_http::Body body, bool watch, ostrel_http::native_watch::WatchOptions options);

  std::optional<ostrel_http::Body> body_;  // until the first read opens the stream
  bool watch_;
  ostrel_http::native_watch::WatchOptions options_;
  std::optional<ostrel_http::native_watch::WatchedBytes> bytes_;
  std::unique_ptr<detail::LineSplitter> splitter_;
  bool done_ = false;
};

// The response body split into lines ending in "\n" (which is removed, with one
// "\r" before it; a last line without "\n" is still a line). With `watch` (the
// native route) the body is read through the response-stream watch. A read
// error, a line that is not valid UTF-8 and a line longer than 16 MiB are each
// one I/O error item, after which the stream ends.
ResponseLines response_lines(ostrel_http::Response response, bool watch,
                             const ostrel_http::native_watch::WatchOptions& options = {});

// The wire form of each tool definition, in order:
// {"type":"function","function":{"name":...,"description":...,"parameters":...}}.
std::vector<platform::json::Value> tool_entries(std::span<const brenvik_message::inference::ToolDefinition> tools);

// The answer stream of the OpenAI-compatible provider: the decoder's items for
// each line of `lines`, then its final items or its error; an error sent inside
// the stream ends it after the items before it. A cancelled token (`cancel`,
// the one `generate` was given, or the one of a read) ends the stream with one
// `Cancelled` item, noticed when a line arrives or while the stream waits for
// one; a read error is one `Io` item.
std::unique_ptr<stream::ChunkStream> openai_answer_stream(ResponseLines lines, platform::async::CancellationToken cancel,
                                                          bool strict);

// The answer stream of the hosted-service provider: reads the body itself,
// without the watch, split into lines as `response_lines` does. A cancelled
// token (`cancel` or a read's) counts as the end of the body (the decoder's
// final items or error follow); a read error of any kind is one
// `StreamInterrupted` item; an error sent inside the stream ends it after the
// items before it.
std::unique_ptr<stream::ChunkStream> hosted_answer_stream(ostrel_http::Response response,
                                                          platform::async::CancellationToken cancel, bool strict);

}  // namespace brenvik_provider::chat_completion_wire
