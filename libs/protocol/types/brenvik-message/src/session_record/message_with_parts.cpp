/*
 * Describes MessageWithParts to the JSON codec as an object with two keys, the message and its
 * parts. The table does not sort the parts; sort_parts is a separate step for the caller.
 */
#include "brenvik_message/session_record/message_with_parts.hpp"

namespace brenvik_message::session_record {

namespace json = platform::json;

const json::Record<MessageWithParts>& describe(json::Tag<MessageWithParts>) {
  static const json::Record<MessageWithParts> r{"MessageWithParts",
                                                {
                                                    json::field("message", &MessageWithParts::message),
                                                    json::field("parts", &MessageWithParts::parts),
                                                }};
  return r;
}

}  // namespace brenvik_message::session_record
