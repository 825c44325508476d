/*
 * Ties the citation panel and the citation targets of an answer to one shared CitationState.
 * Opening a target clears `closed` and sets the focus; the panel resolves that focus to a message
 * with sources, and its handlers write back to the same state. Without a CitationState both render
 * nothing.
 */
#include <ostrel_vovi_citations/panel.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/citations_ui/citations_ui.hpp"

namespace ostrel_vovi::citations_ui {

// What the panel shows now, for its handlers.
struct CitationPanel::Shown {
  std::uint64_t message = 0;
  std::optional<std::uint32_t> selected;
};

CitationPanel::CitationPanel(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)), state_(scope.use<CitationState>()), shown_(std::make_shared<Shown>()) {
  if (state_ == nullptr) return;
  const CitationState state = *state_;
  const auto shown = shown_;
  onselect_ = [state, shown](std::uint32_t n) {
    // Choosing the selected number again clears it but keeps the message in focus: with 3
    // selected, 3 gives none and 5 gives 5.
    if (shown->selected == n) {
      state.focus.set(FocusTarget{shown->message, std::nullopt});
    } else {
      state.focus.set(FocusTarget{shown->message, n});
    }
  };
  onclose_ = [state] {
    state.focus.set(std::nullopt);
    state.closed.set(true);
  };
  const app::Ui ui = ui_;
  onlink_ = [ui](const std::string& url) {
    if (ui.reactor != nullptr) bridge::open_url(*ui.reactor, url);
  };
}

platform::reactive::VNode CitationPanel::render(const platform::reactive::NoProps&) {
  if (state_ == nullptr || state_->closed.get()) return {};
  const auto& focus = state_->focus.get();
  auto shown = ui_.workspace.with([&](const state::Workspace& w) { return focused(w, focus); });
  if (!shown) return {};
  // Stored for onselect_, which must act on the message on screen. That may be the fallback picked
  // by `focused` and not the one named in the focus.
  shown_->message = shown->message;
  shown_->selected = shown->selected;
  return platform::reactive::component<ostrel_vovi_citations::panel::CitationPanel>(
      ostrel_vovi_citations::panel::CitationPanelProps{std::move(shown->sources), shown->selected, onselect_, onclose_,
                                                       onlink_});
}

CiteTargets::CiteTargets(platform::reactive::Scope& scope) : state_(scope.use<CitationState>()) {
  if (state_ == nullptr) return;
  const CitationState state = *state_;
  onopen_ = [state](std::pair<std::uint64_t, std::uint32_t> target) {
    state.closed.set(false);
    state.focus.set(FocusTarget{target.first, target.second});
  };
}

platform::reactive::VNode CiteTargets::render(const CiteTargetsProps& props) {
  if (state_ == nullptr) return {};
  return platform::reactive::component<ostrel_vovi_citations::panel::CiteTargets>(
      ostrel_vovi_citations::panel::CiteTargetsProps{props.message, props.sources, onopen_});
}

}  // namespace ostrel_vovi::citations_ui
