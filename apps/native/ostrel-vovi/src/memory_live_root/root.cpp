#include "ostrel_vovi/memory_live_root/root.hpp"

#include <stdexcept>
#include <utility>

#include "ostrel_vovi/app/app.hpp"

namespace ostrel_vovi::memory_live_root {

namespace {

using platform::reactive::el;
using platform::reactive::VNode;

}  // namespace

ProblemPage problem_page(std::string_view error) {
  if (error.find("already has a writer") != std::string_view::npos) {
    return {"Ostrel Vovi is already open",
            "Another Ostrel Vovi on this computer is using your memory. Quit it, then try again."};
  }
  std::string_view trimmed = error;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return {"Your memory did not open", std::string(trimmed) + ". Try again, or restart Ostrel Vovi."};
}

VNode RootStyles::render(const platform::reactive::NoProps&) { return app::style_blocks(); }

Root::Root(platform::reactive::Scope& scope) : scope_(&scope) {
  const ProfileOpener* opener = scope.use<ProfileOpener>();
  if (opener == nullptr || !opener->open) throw std::logic_error("Root needs the ProfileOpener context");
  auto open = opener->open;
  opening_ = platform::reactive::make_resource<int, native_access::profile::OpenProfile>(
      scope, "open profile", [] { return 0; },
      [open](const int&, platform::reactive::TaskLink& link) { return open(link.token()); });
}

VNode Root::render(const platform::reactive::NoProps&) {
  using platform::reactive::ResourceStatus;
  const auto& state = opening_.get();
  if (state.status == ResourceStatus::kReady && state.value) {
    const auto& opened = *state.value;
    if (!provided_ || !(*provided_ == opened)) {
      provided_ = std::make_shared<const native_access::profile::OpenProfile>(opened);
      scope_->provide(opened.access);
      scope_->provide(opened.memory);
      scope_->provide(opened.tools);
      scope_->provide(provided_);
    }
    last_error_.clear();
    return platform::reactive::component<app::App>();
  }
  if (state.status == ResourceStatus::kFailed) last_error_ = state.error;
  if (last_error_.empty()) {
    return platform::reactive::fragment(
        {platform::reactive::component<RootStyles>(),
         el("main").attr("class", "profile-problem").child(el("p").attr("role", "status").text(kOpeningText))});
  }
  const ProblemPage page = problem_page(last_error_);
  auto opening = opening_;
  return platform::reactive::fragment(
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
