#pragma once
// The tools and connections panel and its two homes (the frame's
// `Slots::tools_panel`): embedded in the settings page, or as the content of
// the tools dialog; the composer's tools button with its quick menu; the
// SourceBooks page and chips shells and the top-bar action; `manage_tools`;
// and `add_tools_views`, which fills the frame's slots with them.
//
// The panel (`DesktopToolsDialog`) renders nothing without a selection. Its
// switches change the selection through `apply`; its add form saves a new
// MCP server through `Owner::add` in a runtime task awaited in the panel's
// scope, so closing the panel drops only the waiter.
//
// Interface thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <platform/reactive/component.hpp>
#include <platform/reactive/resource.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/settings/tab.hpp"
#include "ostrel_vovi/tools_ui/control.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui {

// With an engine: the settings page at "Tools & connections"; otherwise the
// tools dialog.
void manage_tools(const app::Ui& ui, platform::reactive::Signal<settings::SettingsTab>* tab);

// The number of SourceBooks for the sidebar, following the memory connection.
std::optional<std::uint64_t> sourcebook_count(const app::Ui& ui, const sourcebooks::BookCount* books);

// Fills the frame's tool and SourceBooks slots.
void add_tools_views(app::Slots& slots, sourcebooks::BookCount books);

struct DesktopToolsDialogProps {
  bool embedded = false;
  bool operator==(const DesktopToolsDialogProps&) const = default;
};

class DesktopToolsDialog final : public platform::reactive::Component<DesktopToolsDialogProps> {
 public:
  explicit DesktopToolsDialog(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const DesktopToolsDialogProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct SourceBooksSectionProps {
  control::ToolPreferences tools;
  platform::reactive::Signal<bool> pending;
  bool disabled = false;
  bool operator==(const SourceBooksSectionProps&) const = default;
};

class SourceBooksSection final : public platform::reactive::Component<SourceBooksSectionProps> {
 public:
  explicit SourceBooksSection(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const SourceBooksSectionProps& props) override;

 private:
  app::Ui ui_;
  platform::reactive::Scope* scope_;
  platform::reactive::Resource<std::vector<sourcebooks::BookView>> books_;
};

// The chat's folder row: (chat number, folder text).
using FolderTarget = std::optional<std::pair<std::uint64_t, std::string>>;

struct ToolsButtonProps {
  FolderTarget folder;
  bool operator==(const ToolsButtonProps&) const = default;
};

class ToolsButton final : public platform::reactive::Component<ToolsButtonProps> {
 public:
  explicit ToolsButton(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ToolsButtonProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SourceBooksView final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return platform::reactive::component<sourcebooks::SourceBooksView>();
  }
};

class ActiveSourceBooks final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return platform::reactive::component<sourcebooks::ActiveSourceBooks>();
  }
};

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
