#pragma once
// `ConversationProgress`: where a running turn saves the conversation (after
// the prompt, at every iteration, around every tool call, for observed tool
// events) and, under runtime recovery, its recovery checkpoint. The host
// supplies it; the loop never writes storage itself.
//
// Calls block the calling thread (the turn's) until the save is done; they
// are never raced against cancellation, so a save once begun completes. A
// sink is called by one turn at a time.

#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>

#include "brenvik_agent_loop/context/update.hpp"

namespace brenvik_agent_loop::recovery::checkpoint {
struct Checkpoint;
}

namespace brenvik_agent_loop::progress {

using brenvik_message::conversation::Message;
using recovery::checkpoint::Checkpoint;

inline constexpr std::string_view kRecoveryUnavailable = "Resumable provider recovery persistence is unavailable";

class ConversationProgress {
 public:
  virtual ~ConversationProgress() = default;

  // Saves the whole list; `update` is what caused the save, when anything did.
  // Fails with the sink's text.
  virtual tl::expected<void, std::string> persist(std::span<const Message> messages,
                                                  const context::update::LoopUpdate* update) = 0;
  // The saved recovery checkpoint, null when none. Default: none.
  virtual tl::expected<std::shared_ptr<const Checkpoint>, std::string> load_recovery();
  // Saves the list with `checkpoint`, or removes the saved one when null.
  // Default: fails with `kRecoveryUnavailable`.
  virtual tl::expected<void, std::string> persist_recovery(std::span<const Message> messages,
                                                           const Checkpoint* checkpoint);
};

}  // namespace brenvik_agent_loop::progress
