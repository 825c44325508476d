/*
 * Finds attempts and their input messages in the memory state and checks that they still are what
 * was captured. current resolves an attempt id at an expected revision, and original then fetches
 * the user message the attempt answers, passing it through check_user. That check compares the
 * message's ids and its fingerprint with the captured scope, reusing fingerprints through the
 * index when one is given. The functions leave the memory state unchanged.
 */
#include <limits>

#include <brenvik_protocol/json_value.hpp>
#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "lookup.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::attempt {

namespace {

using brenvik_message::attempt_record::Phase;

bool active(Phase phase) { return phase == Phase::Queued || phase == Phase::Running || phase == Phase::AwaitingApproval; }

}  // namespace

// Tells whether an id belongs to stage work or to an attempt, ended ones included. The attempt's
// user message id is not compared, so sharing that id alone does not make it reserved.
bool reserved(const state::MemoryState& state, std::string_view identity) {
  if (state.stage_work.contains(identity)) return true;
  for (const auto& [id, attempt] : state.attempts) {
    const auto& scope = attempt.captured.scope;
    if (id == identity || attempt.captured.attempt.id == identity || scope.request_id == identity ||
        scope.assistant_message_id == identity)
      return true;
  }
  return false;
}

// The pointer refers into `state` and must not be kept across a change to its attempts.
tl::expected<const AttemptState*, std::string> current(const state::MemoryState& state, std::string_view attempt_id,
                                                        std::uint64_t expected_revision) {
  const AttemptState* attempt = state.attempts.find(attempt_id);
  if (!attempt) return tl::unexpected(std::string("Unknown attempt"));
  if (expected_revision == attempt->revision && active(attempt->captured.attempt.phase)) {
    // At the largest revision there is no next number, so a further step could not be told apart
    // from this one.
    if (attempt->revision == std::numeric_limits<std::uint64_t>::max())
      return tl::unexpected(std::string("Attempt revision exhausted"));
    return attempt;
  }
  return tl::unexpected(std::string("Stale or terminal attempt"));
}

// A missing message and one without a canonical record are refused alike. The result points into
// `state`.
tl::expected<const brenvik_message::session_record::MessageWithParts*, std::string> original(
    const state::MemoryState& state, const AttemptState& attempt, const fold::Index* index) {
  const models::Message* message = detail::Lookup(state, index).message(attempt.captured.scope.user_message_id);
  if (!message || !message->canonical) return tl::unexpected(std::string("Attempt input is no longer available"));
  if (auto checked = check_user(attempt.captured.scope, *message->canonical, index); !checked)
    return tl::unexpected(std::move(checked.error()));
  return &*message->canonical;
}

tl::expected<void, std::string> check_user(const brenvik_message::attempt_record::AttemptScope& scope,
                                           const brenvik_message::session_record::MessageWithParts& record,
                                           const fold::Index* index) {
  const auto* user = record.message.user();
  if (!user) return tl::unexpected(std::string("Attempt input must be a canonical user message"));
  static const std::string kChanged = "Attempt input identity or fingerprint changed";
  if (record.message.id() != scope.user_message_id || record.message.session_id() != scope.conversation_id ||
      !user->turn_id || *user->turn_id != scope.input.input_id)
    return tl::unexpected(kChanged);
  // A remembered fingerprint spares writing the record as JSON and hashing it again.
  if (const std::string* remembered = index ? index->remembered_fingerprint(record) : nullptr)
    return *remembered == scope.input_fingerprint ? tl::expected<void, std::string>() : tl::unexpected(kChanged);
  auto fingerprint = input_fingerprint(record);
  if (!fingerprint) return tl::unexpected(std::move(fingerprint.error()));
  const bool same = *fingerprint == scope.input_fingerprint;
  // Remembered even on a mismatch, since it describes the record and not the verdict. The
  // comparison comes first because the string is moved away here.
  if (index) index->remember_fingerprint(record, std::move(*fingerprint));
  if (!same) return tl::unexpected(kChanged);
  return {};
}

// Hashes the canonical JSON form, so a change to how records are written changes the fingerprint
// and captured scopes stop matching.
tl::expected<std::string, std::string> input_fingerprint(
    const brenvik_message::session_record::MessageWithParts& record) {
  auto value = platform::json::try_write_value(record);
  if (!value) return tl::unexpected(value.error().message());
  const auto digest = platform::crypto::blake3(brenvik_protocol::json_value::canonical_json(*value));
  return "blake3:" + platform::crypto::to_hex(digest);
}

}  // namespace memory_domain::dag::attempt
