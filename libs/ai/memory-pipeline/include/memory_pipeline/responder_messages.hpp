#pragma once
// The chat history the answering model is given: the recent window's user and
// assistant messages (tool and system ones left out, no tool calls), each user
// message with the provenance of its input, and a probe text last.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <brenvik_message/conversation.hpp>
#include <memory_domain/models.hpp>
#include <memory_llm/memory_llm.hpp>

namespace memory_domain::state {
struct MemoryState;
}

namespace memory_pipeline::responder_messages {

// The provenance an answer attempt recorded for a user message, looked up by
// conversation and message id; none when no attempt has one. Without a
// lookup, the provenance the state's attempts captured for the message.
using ProvenanceLookup = std::function<std::optional<brenvik_message::conversation::UserInputProvenance>(
    const memory_domain::state::MemoryState&, std::optional<std::string_view> conversation_id,
    std::string_view message_id)>;

// A provenance of memory origin with this source id, empty ids and no skills.
brenvik_message::conversation::UserInputProvenance memory_origin(std::string source_id);

std::vector<memory_llm::ChatMessage> history(const memory_domain::state::MemoryState& state,
                                             const std::vector<memory_domain::models::Message>& recent,
                                             std::optional<std::string_view> user_text,
                                             const ProvenanceLookup& provenance = {});

}  // namespace memory_pipeline::responder_messages
