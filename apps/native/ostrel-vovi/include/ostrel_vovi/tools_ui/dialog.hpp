#pragma once
// The two homes of the tools and connections panel (the frame's
// `Slots::tools_panel`): embedded in the settings page, or as the content of
// the tools dialog; and the SourceBooks page's top-bar action. Each renders
// nothing while its slot is empty.
//
// Interface thread only.

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::tools_ui {

class ToolsSettings final : public platform::reactive::Component<> {
 public:
  explicit ToolsSettings(platform::reactive::Scope& scope) : slots_(&app::slots_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return slots_->tools_panel ? slots_->tools_panel(true) : platform::reactive::VNode();
  }

 private:
  const app::Slots* slots_;
};

class ToolsDialog final : public platform::reactive::Component<> {
 public:
  explicit ToolsDialog(platform::reactive::Scope& scope) : slots_(&app::slots_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return slots_->tools_panel ? slots_->tools_panel(false) : platform::reactive::VNode();
  }

 private:
  const app::Slots* slots_;
};

// "New SourceBook" while the current tool owner has SourceBooks; nothing otherwise.
class SourceBooksTopbarActions final : public platform::reactive::Component<> {
 public:
  explicit SourceBooksTopbarActions(platform::reactive::Scope& scope)
      : ui_(app::ui_of(scope)), slots_(&app::slots_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  const app::Slots* slots_;
};

}  // namespace ostrel_vovi::tools_ui
