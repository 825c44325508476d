// Attempt views, the single write path of attempt changes, the admission
// check of a repeated request, the durable admission and the interruption of
// attempts an earlier process left open.
#include "memory_service/memory/attempts.hpp"

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/dag/ledger.hpp>

#include "memory/attempt_support.hpp"
#include "memory/inner.hpp"

namespace memory_service::memory {

namespace attempts {

error::Result<AttemptView> saved_view(const memory_domain::state::MemoryState& state, std::string_view attempt_id) {
  const auto* found = state.attempts.find(attempt_id);
  if (!found) return error::fail(ServiceError::not_found("Attempt not found"));
  const auto* node = state.node_of.find(attempt_id);
  if (!node) return error::fail(ServiceError::internal("Attempt has no durable cursor"));
  return AttemptView{*found, *node};
}

platform::json::Object changed_event(const AttemptView& view) {
  const auto& scope = view.state.captured.scope;
  platform::json::Object out;
  out.insert_or_assign("memory_id", scope.memory_id);
  out.insert_or_assign("conversation_id", scope.conversation_id);
  out.insert_or_assign("attempt_id", view.id());
  out.insert_or_assign("revision", view.state.revision);
  out.insert_or_assign("node", view.node.text());
  out.insert_or_assign("phase", brenvik_message::attempt_record::text(view.phase()));
  return out;
}

}  // namespace attempts

namespace {

namespace ar = brenvik_message::attempt_record;
namespace payload = memory_domain::dag::payload;
using attempts::AttemptView;
using brenvik_message::session_record::MessageWithParts;
using memory_domain::dag::ledger::DagError;

bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || ar::same_folder(*a, *b);
}

bool initial_form(const ar::Attempt& attempt) {
  return attempt.phase == ar::Phase::Queued && attempt.usage == ar::Usage{} && !attempt.error;
}

enum class Earlier { kNone, kSame, kConflict };

}  // namespace

Memory::AttemptResult Memory::attempt(std::string_view attempt_id) const {
  return inner_->state.read([&](const MemoryState& s) { return attempts::saved_view(s, attempt_id); });
}

Memory::AttemptResult Memory::write_attempt(std::string attempt_id, payload::Payload change) const {
  return attempt_support::handed_off_or("Attempt persistence task failed", [&]() -> AttemptResult {
    // The read-back runs under the commit lock, so the view is the one this
    // commit made and no later one.
    auto read = inner_->ledger->commit_and_read(
        std::move(change), [&](const MemoryState& s) { return attempts::saved_view(s, attempt_id); });
    if (!read) return error::fail(ServiceError::from(read.error()));
    if (!*read) return error::fail(std::move(read->error()));
    emit_attempt(**read);
    return std::move(**read);
  });
}

Memory::AttemptResult Memory::change_attempt(std::string attempt_id, std::uint64_t expected_revision,
                                             ar::Phase phase) const {
  payload::AttemptChanged change{attempt_id, expected_revision, phase};
  return write_attempt(std::move(attempt_id), std::move(change));
}

Result<std::optional<AttemptView>> Memory::same_admission(const ar::CapturedAttempt& captured,
                                                          const MessageWithParts* input) const {
  const Earlier earlier = inner_->state.read([&](const MemoryState& s) {
    for (const auto& [id, saved] : s.attempts) {
      const ar::Attempt& was = saved.captured.attempt;
      if (saved.captured.scope.request_id != captured.scope.request_id && was.id != captured.attempt.id) continue;
      const ar::Attempt& now = captured.attempt;
      bool same = was.id == now.id && was.model == now.model && was.binding == now.binding &&
                  was.tools == now.tools && same_folder(was.folder, now.folder) && initial_form(now) &&
                  saved.captured.scope == captured.scope;
      if (same && input) {
        same = false;
        for (const auto& message : s.messages)
          if (message.canonical && *message.canonical == *input) {
            same = true;
            break;
          }
      }
      return same ? Earlier::kSame : Earlier::kConflict;
    }
    return Earlier::kNone;
  });
  if (earlier == Earlier::kNone) return std::optional<AttemptView>();
  if (earlier == Earlier::kConflict)
    return error::fail(ServiceError::bad_request("Request identity conflicts with saved admission"));
  auto view = attempt(captured.attempt.id);
  if (!view) return error::fail(std::move(view.error()));
  return std::optional<AttemptView>(std::move(*view));
}

Memory::AttemptResult Memory::publish_attempt(std::string_view attempt_id) const {
  auto view = attempt(attempt_id);
  if (view) emit_attempt(*view);
  return view;
}

void Memory::emit_attempt(const AttemptView& view) const { emit("attempt.changed", attempts::changed_event(view)); }

Memory::AttemptResult Memory::admit_attempt(const ar::CapturedAttempt& captured, const MessageWithParts* input) const {
  if (auto refused = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refused)));
  if (auto scoped = captured.validate_scope(); !scoped)
    return error::fail(ServiceError::bad_request(scoped.error().message()));
  if (captured.scope.memory_id != id() || !initial_form(captured.attempt))
    return error::fail(ServiceError::bad_request("Attempt does not match memory or initial state"));

  return attempt_support::handed_off_or("Attempt admission task failed", [&]() -> AttemptResult {
    const bool live = inner_->state.read([&](const MemoryState& s) {
      const auto* conversation = s.conversation(captured.scope.conversation_id);
      return conversation && conversation->is_live();
    });
    if (!live) return error::fail(ServiceError::bad_request("Attempt needs a live conversation"));

    auto earlier = same_admission(captured, input);
    if (!earlier) return error::fail(std::move(earlier.error()));
    if (*earlier) return std::move(**earlier);

    payload::AttemptStarted start{captured, input ? std::optional<MessageWithParts>(*input) : std::nullopt};
    auto committed = inner_->ledger->commit(std::move(start));
    if (committed) return publish_attempt(captured.attempt.id);
    if (committed.error().kind() != DagError::Kind::kInvalid) return error::fail(ServiceError::from(committed.error()));
    // A concurrent identical admission may have won the commit.
    auto again = same_admission(captured, input);
    if (!again) return error::fail(std::move(again.error()));
    if (*again) return std::move(**again);
    return error::fail(ServiceError::bad_request(committed.error().reason()));
  });
}

Result<void> Memory::interrupt_unfinished_attempts() const {
  const auto open = inner_->state.read([](const MemoryState& s) {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const auto& [id, attempt] : s.attempts)
      if (attempts::is_open(attempt.captured.attempt.phase)) found.emplace_back(id, attempt.revision);
    return found;
  });
  for (const auto& [attempt_id, revision] : open)
    if (auto changed = change_attempt(attempt_id, revision, ar::Phase::Interrupted); !changed)
      return error::fail(std::move(changed.error()));
  return {};
}

}  // namespace memory_service::memory
