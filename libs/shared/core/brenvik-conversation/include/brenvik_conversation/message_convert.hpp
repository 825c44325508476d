#pragma once
// Conversion between the provider-facing conversation (role + content parts)
// and the stored session records (messages with parts).
//
// - `canonical_records`: the agent loop's whole conversation as records, each
//   part numbered by "order"; system messages are left out, and tool results
//   complete the tool parts of the answers that called them.
// - `session_to_provider`: one stored message back as the provider messages it
//   stands for (an answer with finished tool calls gives the answer and a tool
//   message with the results).
// - `session_text`: the text those provider messages show, joined.
//
// Synchronous and pure apart from the current time and fresh identifiers; any
// thread. Nothing here fails: what a form cannot hold is dropped.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <platform/json/value.hpp>

namespace brenvik_conversation::message_convert {

namespace conversation = brenvik_message::conversation;
namespace session_record = brenvik_message::session_record;

// What every converted record receives.
struct ConversionContext {
  std::string session_id;
  std::string model_id;
  std::string provider_id;
  std::string cwd;
  std::string root;
  std::string agent = "build";

  static ConversionContext create(std::string_view session_id, std::string_view model_id,
                                  std::string_view provider_id, std::string cwd, std::string root);
};

std::vector<session_record::MessageWithParts> canonical_records(std::span<const conversation::Message> messages,
                                                                const ConversionContext& context);
inline std::vector<session_record::MessageWithParts> canonical_records(
    const std::vector<conversation::Message>& messages, const ConversionContext& context) {
  return canonical_records(std::span<const conversation::Message>(messages), context);
}

// `earlier` followed by the records of `messages`, as canonical_records makes
// them when these messages follow the ones `earlier` stands for: the first
// answer replies to the last earlier record, and a tool result may complete a
// tool part of any record.
std::vector<session_record::MessageWithParts> canonical_records_after(
    std::vector<session_record::MessageWithParts> earlier, std::span<const conversation::Message> messages,
    const ConversionContext& context);

// Whether converting an answer writes log lines (at info level and below).
bool logs_answers();

// A user message record: its identity from the provenance's input and turn
// identifiers (a fresh message identifier when the input identifier is empty
// or there is no provenance; no turn when that is empty); text and image parts
// numbered by their position among all content parts.
session_record::MessageWithParts convert_user_message(const conversation::Message& message,
                                                      const ConversionContext& context);

// An assistant message record answering `parent_id`: text, image, tool-use and
// thinking parts numbered as they are produced. Logs the part counts at info
// level; the text itself only at debug level.
session_record::MessageWithParts convert_assistant_message(const conversation::Message& message,
                                                           const ConversionContext& context, std::string parent_id);

// A "file" part for an image: a URL as mime "image/*", base64 data as a
// "data:" URL of its media type. No order (the caller sets it).
session_record::FilePart image_part(const conversation::ImageSource& source, std::string session_id,
                                    std::string message_id);

// The tool call's result: state completed (title the tool's name, metadata the
// given one or null) or error, keeping the input, started and ended now; the
// lifecycle completed or failed with the output.
void update_tool_state(session_record::ToolPart& part, std::string output, bool success,
                       std::optional<platform::json::Value> metadata);

std::vector<conversation::Message> session_to_provider(const session_record::Message& message,
                                                       const std::vector<session_record::MessagePart>& parts);

// The texts of `session_to_provider(message, parts)`'s messages, each joined
// to the text so far by a blank line when that is not empty, without building
// the messages: the text parts in order, then, for an answer with tool
// results and some text, the blank line before the (textless) tool message.
std::string session_text(const session_record::Message& message,
                         const std::vector<session_record::MessagePart>& parts);

}  // namespace brenvik_conversation::message_convert
