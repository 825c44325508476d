#pragma once
// Keeping a conversation snapshot consistent when it is saved again: the loop's
// messages come back as records with fresh identifiers (message_convert.hpp),
// and these functions carry the stored (or shown) identities over to them.
//
// Refusals are `CoreError::Storage` holding `StorageError::InvalidKey` with the
// sentence of a `SnapshotRefusal` (error.hpp), so they read "storage error:
// Invalid key: <sentence>"; decide on `CoreError::snapshot_refusal()`.
//
// Plain synchronous functions; any thread.

#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

#include "brenvik_conversation/error.hpp"
#include "brenvik_conversation/message_convert.hpp"
#include "brenvik_conversation/session.hpp"

namespace brenvik_conversation::session::snapshot {

// Every message belongs to `session_id`, every part to it and to its message.
tl::expected<void, CoreError> validate_ownership(std::string_view session_id, const Messages& messages);

// A copy of `part` with its identifier, message and session replaced; the other
// fields, and the places of the keys in its JSON form, stay.
tl::expected<MessagePart, CoreError> part_identity(const MessagePart& part, std::string_view id,
                                                   std::string_view message_id, std::string_view session_id);

// The new list with the stored records and part identifiers carried over for
// its leading messages that equal the stored ones as provider messages (up to
// the first difference), and the turn and parent links that named their new
// identifiers moved to the stored ones.
tl::expected<Messages, CoreError> preserve_identities(Messages new_messages, const Messages& stored);

// Gives the last new message the identity of the live assistant `live_id`, the
// last shown message. In place: on a failure of `part_identity` the earlier
// parts are already rewritten.
tl::expected<void, CoreError> continue_live_assistant(Messages& new_messages, const Messages& shown,
                                                      std::string_view live_id);

// The new list (k or k + 1 messages for k shown) reconciled with the shown one
// while the live assistant is still being generated.
tl::expected<Messages, CoreError> continue_live_assistant_sequence(Messages new_messages, const Messages& shown,
                                                                   std::string_view live_id);

// What preserve_identities(canonical_records(messages, context), stored)
// gives, made without converting again the messages that the stored records
// stand for, when that is known to give the same list: the stored records are
// the records of the leading messages, each a plain text message (text parts
// only; for a user, no provenance) unchanged since, and answers are not logged
// as they are converted. Their parts get new start times, as a conversion
// gives them. None otherwise: the caller converts and preserves.
//
// The list is made in `room`, a list no one else sees: its records and their
// strings are overwritten where they fit, so that saving much the same
// conversation again allocates little. What it held does not matter.
//
// The identifiers and texts of the first `known_valid` stored records are
// not checked for UTF-8 again: the caller knows them valid, as the records
// an earlier call kept, found valid then and unchanged since.
std::optional<Messages> records_keeping_stored(std::span<const brenvik_message::conversation::Message> messages,
                                               const message_convert::ConversionContext& context,
                                               const Messages& stored, Messages room = {},
                                               std::size_t known_valid = 0);

// continue_live_assistant_sequence for a list that already carries the shown
// identities (records_keeping_stored against `shown`).
tl::expected<Messages, CoreError> continue_preserved_live_sequence(Messages preserved, const Messages& shown,
                                                                   std::string_view live_id);

namespace detail {
// The identity rewrite of a part's JSON object (`part_identity` after writing).
tl::expected<MessagePart, CoreError> rewrite_identity(platform::json::Value written, std::string_view id,
                                                      std::string_view message_id, std::string_view session_id);
}  // namespace detail

}  // namespace brenvik_conversation::session::snapshot
