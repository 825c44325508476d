/*
 * Runs a subagent's tool loop on a memory's own provider. Its tool call ids are kept apart from
 * others by a prefix: Renamed wraps the provider, adds the prefix to call ids in results and takes
 * it off again in requests, so the loop sees prefixed ids while the provider sees its own.
 * Memory::run_subagent checks the captured attempt, builds the request and runs the loop through
 * that wrapper.
 */
#include "memory_service/memory/subagent.hpp"

#include <utility>

#include <memory_retrieval/tool_loop.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace subagent {

namespace {

// An id without the prefix passes unchanged, so ids that were never renamed survive the way out.
void strip_prefix(std::string& id, std::string_view prefix) {
  if (id.starts_with(prefix)) id.erase(0, prefix.size());
}

}  // namespace

// Works on a copy, as the caller's request must keep the prefixed ids. Both sides of a call are
// stripped, the assistant's tool calls and the call_id of the message answering them, or the
// provider could not match the two.
memory_llm::LlmRequest Renamed::outgoing(const memory_llm::LlmRequest& request) const {
  memory_llm::LlmRequest renamed = request;
  for (memory_llm::ChatMessage& message : renamed.messages) {
    for (memory_llm::ToolCall& call : message.tool_calls) strip_prefix(call.id, prefix_);
    if (message.call_id) strip_prefix(*message.call_id, prefix_);
  }
  return renamed;
}

// With prefix P, a call "c1" becomes "Pc1" here, and outgoing turns it back into "c1" on the next
// request. An error passes through untouched.
memory_llm::LlmResult Renamed::incoming(memory_llm::LlmResult result) const {
  if (!result) return result;
  for (memory_llm::ToolCall& call : result->tool_calls) call.id = prefix_ + call.id;
  return result;
}

memory_llm::LlmResult Renamed::do_complete(const memory_llm::LlmRequest& request,
                                           const platform::async::CancellationToken& token,
                                           platform::async::Deadline deadline) const {
  return incoming(inner_.complete(outgoing(request), token, deadline));
}

// The observer goes to the inner provider as it is; only the returned result gets the prefix.
memory_llm::LlmResult Renamed::do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                             memory_llm::stream_observer::StreamObserver& observer,
                                                             const platform::async::CancellationToken& token,
                                                             platform::async::Deadline deadline) const {
  return incoming(inner_.complete_streaming_checked(outgoing(request), observer, token, deadline));
}

}  // namespace subagent

tl::expected<memory_retrieval::tool_loop::ToolLoopResult, memory_llm::LlmError> Memory::run_subagent(
    std::string instructions, std::string task, memory_retrieval::navigation::Toolbox& toolbox,
    memory_llm::stream_observer::StreamObserver& observer, std::uint64_t run,
    const platform::async::CancellationToken& token) const {
  const auto captured = observer.captured_attempt();
  if (!captured) return tl::unexpected(memory_llm::LlmError::rejected("Missing captured execution"));
  if (captured->scope.memory_id != id())
    return tl::unexpected(memory_llm::LlmError::rejected("Subagent belongs to another memory"));
  // One copy serves both the inference check and the effort below, so the two agree even if the
  // configuration changes meanwhile.
  const MemoryConfig copy = config();
  if (auto refused = copy.require_inference()) return tl::unexpected(memory_llm::LlmError::rejected(*refused));

  memory_llm::ChatMessage message;
  message.role = memory_llm::Role::User;
  message.content = std::move(task);
  // The model comes from the captured attempt, not from the configured responder; only the effort
  // is read from the configuration.
  memory_llm::LlmRequest request = memory_llm::LlmRequest::make("responder", std::move(instructions),
                                                                {std::move(message)}, captured->attempt.model,
                                                                copy.responder.effort);
  // Holds a reference to the memory's provider and lives on the stack, which suffices because the
  // loop returns its result before this scope ends.
  const subagent::Renamed renamed(run, *inner_->provider);
  return memory_retrieval::tool_loop::run_tool_loop_checked(
      renamed, toolbox, std::move(request), [](const memory_retrieval::navigation::NavStep&) {}, &observer, token);
}

}  // namespace memory_service::memory
