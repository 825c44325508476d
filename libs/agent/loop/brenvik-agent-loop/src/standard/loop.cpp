/*
 * Holds the loop's options and records the conversation as tools run. Progress goes to an optional
 * sink, and without one the persist calls succeed at once. A tool step applies its change to the
 * messages and saves it before it sends the matching update, so a failed save ends the step before
 * listeners hear of it. The short-circuit path runs the start and the result of a call back to
 * back when the output is already known.
 */
#include "brenvik_agent_loop/standard.hpp"

#include "brenvik_agent_loop/standard/tool_history.hpp"

namespace brenvik_agent_loop::standard {

namespace update = context::update;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;

StandardLoop StandardLoop::with_max_iterations(std::optional<std::uint32_t> limit) {
  StandardLoop loop;
  loop.options_.max_iterations = limit;
  return loop;
}

// Works on temporaries only, so it chains after with_max_iterations(5), and that limit survives
// because just the progress sink is replaced.
StandardLoop StandardLoop::with_progress(std::shared_ptr<brenvik_agent_loop::progress::ConversationProgress> sink) && {
  options_.progress = std::move(sink);
  return std::move(*this);
}

// Replaces the whole option set, so a limit or sink set earlier in the chain is lost.
StandardLoop StandardLoop::with_options(LoopOptions options) && {
  options_ = std::move(options);
  return std::move(*this);
}

std::optional<platform::json::Value> StandardLoop::generation_provider_options() const {
  if (!options_.provider_options && !options_.require_completion) return std::nullopt;
  // Starting from an empty object means that provider options which are not a JSON object are
  // dropped, not merged.
  platform::json::Value out = platform::json::Object{};
  if (options_.provider_options && options_.provider_options->is_object()) out = *options_.provider_options;
  // Overwrites a require_completion that the provider options already carry.
  if (options_.require_completion) out.object().insert_or_assign("require_completion", true);
  return out;
}

StandardLoop::Progress StandardLoop::persist_progress(std::span<const brenvik_message::conversation::Message> messages,
                                                      const context::LoopUpdate* update) const {
  if (!options_.progress) return {};
  auto saved = options_.progress->persist(messages, update);
  if (!saved) return tl::unexpected(LoopError::persistence(saved.error()));
  return {};
}

// Only a finished tool result changes the history: the result is appended first and the pending
// messages after it, so they cannot come between the call and its answer. With other updates the
// messages are saved as they stand.
StandardLoop::Progress StandardLoop::persist_tool_progress(Messages& messages, Messages& pending,
                                                           const context::LoopUpdate& update) const {
  if (const auto* finished = std::get_if<update::ToolResult>(&update)) {
    messages.push_back(finished->success
                           ? brenvik_message::conversation::Message::tool_result(finished->call_id, finished->output)
                           : brenvik_message::conversation::Message::tool_error(finished->call_id, finished->output));
    for (auto& message : pending) messages.push_back(std::move(message));
    // Moved-from messages are still elements of the vector; without the clear, the next result
    // would append them again.
    pending.clear();
  }
  return persist_progress(messages, &update);
}

StandardLoop::Progress StandardLoop::start_tool_progress(const context::LoopContext& context, std::string_view call_id,
                                                         std::string_view tool_name, std::string_view input,
                                                         Messages& messages, Messages& pending) const {
  context::LoopUpdate started =
      update::ToolCallStarted{std::string(call_id), std::string(tool_name), std::string(input)};
  // The save reads started through a pointer, so moving it into send_update has to wait until
  // afterwards.
  if (auto saved = persist_tool_progress(messages, pending, started); !saved) return saved;
  context.send_update(std::move(started));
  context.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
      std::string(call_id), ToolLifecyclePhase::Executing, std::string(tool_name), std::string(input), std::nullopt,
      std::nullopt, std::nullopt)});
  return {};
}

StandardLoop::Progress StandardLoop::short_circuit_tool_progress(const context::LoopContext& context,
                                                                 std::string_view call_id, std::string_view tool_name,
                                                                 std::string_view input, std::string_view output,
                                                                 bool success, Messages& messages,
                                                                 Messages& pending) const {
  if (auto started = start_tool_progress(context, call_id, tool_name, input, messages, pending); !started) {
    return started;
  }
  context::LoopUpdate finished =
      update::ToolResult{std::string(call_id), std::string(tool_name), std::string(output), std::nullopt, success};
  if (auto saved = persist_tool_progress(messages, pending, finished); !saved) return saved;
  auto lifecycle = [&](ToolLifecyclePhase phase, std::optional<ToolTerminalStatus> status) {
    context.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
        std::string(call_id), phase, std::string(tool_name), std::string(input), std::string(output), status,
        std::nullopt)});
  };
  // Listeners have received Executing from the start step; now follow StreamingOutput, then
  // Completed or Failed, and the ToolResult itself last.
  lifecycle(ToolLifecyclePhase::StreamingOutput, std::nullopt);
  if (success) {
    lifecycle(ToolLifecyclePhase::Completed, ToolTerminalStatus::Success);
  } else {
    lifecycle(ToolLifecyclePhase::Failed, ToolTerminalStatus::Error);
  }
  context.send_update(std::move(finished));
  return {};
}

// Saves what a step has produced so far and leaves messages alone when that works. When the save
// fails, the snapshot replaces messages, so the observed parts live on in the caller's history.
StandardLoop::Progress StandardLoop::persist_observed_progress(
    std::span<const brenvik_message::conversation::ContentPart> observed_parts, std::string_view step_text,
    const progress::ObservedResults& results, Messages& messages, const context::LoopUpdate* update) const {
  if (!options_.progress) return {};
  auto snapshot = progress::observed_snapshot(messages, observed_parts, step_text, results);
  auto saved = persist_progress(snapshot, update);
  if (!saved) messages = std::move(snapshot);
  return saved;
}

}  // namespace brenvik_agent_loop::standard
