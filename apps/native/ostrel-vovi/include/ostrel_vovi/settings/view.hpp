#pragma once
// The settings page: a column of section tabs (built per route on every
// render) and the shown section. General holds the preferences of the
// workspace's `settings` record, the device notes, diagnostics and the about
// block; Account & access shows the access settings the frame's `Slots`
// give (`access_settings`); Tools & connections the tools panel; Memory and
// Developer exist only while a memory is open.
//
// Interface thread only (the helpers are pure).

#include <string>
#include <string_view>
#include <vector>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/settings/memory.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::settings {

// The account service's domain (the process's service settings), shown in
// the Account & access subtitle and the media texts.
std::string_view account_domain();

struct TabEntry {
  SettingsTab tab;
  std::string_view icon;
  std::string_view label;
  bool operator==(const TabEntry&) const = default;
};

// The offered tabs, in table order, for the context's route.
std::vector<TabEntry> tab_list(const app::Ui& ui);
// The tab shown for `selected`: itself when offered, else General.
SettingsTab shown_tab(const std::vector<TabEntry>& tabs, SettingsTab selected);
// Whether the appearance button for `value` is pressed when `stored` is set.
bool appearance_pressed(std::string_view stored, std::string_view value);

struct Notes {
  std::string_view device;
  std::string_view about;
};
// The device and about notes for the context's route.
Notes notes(const app::Ui& ui);

inline constexpr std::uint32_t kPreviewWorkingMs = 6000;

class SettingsView final : public platform::reactive::Component<> {
 public:
  explicit SettingsView(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  platform::reactive::Signal<SettingsTab> tab_;
};

class GeneralSettings final : public platform::reactive::Component<> {
 public:
  explicit GeneralSettings(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  const app::Slots* slots_;
  platform::reactive::Callback<void(const std::string&)> on_notice_;
};

// The Account & access section: the access settings from the frame's slots.
class NativeAccessSettings final : public platform::reactive::Component<> {
 public:
  explicit NativeAccessSettings(platform::reactive::Scope& scope) : slots_(&app::slots_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return slots_->access_settings ? slots_->access_settings() : platform::reactive::VNode();
  }

 private:
  const app::Slots* slots_;
};

class DeveloperSettings final : public platform::reactive::Component<> {
 public:
  explicit DeveloperSettings(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
};

}  // namespace ostrel_vovi::settings
