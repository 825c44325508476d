/*
 * Shows the account section of the settings and the prompt to set up access, and carries out
 * signing out. The components share the signals in app::Ui; whether the user is signed in comes
 * from the memory connection if there is one, otherwise from signed_in_watch. Profile calls that
 * take a token run in spawned tasks, and their results reach the signals through link.post.
 * Signing out changes the profile first, then the interface, and then has the memory follow.
 */
#include "ostrel_vovi/native_access_ui.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <platform/log/log.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/memory_live/apply.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::native_access_ui {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::Scope;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;
using ConnectionList = std::shared_ptr<const std::vector<native_access::Connection>>;

const platform::log::Logger kAccessUiLog{"ostrel_vovi::native_access_ui"};

// Whether the user counts as signed in: with a memory connection, when it has
// an execution; without one (native conversations), from a component's watch.
bool counts_signed_in(const app::Ui& ui, const Signal<std::optional<bool>>& watch) {
  if (ui.memory.get()) return hosted_execution(ui);
  // No answer yet counts as signed out here, while ConnectionChoice::render takes it as signed in.
  return watch.get().value_or(false);
}

}  // namespace

bool hosted_execution(const app::Ui& ui) {
  const std::shared_ptr<const memory_ui::MemoryConnection> memory = ui.memory.get();
  // A memory connection without an execution gives false, just like no connection at all.
  return memory && memory->execution.has_value();
}

Signal<std::optional<bool>> signed_in_watch(Scope& scope, const app::Ui& ui) {
  Signal<std::optional<bool>> signed_in = scope.signal(std::optional<bool>());
  // Only the latest check may answer.
  auto generation = std::make_shared<std::uint64_t>(0);
  Scope* owner = &scope;
  // The effect reads the connection list without using it, so that a change to the list starts a
  // new check, as a change of profile does.
  scope.effect([owner, ui, signed_in, generation] {
    std::shared_ptr<native_access::AccessProfile> profile = ui.access.get();
    (void)ui.connections.get();
    // Counted up before the test for a profile, so that losing the profile also outdates a running
    // check. If check 1 is under way when the profile goes, the number becomes 2 and the answer of
    // check 1 is dropped.
    const std::uint64_t mine = ++*generation;
    if (!profile) {
      // Back to unknown, which is not the same as a check that found no connection.
      signed_in.set(std::nullopt);
      return;
    }
    owner->spawn("signed-in check", [profile, signed_in, generation, mine](TaskLink& link) {
      auto active = profile->active_connection(link.token());
      // A failed lookup gives false, the same as a lookup that finds no active connection.
      const bool has = active && active->has_value();
      link.post([signed_in, generation, mine, has] {
        // Compared in the posted callback and not in the task, because a newer check may start
        // between posting and running.
        if (*generation == mine) signed_in.set(has);
      });
    });
  });
  return signed_in;
}

tl::expected<void, std::string> sign_out(const app::Ui& ui,
                                         const std::shared_ptr<native_access::AccessProfile>& profile,
                                         const TaskLink& link) {
  // On failure nothing in the interface has changed yet, so the list and the page stay as they
  // were.
  if (auto out = profile->sign_out(link.token()); !out) return out;
  kAccessUiLog.info("Signed out");
  link.post([ui] {
    ui.connections.set(std::make_shared<const std::vector<native_access::Connection>>());
    ui.page.set(app::Page::kChats);
  });
  // Has to follow profile->sign_out, so that it meets the profile already signed out. Its outcome
  // does not enter into the returned result.
  memory_live::apply(link, ui, profile);
  return {};
}

// --- AccessSettings ---

AccessSettings::AccessSettings(Scope& scope)
    : scope_(&scope),
      ui_(app::ui_of(scope)),
      signed_in_(signed_in_watch(scope, ui_)),
      email_(scope.signal(std::optional<std::optional<std::string>>())) {
  // Loads once, for the profile present at construction; peek reads the signal without following
  // it.
  const std::shared_ptr<native_access::AccessProfile> profile = ui_.access.peek();
  if (!profile) return;
  const app::Ui ui = ui_;
  auto email = email_;
  scope.spawn("account settings", [ui, profile, email](TaskLink& link) {
    auto listing = profile->listed_connections(link.token());
    std::optional<std::string> address = profile->account_email(link.token());
    link.post([ui, email, address = std::move(address), listing = std::move(listing)]() mutable {
      // The outer optional says that the lookup has ended, the inner one whether there is an
      // address. It is set before the listing is tested, so a failed listing does not hold back
      // the address.
      email.set(std::optional<std::optional<std::string>>(std::move(address)));
      // A failed listing keeps the list the interface has.
      if (!listing) return;
      ui.connections.set(
          std::make_shared<const std::vector<native_access::Connection>>(std::move(listing->connections)));
      if (!listing->skipped.empty()) {
        // The notice names only the first skipped connection, however many there are.
        const auto& first = listing->skipped.front();
        ui.notice.set(std::string(kSkippedPrefix) + first.name + " (" + first.error + ")");
      }
    });
  });
}

VNode AccessSettings::render(const platform::reactive::NoProps&) {
  const std::shared_ptr<native_access::AccessProfile> profile = ui_.access.get();
  if (!profile) return {};
  const native_access::ServiceSettings& settings = profile->settings();
  std::size_t models = 0;
  if (const ConnectionList list = ui_.connections.get()) {
    // The largest list counts, not the sum: connections with 3 and 5 models show 5. Without a list
    // the count stays 0.
    for (const auto& c : *list) models = std::max(models, c.models.size());
  }

  auto section = el("section").attr("class", "settings-section").attr("aria-labelledby", "access-heading");
  section.child(el("h2").attr("id", "access-heading").text(kHeading));
  if (!counts_signed_in(ui_, signed_in_)) {
    section.child(el("p")
                      .attr("class", "settings-description")
                      .text("Sign in to your " + settings.display_domain +
                            " account to start. The app is free; topping up credits pays for inference."));
    return section;
  }
  const std::optional<std::optional<std::string>> email = email_.get();
  // The domain stands in both while the address is still being looked up and when there is none.
  const std::string who = email && *email ? **email : "Signed in to " + settings.display_domain;
  section.child(el("div")
                    .attr("class", "preference-row")
                    .child(el("div")
                               .child(el("strong").text(who))
                               .child(el("p").text("Inference runs on " + settings.api_host +
                                                   ", paid from your ostrel credits \u00B7 " + std::to_string(models) +
                                                   " models")))
                    .child(el("span").attr("class", "neutral-badge").text("Connected")));
  section.child(el("p").attr("class", "settings-description").text(kFreeText));

  const app::Ui ui = ui_;
  // The click handlers capture the root scope and copies, not this, since the component may be
  // gone before a sign-out ends.
  Scope* root = &scope_->reactor().root();
  // settings is a reference obtained from the profile; the copy frees the handler from its
  // lifetime.
  const std::string account_web = settings.account_web;
  section.child(
      el("div")
          .attr("class", "settings-actions")
          .child(el("button")
                     .attr("class", "button primary")
                     .attr("type", "button")
                     .on("click", [ui, account_web](const Event&) {
                       if (ui.reactor != nullptr) bridge::open_url(*ui.reactor, account_web);
                     })
                     .text("Top up credits"))
          .child(el("button")
                     .attr("class", "button secondary")
                     .attr("type", "button")
                     .on("click",
                         [ui, profile, root](const Event&) {
                           // The sign-out outlives this view.
                           root->spawn("sign out", [ui, profile](TaskLink& link) {
                             auto out = sign_out(ui, profile, link);
                             // sign_out only returns its error, so it is shown here, by way of
                             // post because this code runs in a task.
                             if (!out) link.post([ui, error = out.error()] { ui.notice.set(error); });
                           });
                         })
                     .text("Sign out")));
  return section;
}

// --- ConnectionChoice ---

ConnectionChoice::ConnectionChoice(Scope& scope)
    : ui_(app::ui_of(scope)),
      signed_in_(signed_in_watch(scope, ui_)),
      tab_(scope.use<Signal<settings::SettingsTab>>()) {}

VNode ConnectionChoice::render(const platform::reactive::NoProps&) {
  // No prompt without a profile, while the interface is busy or while a session is open.
  if (!ui_.access.get() || ui_.busy.get() || ui_.session.get()) return {};
  // Past this line a memory connection, if there is one, has no execution, and the prompt appears
  // without asking the watch.
  if (hosted_execution(ui_)) return {};
  // Without a memory connection the watch decides; unknown yet counts as
  // signed in, so the prompt does not flash.
  if (!ui_.memory.get() && signed_in_.get().value_or(true)) return {};
  const app::Ui ui = ui_;
  // Copied out of the member so that the handler holds the signal's pointer and not this.
  Signal<settings::SettingsTab>* tab = tab_;
  return el("div")
      .attr("class", "connection-choice")
      .child(el("p").text(kPromptText))
      .child(el("button")
                 .attr("class", "button primary")
                 .on("click", [ui, tab](const Event&) { settings::open_settings(ui, tab, settings::SettingsTab::kAccess); })
                 .text("Set up access"));
}

}  // namespace ostrel_vovi::native_access_ui
