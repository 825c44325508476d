/*
 * Takes a fresh name from the protocol library's message identifier generator.
 */
#include "message_id.hpp"

#include <brenvik_protocol/identity.hpp>

namespace brenvik_storage::message_id {

std::string next() { return brenvik_protocol::identity::Identifier::message(); }

}  // namespace brenvik_storage::message_id
