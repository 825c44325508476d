// Stopping and failing attempts, and closing an attempt's tool owner.
#include "memory_service/memory/attempt_tools.hpp"

#include <memory_domain/dag/ledger.hpp>

#include "memory/attempt_support.hpp"
#include "memory/inner.hpp"
#include "memory_service/memory/attempts.hpp"

namespace memory_service::memory {

namespace attempt_tools {

error::Result<void> AttemptToolOwner::close() && {
  toolbox_.reset();
  if (!close_) return {};
  auto closing = close_();
  close_ = Close();
  auto closed = closing.get(platform::async::CancellationToken::none());
  if (!closed) return error::fail(ServiceError::internal("Tool shutdown failed: " + closed.error().message()));
  return std::move(*closed);
}

}  // namespace attempt_tools

namespace {

namespace ar = brenvik_message::attempt_record;
namespace payload = memory_domain::dag::payload;
using memory_domain::dag::ledger::DagError;

constexpr std::string_view kFailureText = "Response execution did not complete";

}  // namespace

Memory::AttemptResult Memory::stop_attempt(std::string attempt_id) const {
  // A stop never runs between an admission and the registration of its
  // stop token: both hold the gate.
  auto gate = inner_->attempt_lock.lock(platform::async::CancellationToken::none());
  if (!gate) return error::fail(ServiceError::internal("Stop persistence task failed"));

  auto stopped = attempt_support::handed_off("Stop persistence task failed", [&]() -> AttemptResult {
    auto view = attempt(attempt_id);
    if (!view || !attempts::is_open(view->phase())) return view;
    // The revision is read under the commit lock, so progress written by the
    // runner in between never makes the stop stale.
    auto committed = inner_->ledger->commit_built(
        [&](const memory_domain::state::MemoryState& state,
            const std::vector<memory_domain::dag::node::NodeId>&) -> tl::expected<payload::Payload, DagError> {
          const auto* known = state.attempts.find(attempt_id);
          if (!known) return tl::unexpected(DagError::invalid("Unknown attempt"));
          return payload::AttemptChanged{attempt_id, known->revision, ar::Phase::Stopped};
        });
    if (!committed) {
      auto again = attempt(attempt_id);
      if (!again || !attempts::is_open(again->phase())) return again;
      return error::fail(ServiceError::from(committed.error()));
    }
    return publish_attempt(attempt_id);
  });
  if (!stopped) return error::fail(ServiceError::internal("Stop persistence task failed"));

  {
    const std::lock_guard lock(inner_->active_attempts_mutex);
    const auto running = inner_->active_attempts.find(attempt_id);
    if (running != inner_->active_attempts.end()) running->second.token.cancel();
  }
  return std::move(*stopped);
}

Memory::AttemptResult Memory::fail_active_attempt(std::string attempt_id) const {
  auto view = attempt(attempt_id);
  if (!view || !attempts::is_open(view->phase())) return view;
  // The cause goes to the run's caller; the record always says this.
  payload::AttemptFailed failed{attempt_id, view->state.revision, std::string(kFailureText)};
  return write_attempt(std::move(attempt_id), std::move(failed));
}

}  // namespace memory_service::memory
