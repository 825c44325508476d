/*
 * Gives the JSON codec its field table for FilePart, pairing each key with the member it is read
 * into and written from. The table is a function-local static, built on the first call and then
 * shared by reference.
 */
#include "brenvik_message/session_record/file_part.hpp"

#include <platform/json/codec.hpp>

namespace brenvik_message::session_record {

namespace json = platform::json;

// Here order stands first and has no json::may_end_array mark, unlike in the text, reasoning and
// tool part tables, where it stands last.
const json::Record<FilePart>& describe(json::Tag<FilePart>) {
  static const json::Record<FilePart> r{"FilePart",
                                        {
                                            json::field("order", &FilePart::order),
                                            json::field("id", &FilePart::id),
                                            json::field("session_id", &FilePart::session_id),
                                            json::field("message_id", &FilePart::message_id),
                                            json::field("path", &FilePart::path),
                                            json::field("mime", &FilePart::mime),
                                            json::field("url", &FilePart::url),
                                        }};
  return r;
}

}  // namespace brenvik_message::session_record
