/*
 * Builds the JSON pieces of a streamed chat completion by joining fixed text with escaped values.
 * The single-piece builders wrap their JSON as one event, and stream puts such pieces in order,
 * adds the end marker and hands them to the server's Reply.
 */
#include "testing_support/model_server/answers.hpp"

#include <cstdio>

namespace testing_support::model_server::answers {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {
// The blank line ends the event; without it a client would join this piece to the next.
std::string piece(const std::string& json) { return "data: " + json + "\n\n"; }
}  // namespace

std::string text(std::string_view delta) {
  return piece(R"({"choices":[{"index":0,"delta":{"content":)" + quoted(delta) + "}}]}");
}

std::string reasoning(std::string_view delta) {
  return piece(R"({"choices":[{"index":0,"delta":{"reasoning_content":)" + quoted(delta) + "}}]}");
}

std::string tool_call(std::size_t index, std::string_view id, std::string_view name, std::string_view arguments) {
  return piece(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
               R"(,"id":)" + quoted(id) + R"(,"type":"function","function":{"name":)" + quoted(name) +
               R"(,"arguments":)" + quoted(arguments) + "}}]}}]}");
}

std::string finish(std::string_view reason) {
  return piece(R"({"choices":[{"index":0,"delta":{},"finish_reason":)" + quoted(reason) + "}]}");
}

std::string usage(std::uint32_t prompt, std::uint32_t completion, std::optional<std::uint32_t> reasoning_tokens) {
  std::string details;
  // Left out entirely when unset, so a test can tell "not reported" from a reported 0.
  if (reasoning_tokens) {
    details = R"(,"completion_tokens_details":{"reasoning_tokens":)" + std::to_string(*reasoning_tokens) + "}";
  }
  return piece(R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
               R"(,"completion_tokens":)" + std::to_string(completion) + details + "}}");
}

std::string done() { return "data: [DONE]\n\n"; }

Reply stream(std::vector<std::string> pieces) {
  // Pieces must not include done() themselves, or the marker is sent twice.
  pieces.push_back(done());
  return Reply::event_stream(std::move(pieces));
}

Reply text_reply(std::string_view body, std::uint32_t prompt, std::uint32_t completion) {
  return stream({text(body), finish("stop"), usage(prompt, completion)});
}

}  // namespace testing_support::model_server::answers
