#pragma once
// The interface's views of model access:
// - `AccessSettings`: the settings page's "Account" section (who is signed
//   in, what inference costs, "Top up credits" and "Sign out"). It is a
//   component without props that reads the interface context, so the
//   settings page mounts it as it stands.
// - `ConnectionChoice`: the conversation view's prompt that sends a user
//   without model access to the settings' Account section.
// - `sign_out`: the interface's sign-out.
//
// Signed in: the memory connection has a hosted-service execution; without a
// memory connection (native conversations), the profile has an active
// connection of any kind. `signed_in_watch` keeps a component's own copy of
// the second half, read again whenever the access profile or the saved
// connections change.
//
// Interface thread only, except `sign_out`, which runs on a task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/reactive/component.hpp>
#include <platform/reactive/scope.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::native_access_ui {

inline constexpr std::string_view kHeading = "Account";
inline constexpr std::string_view kFreeText =
    "Ostrel Vovi is free. Top up your ostrel account with credits to run inference.";
inline constexpr std::string_view kPromptText = "Connect model access in Settings to start a conversation.";
// The notice for a saved connection document that could not be read.
inline constexpr std::string_view kSkippedPrefix = "Could not open a saved connection: ";

// The memory connection has a hosted-service execution.
bool hosted_execution(const app::Ui& ui);

// A signal of the scope: none until known, then whether the profile has an
// active connection; re-read whenever `ui.access` or `ui.connections` changes.
platform::reactive::Signal<std::optional<bool>> signed_in_watch(platform::reactive::Scope& scope, const app::Ui& ui);

// On a task: `AccessProfile::sign_out`; on success the interface's saved
// connections become empty, the page the conversation page, and the memory
// settings are re-applied (posted to the interface thread through `link`).
tl::expected<void, std::string> sign_out(const app::Ui& ui,
                                         const std::shared_ptr<native_access::AccessProfile>& profile,
                                         const platform::reactive::TaskLink& link);

class AccessSettings final : public platform::reactive::Component<> {
 public:
  explicit AccessSettings(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  platform::reactive::Scope* scope_;
  app::Ui ui_;
  platform::reactive::Signal<std::optional<bool>> signed_in_;
  // Absent until read; then the saved address, or none.
  platform::reactive::Signal<std::optional<std::optional<std::string>>> email_;
};

class ConnectionChoice final : public platform::reactive::Component<> {
 public:
  explicit ConnectionChoice(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  platform::reactive::Signal<std::optional<bool>> signed_in_;
  // The settings page's section signal, when the frame provides one.
  platform::reactive::Signal<settings::SettingsTab>* tab_;
};

}  // namespace ostrel_vovi::native_access_ui
