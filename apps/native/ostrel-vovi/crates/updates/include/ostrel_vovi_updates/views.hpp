#pragma once
// The update views, reading the `Updater` and `Offered` contexts:
// - `UpdatePrompt`, the bar shown once an update is ready, with the button
//   that installs it and restarts; its first render starts the watch.
// - `CheckForUpdates`, the settings button that checks on request.
// Without an `Updater` neither renders anything. Interface thread only.

#include <optional>
#include <string>
#include <variant>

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

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> installing_;
  platform::reactive::Signal<std::optional<std::string>> error_;
};

namespace check_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  std::string version;
  bool operator==(const Available&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace check_state
using CheckState =
    std::variant<check_state::Idle, check_state::Checking, check_state::UpToDate, check_state::Available,
                 check_state::Failed>;

class CheckForUpdates final : public platform::reactive::Component<> {
 public:
  explicit CheckForUpdates(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<CheckState> state_;
};

}  // namespace ostrel_vovi_updates
