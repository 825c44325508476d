#pragma once
// The update views, reading the `Updater` and `Offered` contexts:
// - `UpdatePrompt`, the bar shown once an update is ready, with the button
//   that installs it and restarts; its first render starts the watch.
// - `CheckForUpdates`, the settings button that checks on request.
// Without an `Updater` neither renders anything. Interface thread only.

#include <optional>
#include <string>

#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi_updates/updater.hpp"

namespace platform::reactive {
class Scope;
}

namespace ostrel_vovi_updates {

// The version of the update that waits, set by the watch or a check and
// never cleared; provided at the root next to the `Updater`.
struct Offered {
  platform::reactive::Signal<std::optional<std::string>> version;
};

// Provides `updater` and a fresh `Offered` in `scope` (the root).
void provide(platform::reactive::Scope& scope, Updater updater);

class UpdatePrompt final : public platform::reactive::Component<> {
 public:
  explicit UpdatePrompt(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

  // Why installing a version failed. It is shown while that version is the
  // one offered: a newer offer is ready to install, not failed.
  struct Failure {
    std::string version;
    std::string text;
    bool operator==(const Failure&) const = default;
  };

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> installing_;
  platform::reactive::Signal<std::optional<Failure>> error_;
};

// The check button's state: Idle, Checking, UpToDate, Available (with the
// version) or Failed (with the message).
struct CheckState {
  enum class Kind { kIdle, kChecking, kUpToDate, kAvailable, kFailed };
  Kind kind = Kind::kIdle;
  std::string text;  // the version (Available) or the message (Failed)
  bool operator==(const CheckState&) const = default;
};

class CheckForUpdates final : public platform::reactive::Component<> {
 public:
  explicit CheckForUpdates(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<CheckState> state_;
};

}  // namespace ostrel_vovi_updates
