/*
 * Manages the lifetime of one MCP operation, from choosing its interaction to reporting its end,
 * and guards the shared slot through which legacy callers find the current interaction.
 */
#include "brenvik_mcp/native/operation.hpp"

namespace brenvik_mcp::native::operation {

std::optional<ScopedInteraction> LegacyGate::current() const {
  std::lock_guard lock(slot_mutex_);
  if (poisoned_) return std::nullopt;
  return current_;
}

void LegacyGate::set_current(std::optional<ScopedInteraction> interaction) {
  std::lock_guard lock(slot_mutex_);
  if (poisoned_) return;
  current_ = std::move(interaction);
}

void LegacyGate::clear() {
  std::optional<ScopedInteraction> old;  // released after the lock
  std::lock_guard lock(slot_mutex_);
  if (poisoned_) return;
  old = std::move(current_);
  current_.reset();
}

// Cannot be undone here: from then on current returns nothing, and set_current and clear leave the
// slot alone.
void LegacyGate::poison() {
  std::lock_guard lock(slot_mutex_);
  poisoned_ = true;
}

LegacyLease::~LegacyLease() {
  if (gate_) gate_->clear();
  // The gate's handle goes before the lock is released, as the lease holds them.
  auto guard = std::move(guard_);
  gate_.reset();
  guard.reset();
}

Operation::Operation(const std::shared_ptr<InteractionSource>* source) : cancel_guard_(token_.cancel_on_drop()) {
  if (source != nullptr && *source) {
    auto chosen = (*source)->for_operation();
    // A source that offers no interaction of its own for the operation is used directly.
    interaction_ = chosen ? std::move(chosen) : *source;
    extensions_.insert(ScopedInteraction{interaction_, token_});
  }
}

Operation::~Operation() {
  // Cancels first, so work holding the token is told to stop before the interaction and, last, the
  // lease are let go.
  token_.cancel();
  if (!finished_ && interaction_) interaction_->abandoned();
  extensions_ = {};
  interaction_.reset();
  lease_.reset();
}

tl::expected<void, McpError> Operation::finish(bool produced_result) {
  // Set before reporting, so a failed report is not followed by abandoned in the destructor.
  finished_ = true;
  if (!interaction_) return {};
  return interaction_->finished(produced_result, platform::async::CancellationToken::none());
}

}  // namespace brenvik_mcp::native::operation
