#pragma once
// One collapsible card per tool call of a message: the icon, a readable
// label (naming work a subagent did for its parent call), the status and,
// opened, the call's input or result. Pure rendering; interface thread for
// the nodes, the texts anywhere.

#include <string>
#include <string_view>

#include <brenvik_message/session_record/tool.hpp>
#include <platform/reactive/vdom.hpp>

namespace ostrel_vovi::memory_tool_cards {

// "Subagent" for the delegation tool itself; "Subagent · " + tool for a call
// made inside a subagent (metadata with "parent_call"); else the tool id.
std::string label(std::string_view tool, const brenvik_message::session_record::OptionalJson& metadata);

// "Working", "Completed" or "Failed or denied".
std::string_view status_text(const brenvik_message::session_record::ToolState& state);
// The input as two-space JSON while working, else the stored output or error.
std::string detail_text(const brenvik_message::session_record::ToolState& state);

platform::reactive::VNode tool_card(const brenvik_message::session_record::ToolPart& part);

}  // namespace ostrel_vovi::memory_tool_cards
