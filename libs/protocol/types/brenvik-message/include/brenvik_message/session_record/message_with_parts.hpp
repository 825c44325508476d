#pragma once
// A session message with its ordered parts: the unit in which a message
// travels and persists. A plain value that owns its message and parts.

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
