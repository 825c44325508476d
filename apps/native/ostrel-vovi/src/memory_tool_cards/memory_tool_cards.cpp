#include "ostrel_vovi/memory_tool_cards.hpp"

#include <platform/json/write.hpp>

#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::memory_tool_cards {

namespace {

namespace record = brenvik_message::session_record;

bool made_by_subagent(const record::OptionalJson& metadata) {
  return metadata && metadata->is_object() && metadata->object().contains("parent_call");
}

}  // namespace

std::string label(std::string_view tool, const record::OptionalJson& metadata) {
  if (tool == "subagent") return "Subagent";
  if (made_by_subagent(metadata)) return "Subagent \xC2\xB7 " + std::string(tool);
  return std::string(tool);
}

std::string_view status_text(const record::ToolState& state) {
  if (std::holds_alternative<record::ToolState::Completed>(state.kind)) return "Completed";
  if (std::holds_alternative<record::ToolState::Error>(state.kind)) return "Failed or denied";
  return "Working";
}

std::string detail_text(const record::ToolState& state) {
  if (const auto* done = std::get_if<record::ToolState::Completed>(&state.kind)) return done->output;
  if (const auto* failed = std::get_if<record::ToolState::Error>(&state.kind)) return failed->error;
  return platform::json::to_text(state.input(), {.layout = platform::json::Layout::kIndented});
}

platform::reactive::VNode tool_card(const record::ToolPart& part) {
  using platform::reactive::el;
  const bool subagent = part.tool == "subagent";
  return el("details")
      .attr("class", !subagent && made_by_subagent(part.metadata) ? "tool-result tool-subagent" : "tool-result")
      .child(el("summary")
                 .child(icons::icon(subagent ? "sparkle" : "tools"))
                 .child(el("span").text(label(part.tool, part.metadata)))
                 .child(el("span").attr("class", "tool-status").text(status_text(part.state))))
      .child(el("pre").text(detail_text(part.state)));
}

}  // namespace ostrel_vovi::memory_tool_cards
