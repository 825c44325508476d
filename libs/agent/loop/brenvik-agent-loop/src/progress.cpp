/*
 * Gives ConversationProgress its plain recovery answers: loading succeeds with a null checkpoint,
 * while persisting ignores its arguments and fails with kRecoveryUnavailable.
 */
#include "brenvik_agent_loop/progress.hpp"

namespace brenvik_agent_loop::progress {

tl::expected<std::shared_ptr<const Checkpoint>, std::string> ConversationProgress::load_recovery() {
  return std::shared_ptr<const Checkpoint>();
}

tl::expected<void, std::string> ConversationProgress::persist_recovery(std::span<const Message>, const Checkpoint*) {
  return tl::unexpected(std::string(kRecoveryUnavailable));
}

}  // namespace brenvik_agent_loop::progress
