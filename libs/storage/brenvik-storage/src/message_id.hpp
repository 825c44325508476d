#pragma once
// The source of temporary-file names: a new message identifier, "msg_" and 26
// lower-case ULID characters, distinct on every call.

#include <string>

namespace brenvik_storage::message_id {

std::string next();

}  // namespace brenvik_storage::message_id
