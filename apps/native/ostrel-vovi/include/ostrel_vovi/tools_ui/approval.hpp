#pragma once
// The pending tool approval of the open native conversation, shown as exactly
// what will run, and the tool calls of one message.
//
// - `ApprovalCard`: on the memory route the memory views' card and nothing
//   else; otherwise the native view's pending approval (heading by tool,
//   the operation verbatim, the file review folded) with "Deny" and
//   "Approve once", which answer for the key the card was drawn with.
// - `answer`: hands the decision to the open session's approval control in a
//   detached task; a key that is no longer the pending one changes nothing.
// - `MessageTools`: one tool card per tool part of the message at a position
//   (from 1) of the open native conversation; on the memory route, per tool
//   call the open memory chat shows for that message number.
//
// Interface thread only.

#include <cstdint>
#include <string>
#include <string_view>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::tools_ui {

// The card's heading for a tool id; an id it does not know as it is.
std::string approval_heading(std::string_view tool);

void answer(const app::Ui& ui, std::string_view key, bool decision);

class ApprovalCard final : public platform::reactive::Component<> {
 public:
  explicit ApprovalCard(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
};

struct MessageToolsProps {
  std::uint64_t position = 1;
  bool operator==(const MessageToolsProps&) const = default;
};

class MessageTools final : public platform::reactive::Component<MessageToolsProps> {
 public:
  explicit MessageTools(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const MessageToolsProps& props) override;

 private:
  app::Ui ui_;
};

}  // namespace ostrel_vovi::tools_ui
