/*
 * Fills the app's slots with the citation and tool views, so that callers reach them through
 * `app::Slots`. Each entry is a function that builds its view or answer when called.
 */
#include "ostrel_vovi/citations_ui/slots.hpp"

#include <memory>

#include "ostrel_vovi/citations_ui/citations_ui.hpp"
#include "ostrel_vovi/tools_ui/approval.hpp"

namespace ostrel_vovi::citations_ui {

void add_answer_views(app::Slots& slots) {
  // One AnswerHtml is held by the slot's function and serves every call, so what it keeps lasts as
  // long as a copy of that function.
  auto answers = std::make_shared<AnswerHtml>();
  slots.answer_html = [answers](const app::Ui&, const CitationState* citations, std::uint64_t message,
                                const state::Text& text, const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                                const std::vector<std::string>& media) {
    return answers->render(citations, message, text.shared(), sources, media);
  };
  slots.focused = [](const app::Ui& ui, const std::optional<FocusTarget>& focus) -> std::optional<std::uint64_t> {
    // Uses the same `focused` as the panel, so both agree on the message shown, fallback included.
    auto shown = ui.workspace.with([&](const state::Workspace& w) { return focused(w, focus); });
    if (!shown) return std::nullopt;
    return shown->message;
  };
  slots.citation_panel = [] { return platform::reactive::component<CitationPanel>(); };
  slots.cite_targets = [](const std::vector<ostrel_vovi_citations::CitedSource>& sources, std::uint64_t message) {
    return platform::reactive::component<CiteTargets>(CiteTargetsProps{sources, message});
  };
  slots.message_tools = [](std::uint64_t message) {
    return platform::reactive::component<tools_ui::MessageTools>(tools_ui::MessageToolsProps{message});
  };
  slots.approval_card = [] { return platform::reactive::component<tools_ui::ApprovalCard>(); };
}

}  // namespace ostrel_vovi::citations_ui
