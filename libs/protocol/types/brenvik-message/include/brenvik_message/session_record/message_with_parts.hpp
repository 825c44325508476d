#pragma once
// A session message with its ordered parts: the unit in which a message
// travels and persists. A plain value that owns its message and parts.
//
// Every session record reads and writes through the JSON layer's codec, as
// compact text or as a Value (the same members either way):
//
//   std::string text = platform::json::write_text(conversation);   // std::vector<MessageWithParts>
//   auto back = platform::json::read_text<std::vector<MessageWithParts>>(text);
//   platform::json::Value part = platform::json::write_value(message_part);
//   auto again = platform::json::read_value<MessagePart>(part);
//
// Errors are platform::json::Error in the codec's words ("missing field `id`",
// "unknown variant `x`, expected one of ..."), with " at line L column C" when
// read from text. The stored form is described in src/session_record/FORMAT.md.

#include <vector>

#include "brenvik_message/session_record/message.hpp"
#include "brenvik_message/session_record/part.hpp"

namespace brenvik_message::session_record {

struct MessageWithParts {
  Message message;
  std::vector<MessagePart> parts;  // in the order of the message's content

  friend bool operator==(const MessageWithParts&, const MessageWithParts&) = default;
};

const platform::json::Record<MessageWithParts>& describe(platform::json::Tag<MessageWithParts>);

}  // namespace brenvik_message::session_record
