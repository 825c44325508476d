#pragma once
// Answers a user message of a conversation bound to a memory: reads the
// state once, under its read lock, for the context, the turn tools and the
// chat history, releases it, then asks the model in one call or through the
// bounded tool loop with the wiki navigator (composed with the application's
// own tools when given). Calls block; the token and deadline go to every
// model and tool call.
//
// A `Responder` holds only its provider and context builder; any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <memory_domain/shared.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_retrieval/tool_loop.hpp>

#include "memory_pipeline/context.hpp"
#include "memory_pipeline/responder_messages.hpp"

namespace memory_pipeline::responder {

inline constexpr std::string_view kTarget = "memory_pipeline::responder";

struct Reply {
  context::ResponderContext context;  // completed with the navigation results
  std::string text;                   // the last response's text, trimmed
  memory_llm::LlmResponse response;
  bool finished = false;  // the model ended with an answer
};

struct ReplyInput {
  std::optional<std::string> conversation_id;
  // A message that is not in the state (the chat probe); without it the
  // question is the conversation's last user message.
  std::optional<std::string> user_text;
  memory_llm::stream_observer::StreamObserver* observer = nullptr;
  memory_retrieval::navigation::Toolbox* external = nullptr;  // the application's own tools
  memory_retrieval::tool_loop::OnStep on_step;
};

class Responder {
 public:
  Responder(memory_llm::LlmProviderHandle provider, context::ContextBuilder builder,
            responder_messages::ProvenanceLookup provenance = {})
      : provider_(std::move(provider)), builder_(std::move(builder)), provenance_(std::move(provenance)) {}

  tl::expected<Reply, memory_llm::LlmError> reply_with_tools_checked(
      const memory_domain::shared::SharedState& state, const memory_domain::config::MemoryConfig& config,
      const ReplyInput& input,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
      platform::async::Deadline deadline = {}) const;

  // The context builder, whose retriever a responder over another provider
  // may share.
  const context::ContextBuilder& builder() const { return builder_; }

 private:
  memory_llm::LlmProviderHandle provider_;
  context::ContextBuilder builder_;
  responder_messages::ProvenanceLookup provenance_;
};

// The content of the last user message of the conversation (with no id: of
// messages without a conversation); empty when there is none.
std::string last_user_text(const memory_domain::state::MemoryState& state,
                           std::optional<std::string_view> conversation_id);

}  // namespace memory_pipeline::responder
