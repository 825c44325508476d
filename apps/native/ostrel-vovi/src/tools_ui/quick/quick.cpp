/*
 * Draws three rows of the quick tools menu that keep no state: each turns its props into a label
 * or button and reports a click through a callback. The callbacks are copied into the handlers and
 * tested before the call, so a row without one simply does nothing of its own.
 */
#include "ostrel_vovi/tools_ui/quick.hpp"

#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::tools_ui::quick {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

// A label with a "for" attribute makes the browser open the input with id "file-picker" by itself;
// onpick runs in addition to that.
VNode AttachFiles::render(const AttachFilesProps& props) {
  return el("label")
      .attr("class", "quick-tools-manage quick-attach")
      .attr("id", "quick-attach")
      .attr("for", "file-picker")
      .on("click",
          [pick = props.onpick](const Event&) {
            if (pick) pick();
          })
      .child(icons::icon("attach"))
      .child(el("span").text("Attach files"));
}

// The callback receives the chat captured at render, not one looked up at the click.
VNode FolderRow::render(const FolderRowProps& props) {
  return el("button")
      .attr("class", "quick-tool-row quick-folder")
      .attr("id", "quick-folder")
      .attr("type", "button")
      .attr("aria-label", "Choose working folder")
      .on("click",
          [choose = props.onchoose, chat = props.chat](const Event&) {
            if (choose) choose(chat);
          })
      .child(el("span").attr("class", "quick-sourcebook-name").child(icons::icon("folder")).child(el("span").text(props.folder)))
      .child(el("span").attr("class", "menu-shortcut").text("Change"));
}

VNode ManageTools::render(const ManageToolsProps& props) {
  return el("button")
      .attr("class", "quick-tools-manage")
      .attr("type", "button")
      .on("click",
          [open = props.onopen](const Event&) {
            if (open) open();
          })
      .child(icons::icon("settings"))
      .child(el("span").text("Tools & connections\u2026"));
}

}  // namespace ostrel_vovi::tools_ui::quick
