/*
 * Converts stored messages into the chat messages sent to the model, keeping their order and
 * giving each user message a record of where it came from. Assistant messages carry no such
 * record, and messages of other roles are left out.
 */
#include "memory_pipeline/responder_messages.hpp"

#include <memory_domain/dag/attempt_rules.hpp>
#include <memory_domain/state.hpp>

namespace memory_pipeline::responder_messages {

using brenvik_message::conversation::InputOrigin;
using brenvik_message::conversation::UserInputProvenance;
using memory_domain::models::Speaker;
using memory_llm::ChatMessage;
using memory_llm::Role;

UserInputProvenance memory_origin(std::string source_id) {
  UserInputProvenance p;
  p.origin = InputOrigin{InputOrigin::Memory{std::move(source_id)}};
  return p;
}

std::vector<ChatMessage> history(const memory_domain::state::MemoryState& state,
                                 const std::vector<memory_domain::models::Message>& recent,
                                 std::optional<std::string_view> user_text, const ProvenanceLookup& provenance) {
  std::vector<ChatMessage> out;
  out.reserve(recent.size() + 1);
  for (const memory_domain::models::Message& m : recent) {
    if (m.role == Speaker::kUser) {
      ChatMessage c{Role::User, m.content, {}, std::nullopt, std::nullopt};
      std::optional<std::string_view> conversation;
      if (m.conversation_id) conversation = *m.conversation_id;
      // A supplied lookup replaces the attempt rules entirely. If the chosen source knows nothing
      // about the message, its own id becomes a memory origin, so no user message leaves here
      // without provenance.
      c.provenance = provenance ? provenance(state, conversation, m.id)
                                : memory_domain::dag::attempt::input_provenance(state, m.id);
      if (!c.provenance) c.provenance = memory_origin(m.id);
      out.push_back(std::move(c));
    } else if (m.role == Speaker::kAssistant) {
      out.push_back(ChatMessage{Role::Assistant, m.content, {}, std::nullopt, std::nullopt});
    }
  }
  // The caller's text goes last, as the newest turn; it has no stored message id, so a fixed
  // source name stands in.
  if (user_text)
    out.push_back(ChatMessage{Role::User, std::string(*user_text), {}, std::nullopt, memory_origin("probe")});
  return out;
}

}  // namespace memory_pipeline::responder_messages
