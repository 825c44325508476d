/*
 * Draws a top bar button that moves the focus to the field with id "sourcebook-new-name", provided
 * that at least one SourceBook is counted.
 */
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::tools_ui {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

VNode SourceBooksTopbarActions::render(const platform::reactive::NoProps&) {
  // Read so that the action follows the memory connection coming or going.
  (void)ui_.memory.get();
  // An unset slot gives no count, which hides the button just as a count of zero does.
  const std::optional<std::uint64_t> count = slots_->sourcebook_count ? slots_->sourcebook_count(ui_) : std::nullopt;
  if (!count || *count == 0) return {};
  const app::Ui ui = ui_;
  return el("button")
      .attr("class", "button small")
      .attr("type", "button")
      .on("click",
          [ui](const Event&) {
            if (ui.reactor != nullptr) bridge::focus(*ui.reactor, "sourcebook-new-name");
          })
      .child(icons::icon("plus"))
      .text("New SourceBook");
}

}  // namespace ostrel_vovi::tools_ui
