/*
 * Draws the prompt for a tool call that awaits a decision, and the cards for the tool calls of one
 * message. Both components look first at whether a memory connection is set; if it is, they take
 * their content from the memory side, otherwise from the session's latest view. A click on the
 * prompt goes through answer, which hands the decision to the session on the runtime and returns
 * at once. The card changes no state of its own.
 */
#include "ostrel_vovi/tools_ui/approval.hpp"

#include "ostrel_vovi/memory_approval_ui.hpp"
#include "ostrel_vovi/memory_tool_cards.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"
#include "ostrel_vovi/native_session/approval_answer.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/settings/view.hpp"

namespace ostrel_vovi::tools_ui {

// Matches the name exactly. A name with no entry here falls through to the last line and is shown
// as it stands, so a new tool still gets a heading.
std::string approval_heading(std::string_view tool) {
  if (tool == "write_file") return "Write file";
  if (tool == "edit_file") return "Edit file";
  if (tool == "bash") return "Run command";
  if (tool == "web_search") return "Web search \xC2\xB7 Exa";
  if (tool == "code_search") return "Code search \xC2\xB7 Exa";
  if (tool == "generate_image") {
    // The space after \xB7 must stay: a hex escape takes in every hex digit that follows, so
    // "\xB7charged" would read the c as part of the number.
    return "Generate image \xC2\xB7 charged to " + std::string(settings::account_domain()) + " credits";
  }
  if (tool == "generate_video") {
    return "Generate video \xC2\xB7 charged to " + std::string(settings::account_domain()) + " credits";
  }
  return std::string(tool);
}

// Runs from a click, so it peeks at the session instead of subscribing to it. Without a session or
// a reactor the click does nothing.
void answer(const app::Ui& ui, std::string_view key, bool decision) {
  std::shared_ptr<native_session::NativeSession> session = ui.session.peek();
  if (!session || ui.reactor == nullptr) return;
  // Detached: nobody waits for the outcome; the next view tells it.
  (void)ui.reactor->runtime().spawn(
      "approval answer", [key = std::string(key), session = std::move(session), decision] {
        (void)native_session::approvals::answer_review(*session->approvals(), key, decision);
      });
}

platform::reactive::VNode ApprovalCard::render(const platform::reactive::NoProps&) {
  using platform::reactive::el;
  using platform::reactive::Event;
  if (ui_.memory.get()) return platform::reactive::component<memory_approval_ui::MemoryApprovalCard>();
  const auto view = ui_.session_view.get();
  // No view or no pending approval gives an empty node, so the card takes no place in the page.
  if (!view || !view->approval) return {};
  const native_session::Approval& approval = *view->approval;
  // The handlers run after this call has returned, so they get copies of the Ui and of the id. The
  // approval reference is good only while the local view holds it.
  const app::Ui ui = ui_;
  auto card = el("section");
  card.attr("class", "tool-approval")
      .attr("aria-label", "Tool approval")
      .attr("role", "region")
      .child(el("h3").text(approval_heading(approval.title)))
      .child(el("p").text("Review this exact operation before it runs."))
      .child(el("pre").text(approval.input));
  if (approval.detail) {
    card.child(el("details").child(el("summary").text("Review file changes")).child(el("pre").text(*approval.detail)));
  }
  // Each button carries the id it was drawn with, so a late click names this approval even if
  // another has taken its place.
  card.child(el("div")
                 .attr("class", "dialog-actions")
                 .child(el("button")
                            .attr("type", "button")
                            .attr("class", "button secondary")
                            .on("click", [ui, key = approval.id](const Event&) { answer(ui, key, false); })
                            .text("Deny"))
                 .child(el("button")
                            .attr("type", "button")
                            .attr("class", "button primary")
                            .on("click", [ui, key = approval.id](const Event&) { answer(ui, key, true); })
                            .text("Approve once")));
  return card;
}

platform::reactive::VNode MessageTools::render(const MessageToolsProps& props) {
  // Positions count from 1, and 0 is read as 1. This also keeps number - 1 below from wrapping
  // round.
  const std::uint64_t number = props.position == 0 ? 1 : props.position;
  if (ui_.memory.get()) {
    // A memory chat's calls, as its stored records and attempts hold them.
    std::vector<platform::reactive::VNode> cards;
    ui_.memory_state.with([&](const memory_ui::MemoryUiState& s) {
      const auto it = s.shown_turns.find(number);
      // A turn with no entry leaves cards empty, which ends in an empty node below.
      if (it == s.shown_turns.end()) return;
      for (const auto& tool : it->second.tools) cards.push_back(memory_tool_cards::tool_card(tool, it->second.folder));
    });
    if (cards.empty()) return {};
    return platform::reactive::fragment(std::move(cards));
  }
  const auto view = ui_.session_view.get();
  if (!view || !view->messages) return {};
  // With 4 messages, position 4 reads index 3 and position 5 stops here.
  if (number > view->messages->size()) return {};
  std::vector<platform::reactive::VNode> cards;
  for (const auto& part : (*view->messages)[number - 1].parts) {
    // Text and other kinds of part are passed over, so a message without tool calls yields
    // nothing.
    if (const auto* tool = part.get_if<brenvik_message::session_record::ToolPart>()) {
      cards.push_back(memory_tool_cards::tool_card(*tool));
    }
  }
  if (cards.empty()) return {};
  return platform::reactive::fragment(std::move(cards));
}

}  // namespace ostrel_vovi::tools_ui
