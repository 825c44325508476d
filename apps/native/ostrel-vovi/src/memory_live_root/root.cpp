/*
 * Opens the profile and shows the page that fits: an opening message, a problem page with "Try
 * again", or the app itself. The constructor sets up the opening as a resource that lets one
 * attempt run at a time. Root::render reads that resource and, on success, provides the opened
 * access, memory and tools to the scope before it shows the app. The last error is kept between
 * renders to choose between the opening and the problem page.
 */
#include "ostrel_vovi/memory_live_root/root.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel_vovi/app/app.hpp"
#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_live_root {

namespace {

using platform::reactive::el;
using platform::reactive::VNode;

}  // namespace

ProblemPage problem_page(std::string_view error) {
  // The choice rests on the wording of the error text, so this phrase must match what the storage
  // layer reports for a second writer.
  if (error.find("already has a writer") != std::string_view::npos) {
    return {"Ostrel Vovi is already open",
            "Another Ostrel Vovi on this computer is using your memory. Quit it, then try again."};
  }
  // Trailing dots are cut so that the sentence gets exactly one: "Disk full..." becomes "Disk
  // full. Try again, or restart Ostrel Vovi."
  std::string_view trimmed = error;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return {"Your memory did not open", std::string(trimmed) + ". Try again, or restart Ostrel Vovi."};
}

VNode RootStyles::render(const platform::reactive::NoProps&) { return app::style_blocks(); }

Root::Root(platform::reactive::Scope& scope) : scope_(&scope) {
  const ProfileOpener* opener = scope.use<ProfileOpener>();
  if (opener == nullptr || !opener->open) throw std::logic_error("Root needs the ProfileOpener context");
  // A copy of the opener's function, so the resource's task does not reach into the context later.
  auto open = opener->open;
  // One permit, shared by the successive runs of the resource, makes them take turns.
  auto turns = std::make_shared<platform::async::Semaphore>(1);
  // The key is the constant 0, so no change of input reopens the profile; "Try again" does it
  // through restart().
  opening_ = platform::reactive::make_resource<int, std::shared_ptr<const Opened>>(
      scope, "open profile", [] { return 0; },
      [open, turns](const int&,
                    platform::reactive::TaskLink& link) -> tl::expected<std::shared_ptr<const Opened>, std::string> {
        // Wait for the previous opening (cancelled by "Try again") to end and
        // drop what it opened; opening beside it would find its writer lock.
        auto turn = turns->acquire(link.token());
        if (!turn) return tl::unexpected(std::string("Opening was cancelled"));
        auto opened = open(link.token());
        if (!opened) return tl::unexpected(std::move(opened.error()));
        // The permit is stored with the profile and comes back when the last holder lets go of
        // Opened. As its first member it is destroyed after the profile, so the next opening
        // starts once the old one's share is gone.
        return std::make_shared<const Opened>(Opened{std::move(*turn), std::move(*opened)});
      });
}

VNode Root::render(const platform::reactive::NoProps&) {
  using platform::reactive::ResourceStatus;
  const auto& state = opening_.get();
  const auto* slots = scope_->use<app::Slots>();
  // The update prompt follows whichever page shows, so an update can be
  // offered even when the profile does not open. The page sits in a fragment
  // of its own, so the prompt keeps its place (and its running watch or
  // install) when one page replaces another.
  auto with_prompt = [slots](std::vector<VNode> page) {
    std::vector<VNode> shown{platform::reactive::fragment(std::move(page))};
    if (slots != nullptr && slots->update_prompt) shown.push_back(slots->update_prompt());
    return platform::reactive::fragment(std::move(shown));
  };
  if (state.status == ResourceStatus::kReady && state.value && *state.value) {
    const auto& opened = (*state.value)->profile;
    // Contexts are provided again when the opened profile differs from the last one, not on each
    // render. This must happen before App is returned, since App is drawn under this scope.
    if (!provided_ || !(*provided_ == opened)) {
      provided_ = std::make_shared<const native_access::profile::OpenProfile>(opened);
      scope_->provide(opened.access);
      scope_->provide(opened.memory);
      scope_->provide(opened.tools);
      scope_->provide(provided_);
    }
    // Forgets an earlier failure, so a later opening starts with the plain opening message.
    last_error_.clear();
    return with_prompt({platform::reactive::component<app::App>()});
  }
  // The error stays while a retry runs, so the problem page remains in view until the retry
  // succeeds or brings another error.
  if (state.status == ResourceStatus::kFailed) last_error_ = state.error;
  if (last_error_.empty()) {
    return with_prompt(
        {platform::reactive::component<RootStyles>(),
         el("main").attr("class", "profile-problem").child(el("p").attr("role", "status").text(kOpeningText))});
  }
  const ProblemPage page = problem_page(last_error_);
  // The click handler keeps its own copy of the resource handle, as it runs after render has
  // returned.
  auto opening = opening_;
  return with_prompt(
      {platform::reactive::component<RootStyles>(),
       el("main")
           .attr("class", "profile-problem")
           .attr("role", "alert")
           .child(el("span").attr("class", "brand-mark").attr("aria-hidden", "true"))
           .child(el("h1").text(page.title))
           .child(el("p").text(page.message))
           .child(el("button")
                      .attr("class", "button primary")
                      .attr("type", "button")
                      .attr("id", "profile-retry")
                      .on("click", [opening](const platform::reactive::Event&) { opening.restart(); })
                      .text("Try again"))});
}

}  // namespace ostrel_vovi::memory_live_root
