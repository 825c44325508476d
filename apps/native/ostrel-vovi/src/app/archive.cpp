/*
 * Builds the page that lists archived conversations, in workspace order, or a short hint when
 * there are none. The render pass reads the workspace, turns each archived chat into a row and
 * then picks between list and hint. The row buttons change nothing themselves: Restore calls the
 * shared archive action with false, and the trash button opens the delete dialog for that id.
 */
#include "ostrel_vovi/app/app.hpp"
#include "ostrel_vovi/conversation_actions.hpp"
#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::app {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

ArchiveView::ArchiveView(platform::reactive::Scope& scope) : ui_(ui_of(scope)) {}

VNode ArchiveView::render(const platform::reactive::NoProps&) {
  // The click handlers capture this local copy of Ui, so they hold no pointer to the view.
  const Ui ui = ui_;
  auto page = el("div");
  page.attr("class", "utility-page")
      .child(el("div")
                 .attr("class", "page-heading")
                 .child(el("p").attr("class", "eyebrow").text("YOUR WORK, KEPT CLOSE"))
                 .child(el("h1").text("A little room for later."))
                 .child(el("p").text("Archived conversations stay here until you need them.")));
  auto list = el("div");
  list.attr("class", "archive-list");
  bool any = false;
  for (const auto& c : ui.workspace.get().chats) {
    if (!c.archived) continue;
    any = true;
    // Copied out because c refers to an element of the workspace, which may have changed by the
    // time a button is clicked.
    const std::uint64_t id = c.id;
    list.child(el("div")
                   .key(std::to_string(id))
                   .attr("class", "archive-row")
                   .child(icons::icon("chat"))
                   .child(el("div")
                              .child(el("h2").text(c.title))
                              .child(el("p").text(std::to_string(c.messages.size()) + " messages")))
                   .child(el("button")
                              .attr("class", "button secondary")
                              .attr("type", "button")
                              .on("click", [ui, id](const Event&) { conversation_actions::archive(ui, id, false); })
                              .text("Restore"))
                   .child(el("button")
                              .attr("class", "icon-button")
                              .attr("type", "button")
                              .attr("aria-label", "Delete " + c.title)
                              .on("click", [ui, id](const Event&) { ui.open_dialog(modal::Delete{id}); })
                              .child(icons::icon("trash"))));
  }
  // With nothing archived the empty list node is simply dropped and the hint takes its place.
  if (!any) {
    page.child(el("div")
                   .attr("class", "utility-empty")
                   .child(icons::icon("archive"))
                   .child(el("h2").text("Nothing archived"))
                   .child(el("p").text("Archive a conversation from its menu to keep your sidebar clear.")));
  } else {
    page.child(std::move(list));
  }
  return page;
}

}  // namespace ostrel_vovi::app
