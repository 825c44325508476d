/*
 * Puts the updater and a shared offered-version signal into a scope, and draws the two views that
 * use them: a bar that offers an install, and a block that checks on request. Either the prompt's
 * background watch or a manual check writes a found version into that signal, and the bar renders
 * from it, so both routes bring it up. Updater calls run in spawned tasks that post their results
 * back, and signals are set in those posted callbacks. The updater must be provided before the
 * views are built, because the prompt starts its watch in its constructor.
 */
#include "ostrel_vovi_updates/views.hpp"

#include <platform/reactive/scope.hpp>
#include <platform/reactive/vdom.hpp>

#include <variant>

namespace ostrel_vovi_updates {
namespace {

namespace reactive = platform::reactive;
using reactive::el;
using reactive::VNode;

}  // namespace

void provide(reactive::Scope& scope, Updater updater) {
  scope.provide(std::move(updater));
  // Starts without a version, which keeps the bar hidden until the watch or a check sets one.
  scope.provide(Offered{scope.signal(std::optional<std::string>())});
}

UpdatePrompt::UpdatePrompt(reactive::Scope& scope)
    : scope_(&scope), installing_(scope.signal(false)), error_(scope.signal(std::optional<Failure>())) {
  const Updater* updater = scope.use<Updater>();
  const Offered* offered = scope.use<Offered>();
  // Without a watch function no task starts, but the bar can still appear through a version that a
  // manual check finds.
  if (updater == nullptr || offered == nullptr || !updater->watch) return;
  // The watch lives as long as the prompt: its scope's token ends it.
  auto watch = updater->watch;
  auto version = offered->version;
  scope.spawn("update watch", [watch, version](reactive::TaskLink& link) {
    auto found = watch(link.token());
    // Finding nothing posts nothing, so a version already offered by a manual check stays.
    if (!found) return;
    link.post([version, found = std::move(*found)] { version.set(found); });
  });
}

VNode UpdatePrompt::render(const reactive::NoProps&) {
  const Updater* updater = scope_->use<Updater>();
  const Offered* offered = scope_->use<Offered>();
  if (updater == nullptr || offered == nullptr) return VNode();
  const auto& version = offered->version.get();
  if (!version) return VNode();
  const bool installing = installing_.get();
  const auto& failure = error_.get();
  // A failure counts while the version it was recorded for is still the one on offer.
  const bool failed = failure && failure->version == *version;

  std::string status = "Ostrel Vovi " + *version + " is ready.";
  if (failed) {
    status = "The update to " + *version + " did not install: " + failure->text;
  } else if (installing) {
    status = "Installing Ostrel Vovi " + *version + "\u2026";
  }
  auto install = updater->install_now;
  auto installing_signal = installing_;
  auto error_signal = error_;
  reactive::Scope* scope = scope_;
  // The version is copied at rendering, so a failure is filed under the one the button was drawn
  // for. If 1.3.0 is offered while 1.2.0 installs, the failure is stored for 1.2.0 and the bar
  // shows 1.3.0 as ready.
  auto on_click = [install, installing_signal, error_signal, scope, offered = *version](const reactive::Event&) {
    // Reads the signal at the click, not the rendered value, so a second click before the redraw
    // starts no second install.
    if (installing_signal.peek() || !install) return;
    installing_signal.set(true);
    // Clears the old failure, since a failed status would otherwise win over the installing one
    // during a retry.
    error_signal.set(std::nullopt);
    scope->spawn("install update", [install, installing_signal, error_signal, offered](reactive::TaskLink& link) {
      std::string failure = install(link.token());
      link.post([installing_signal, error_signal, offered, failure = std::move(failure)] {
        error_signal.set(Failure{offered, failure});
        installing_signal.set(false);
      });
    });
  };
  return el("div")
      .attr("class", "update-bar")
      .attr("role", "status")
      .child(el("p").text(status))
      .child(el("button")
                 .attr("class", "button primary small")
                 .attr("type", "button")
                 .attr("id", "install-update")
                 .attr_if(installing, "disabled")
                 .on("click", on_click)
                 .text(failed ? "Try again" : "Restart to update"));
}

CheckForUpdates::CheckForUpdates(reactive::Scope& scope)
    : scope_(&scope), state_(scope.signal(CheckState{})) {}

VNode CheckForUpdates::render(const reactive::NoProps&) {
  const Updater* updater = scope_->use<Updater>();
  if (updater == nullptr) return VNode();
  const Offered* offered = scope_->use<Offered>();
  const CheckState& state = state_.get();
  using Kind = CheckState::Kind;
  const bool checking = state.kind == Kind::kChecking;

  // Stays empty while checking, so an earlier result disappears as soon as a new check starts.
  std::string status;
  if (state.kind == Kind::kUpToDate) {
    status = "Ostrel Vovi is up to date.";
  } else if (state.kind == Kind::kAvailable) {
    status = "Ostrel Vovi " + state.text + " is available. Use Restart to update to install it.";
  } else if (state.kind == Kind::kFailed) {
    status = "Could not check for updates: " + state.text;
  }

  auto check = updater->check_now;
  auto state_signal = state_;
  std::optional<reactive::Signal<std::optional<std::string>>> offered_version;
  if (offered != nullptr) offered_version = offered->version;
  reactive::Scope* scope = scope_;
  auto on_click = [check, state_signal, offered_version, scope](const reactive::Event&) {
    // An empty check function returns before the state changes, so the button is not left disabled
    // with no task to end it.
    if (state_signal.peek().kind == CheckState::Kind::kChecking || !check) return;
    state_signal.set(CheckState{CheckState::Kind::kChecking, {}});
    scope->spawn("check for updates", [check, state_signal, offered_version](reactive::TaskLink& link) {
      CheckResult result = check(link.token());
      link.post([state_signal, offered_version, result = std::move(result)] {
        // A waiting version goes both to the bar's signal and to this view's status; without a
        // provided Offered, just the status changes.
        if (const auto* waiting = std::get_if<check_result::Waiting>(&result)) {
          if (offered_version) offered_version->set(waiting->version);
          state_signal.set(CheckState{CheckState::Kind::kAvailable, waiting->version});
        } else if (const auto* failed = std::get_if<check_result::Failed>(&result)) {
          state_signal.set(CheckState{CheckState::Kind::kFailed, failed->message});
        } else {
          state_signal.set(CheckState{CheckState::Kind::kUpToDate, {}});
        }
      });
    });
  };
  return el("div")
      .attr("class", "settings-actions update-check")
      .child(el("button")
                 .attr("class", "button secondary")
                 .attr("type", "button")
                 .attr("id", "check-updates")
                 .attr_if(checking, "disabled")
                 .on("click", on_click)
                 .text(checking ? "Checking\u2026" : "Check for updates"))
      .child(el("p")
                 .attr("class", "field-hint")
                 .attr("role", "status")
                 .attr("id", "update-check-status")
                 .text(status));
}

}  // namespace ostrel_vovi_updates
