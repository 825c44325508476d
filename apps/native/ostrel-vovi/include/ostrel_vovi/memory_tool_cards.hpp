#pragma once
// One collapsible card per tool call of a message: the icon, a readable
// label (naming work a subagent did for its parent call), the status and,
// opened, the call's input or result. Pure rendering; interface thread for
// the nodes, the texts anywhere.

#include <filesystem>
#include <optional>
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
// The input as two-space JSON while working, else the stored output, or the
// stored error as `path_free` shows it for `folder`.
std::string detail_text(const brenvik_message::session_record::ToolState& state,
                        const std::optional<std::filesystem::path>& folder = std::nullopt);

// `text` with no absolute path, for the page (the stored text keeps them): a
// path inside `folder` (the chat's working folder, when known) relative to
// it, any other path, and the folder itself, by its last name. A path starts
// with "/" at the start of the text or after a blank, a quote, "(", "[", "<",
// "=" or ","; it ends at a blank, a quote, ")", "]", ">", "," or ";", a "."
// or ":" that ends it staying text.
std::string path_free(std::string_view text, const std::optional<std::filesystem::path>& folder);

platform::reactive::VNode tool_card(const brenvik_message::session_record::ToolPart& part,
                                    const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace ostrel_vovi::memory_tool_cards
