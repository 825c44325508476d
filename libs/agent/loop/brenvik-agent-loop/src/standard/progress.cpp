/*
 * Builds a copy of the conversation that includes a step still under way: one assistant message
 * with the observed parts and the text so far, then a tool message for each observed call that
 * already has a result.
 */
#include "brenvik_agent_loop/standard/progress.hpp"

namespace brenvik_agent_loop::standard::progress {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;

std::vector<Message> observed_snapshot(std::span<const Message> history, std::span<const ContentPart> observed_parts,
                                       std::string_view step_text, const ObservedResults& results) {
  std::vector<Message> out;
  out.reserve(history.size() + 1 + observed_parts.size());
  out.assign(history.begin(), history.end());
  if (!observed_parts.empty() || !step_text.empty()) {
    Message assistant = Message::assistant(std::string(step_text));
    assistant.content.insert(assistant.content.begin(), observed_parts.begin(), observed_parts.end());
    out.push_back(std::move(assistant));
  }
  for (const ContentPart& part : observed_parts) {
    const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind);
    if (use == nullptr) continue;
    const auto found = results.find(use->id);
    // A call that is still running has no entry and is skipped, so a snapshot can contain calls
    // without an answer. Results follow the order of the calls, not the order in which they
    // finished.
    if (found == results.end()) continue;
    Message result = Message::tool_result(use->id, found->second.output);
    std::get<ContentPart::ToolResult>(result.content.front().kind).is_error = !found->second.success;
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace brenvik_agent_loop::standard::progress
