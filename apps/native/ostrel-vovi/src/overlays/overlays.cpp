/*
 * Builds the app's modal dialog and carries out what its buttons ask for. The modal signal picks
 * the content: render turns its current alternative into a label and a body, and the handlers
 * dismiss or replace it through their copy of Ui. Saving a folder, deleting and renaming share one
 * order of dispatch: the memory route when ui.memory is set, then the native route when there is
 * an engine, otherwise a direct edit of the local workspace. A routed action returns without
 * dismissing the dialog here, while a local one dismisses it once the change is made.
 */
#include "ostrel_vovi/overlays.hpp"

#include <utility>

#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/app/app.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation_actions.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::overlays {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::VNode;

const platform::log::Logger kOverlaysLog{"ostrel_vovi::overlays"};

VNode close_button(const app::Ui& ui, bool autofocus, std::string label = "Close dialog") {
  auto b = el("button");
  b.attr("class", "icon-button").attr("type", "button").attr("aria-label", std::move(label));
  b.attr_if(autofocus, "autofocus");
  b.on("click", [ui](const Event&) { ui.dismiss(); }).child(icons::icon("close"));
  return b;
}

// close_autofocus is for a dialog with no control of its own to focus, such as the shortcut list;
// the two forms and the delete confirmation put autofocus elsewhere.
VNode heading(const app::Ui& ui, std::string title, bool close_autofocus = false) {
  return el("div").attr("class", "dialog-heading").child(el("h2").text(title)).child(close_button(ui, close_autofocus));
}

// Returns a copy, so the text stays valid when the workspace changes later. The fallback covers an
// id that the workspace does not hold.
std::string title_of(const state::Workspace& w, std::uint64_t id, std::string fallback) {
  const state::Conversation* c = w.find(id);
  return c != nullptr ? c->title : std::move(fallback);
}

// The focus starts on Cancel, so pressing Enter as the dialog opens deletes nothing. Archiving is
// offered first, as the way out that keeps the conversation.
VNode delete_confirmation(const app::Ui& ui, std::uint64_t id) {
  const std::string title = title_of(ui.workspace.get(), id, "this conversation");
  return el("div")
      .attr("class", "dialog-content")
      .child(heading(ui, "Delete \u201C" + title + "\u201D?"))
      .child(el("p").text(
          "This removes the conversation and its attachments from this device. You can archive it instead if you may "
          "need it later."))
      .child(el("div")
                 .attr("class", "dialog-actions")
                 .child(el("button")
                            .attr("class", "button ghost push")
                            .attr("type", "button")
                            .on("click",
                                [ui, id](const Event&) {
                                  conversation_actions::archive(ui, id, true);
                                  ui.dismiss();
                                })
                            .text("Archive instead"))
                 .child(el("button")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .attr("autofocus", "")
                            .on("click", [ui](const Event&) { ui.dismiss(); })
                            .text("Cancel"))
                 .child(el("button")
                            .attr("class", "button destructive")
                            .attr("type", "button")
                            .on("click", [ui, id](const Event&) { delete_conversation(ui, id); })
                            .text("Delete conversation")));
}

// Display text only: no key is bound here, so a changed shortcut has to be changed in this table
// too. Esc is handled by the keydown handler in Overlays::render.
VNode shortcut_list(const app::Ui& ui) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"Search conversations", {"Ctrl", "K"}},
      {"New conversation", {"Ctrl", "Shift", "N"}},
      {"Settings", {"Ctrl", ","}},
      {"Send message", {"Enter"}},
      {"New line", {"Shift", "Enter"}},
      {"Close dialog or menu", {"Esc"}},
  };
  auto list = el("dl");
  list.attr("class", "shortcut-list");
  for (const auto& [what, keys] : rows) {
    auto dd = el("dd");
    for (const auto& k : keys) dd.child(el("kbd").text(k));
    list.child(el("div").child(el("dt").text(what)).child(std::move(dd)));
  }
  return el("div")
      .attr("class", "dialog-content")
      .child(heading(ui, "Keyboard shortcuts", true))
      .child(std::move(list))
      .child(el("p").attr("class", "field-help").text(
          "Change Enter-to-send in Settings. In an image collection, use \u2190 and \u2192 to browse."));
}

VNode image_viewer(const app::Ui& ui, const app::modal::Media& media) {
  std::string src, caption;
  // An index past the end, or an empty list, leaves both strings empty instead of reading outside
  // items.
  if (media.index < media.items.size()) std::tie(src, caption) = media.items[media.index];
  std::vector<VNode> parts;
  parts.push_back(el("div")
                      .attr("class", "viewer-toolbar")
                      .child(el("p").attr("id", "viewer-caption").text(caption))
                      .child(close_button(ui, true, "Close image viewer")));
  parts.push_back(el("img").attr("class", "viewer-image").attr("src", src).attr("alt", caption));
  // One image has nowhere to step to, so the arrows and the counter appear from two up. The
  // counter is one-based: index 0 of 3 shows 1 / 3.
  if (media.items.size() >= 2) {
    parts.push_back(
        el("div")
            .attr("class", "viewer-navigation")
            .child(el("button")
                       .attr("class", "icon-button")
                       .attr("type", "button")
                       .attr("aria-label", "Previous image")
                       .on("click", [ui](const Event&) { step_media(ui, -1); })
                       .child(icons::icon("left")))
            .child(el("p")
                       .attr("role", "status")
                       .attr("aria-live", "polite")
                       .text(std::to_string(media.index + 1) + " / " + std::to_string(media.items.size())))
            .child(el("button")
                       .attr("class", "icon-button")
                       .attr("type", "button")
                       .attr("aria-label", "Next image")
                       .on("click", [ui](const Event&) { step_media(ui, 1); })
                       .child(icons::icon("arrow"))));
  }
  return platform::reactive::fragment(std::move(parts));
}

}  // namespace

// Moves the viewer by step images and wraps at both ends. The arrow keys call it whatever dialog
// is open, so it does nothing unless the modal is a Media with items.
void step_media(const app::Ui& ui, std::int64_t step) {
  const auto* media = std::get_if<app::modal::Media>(&ui.modal.peek());
  if (media == nullptr || media->items.empty()) return;
  const auto count = static_cast<std::int64_t>(media->items.size());
  // Both operands are reduced first, so the sum stays small and cannot overflow, however large
  // step is. With 3 images, index 2 and step 1 give 3 % 3 = 0, the first image.
  std::int64_t next = (static_cast<std::int64_t>(media->index % media->items.size()) + step % count) % count;
  // C++ keeps the sign of the dividend in %: index 0 and step -1 of 3 give -1, which becomes 2,
  // the last image.
  if (next < 0) next += count;
  // media points into the signal's own value, so the change is made on a copy and published with
  // set.
  app::modal::Media moved = *media;
  moved.index = static_cast<std::size_t>(next);
  ui.modal.set(std::move(moved));
}

// Sends the path on as it was typed. When a route is due but not installed, the request ends with
// a warning and does not fall through to the local workspace.
void save_folder(const app::Ui& ui, std::uint64_t id, std::string path) {
  if (ui.memory.peek()) {
    if (ui.memory_route) ui.memory_route->folder(ui, id, std::move(path));
    else kOverlaysLog.warn("No memory route for the working folder");
    return;
  }
  if (ui.engine()) {
    const auto& sessions = ui.sessions.peek();
    // Ids count from 1 while the list counts from 0, so id 3 reads sessions[2]. 0 stays 0, because
    // 0 - 1 would wrap to the largest unsigned value. An id beyond the list ends the call without
    // a message.
    const std::uint64_t at = id == 0 ? 0 : id - 1;
    if (at >= sessions.size()) return;
    if (ui.native_route) ui.native_route->folder(ui, sessions[at], std::move(path));
    else kOverlaysLog.warn("No native route for the working folder");
    return;
  }
  bool set = false;
  // set carries the workspace's verdict out of the update. If it refuses, the dialog stays open
  // with the typed path still in the form.
  ui.workspace.update([&](state::Workspace& w) { set = w.set_working_folder(id, path); });
  if (set) ui.dismiss();
}

void delete_conversation(const app::Ui& ui, std::uint64_t id) {
  if (ui.memory.peek()) {
    if (ui.memory_route) ui.memory_route->delete_chat(ui, id);
    else kOverlaysLog.warn("No memory route for delete");
    return;
  }
  if (ui.engine()) {
    if (ui.native_route) ui.native_route->manage(ui, id, app::manage::Delete{});
    else kOverlaysLog.warn("No native route for delete");
    return;
  }
  ui.workspace.update([&](state::Workspace& w) {
    std::erase_if(w.chats, [id](const state::Conversation& c) { return c.id == id; });
    // Clear the selection along with the chat, or active would name a conversation that find no
    // longer returns.
    if (w.active == id) w.active.reset();
  });
  ui.dismiss();
  ui.notice.set(std::string(app::kDeletedNotice));
}

// The routes get the name untrimmed and uncut; the trimming and the length limit below apply to
// the local workspace only.
void rename_conversation(const app::Ui& ui, std::uint64_t id, const std::string& name) {
  if (ui.memory.peek()) {
    if (ui.memory_route) ui.memory_route->rename_chat(ui, id, name);
    else kOverlaysLog.warn("No memory route for rename");
    return;
  }
  if (ui.engine()) {
    if (ui.native_route) ui.native_route->manage(ui, id, app::manage::Rename{name});
    else kOverlaysLog.warn("No native route for rename");
    return;
  }
  const std::string_view trimmed = platform::text::trim(name);
  // Checked before the update, so a blank name or an unknown id changes nothing and leaves the
  // dialog open.
  if (trimmed.empty() || ui.workspace.peek().find(id) == nullptr) return;
  ui.workspace.update([&](state::Workspace& w) {
    // Trimmed first, then cut, so leading spaces do not use up the limit. trimmed is only a view
    // into name, so the title is stored as a string of its own.
    if (auto* c = w.find(id)) c->title = std::string(platform::text::first_chars(trimmed, kRenameChars));
  });
  ui.dismiss();
}

Overlays::Overlays(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)), slots_(&app::slots_of(scope)) {}

VNode Overlays::render(const platform::reactive::NoProps&) {
  const app::Ui ui = ui_;
  const app::Modal modal = ui.modal.get();
  std::string cls = "app-dialog";
  std::string label = "Keyboard shortcuts";
  VNode content;
  // The memory forms come from makers in the slots. Calling an empty std::function would throw, so
  // a maker that is not installed gives an empty body. The key joins prefix and id, which keeps
  // the forms of one memory apart: "rename-x" and "forget-x".
  auto memory_form = [](const std::function<VNode(const std::string&)>& maker, const std::string& id,
                        const std::string& prefix) {
    if (!maker) return VNode();
    return platform::reactive::fragment({maker(id)}, prefix + id);
  };
  // The branches compare exact types, and an alternative that matches none compiles silently and
  // leaves the content empty, so a new kind of modal needs its branch here.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, app::modal::Folder>) {
          label = "Working folder";
          // The id is in the key, so that opening the dialog for another conversation makes a new
          // form that seeds itself again. The prefix keeps it apart from the rename form, whose
          // key is the bare id.
          content = platform::reactive::component<FolderForm>(FormProps{m.id}, "folder-" + std::to_string(m.id));
        } else if constexpr (std::is_same_v<M, app::modal::Rename>) {
          label = "Rename conversation";
          content = platform::reactive::component<RenameForm>(FormProps{m.id}, std::to_string(m.id));
        } else if constexpr (std::is_same_v<M, app::modal::Delete>) {
          label = "Delete conversation";
          content = delete_confirmation(ui, m.id);
        } else if constexpr (std::is_same_v<M, app::modal::Shortcuts>) {
          content = shortcut_list(ui);
        } else if constexpr (std::is_same_v<M, app::modal::Tools>) {
          cls = "app-dialog tools-app-dialog";
          label = "Tools & Connections";
          content = platform::reactive::component<tools_ui::ToolsDialog>();
        } else if constexpr (std::is_same_v<M, app::modal::Media>) {
          cls = "app-dialog media-dialog";
          label = "Image viewer";
          content = image_viewer(ui, m);
        } else if constexpr (std::is_same_v<M, app::modal::RenameMemory>) {
          label = "Rename memory";
          content = memory_form(slots_->rename_memory_form, m.id, "rename-");
        } else if constexpr (std::is_same_v<M, app::modal::ForgetMemory>) {
          label = "Forget memory";
          content = memory_form(slots_->forget_memory_form, m.id, "forget-");
        } else if constexpr (std::is_same_v<M, app::modal::AbsorbMemory>) {
          label = "Absorb memory";
          content = memory_form(slots_->absorb_memory_form, m.id, "absorb-");
        }
      },
      modal);
  // Escape is prevented so that the browser does not close the dialog element on its own; closing
  // goes through ui.dismiss. The arrows are not prevented, so they still move the caret in a text
  // field. The handler below tests the same three keys, so keep the two in step.
  EventRules keys;
  keys.prevent = {Match().key("Escape")};
  keys.only = {Match().key("Escape"), Match().key("ArrowLeft"), Match().key("ArrowRight")};
  return el("dialog")
      .attr("id", std::string(app::kDialogId))
      .attr("class", cls)
      .attr("aria-label", label)
      .on(
          "keydown",
          [ui](const Event& e) {
            if (e.key() == "Escape") ui.dismiss();
            else if (e.key() == "ArrowLeft") step_media(ui, -1);
            else if (e.key() == "ArrowRight") step_media(ui, 1);
          },
          keys)
      .child(std::move(content));
}

RenameForm::RenameForm(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)), name_(scope.signal(std::string())) {}

VNode RenameForm::render(const FormProps& props) {
  // Typing changes name_, and name.get() below makes that draw the form again. Without started_
  // each keystroke would put the stored title back.
  if (!started_) {
    started_ = true;
    name_.set(title_of(ui_.workspace.peek(), props.id, std::string()));
  }
  const app::Ui ui = ui_;
  const auto name = name_;
  const std::uint64_t id = props.id;
  // get, not peek: Save has to switch between enabled and disabled as the text changes. The submit
  // handler and the initial value use peek, which reads without that tie.
  const bool blank = platform::text::is_blank(name.get());
  return el("form")
      .attr("class", "dialog-content")
      .on(
          "submit", [ui, name, id](const Event&) { rename_conversation(ui, id, name.peek()); },
          EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}})
      .child(heading(ui, "Rename conversation"))
      .child(el("label").attr("class", "field-label").attr("for", "conversation-name").text("Name"))
      .child(el("input")
                 .attr("class", "text-input")
                 .attr("id", "conversation-name")
                 .attr("name", "conversation-name")
                 .attr("autofocus", "")
                 .attr("maxlength", "80")
                 .initial_value(name.peek())
                 .on("input", [name](const Event& e) { name.set(std::string(e.value())); }))
      .child(el("div")
                 .attr("class", "dialog-actions")
                 .child(el("button")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .on("click", [ui](const Event&) { ui.dismiss(); })
                            .text("Cancel"))
                 .child(el("button")
                            .attr("class", "button primary")
                            .attr("type", "submit")
                            .attr_if(blank, "disabled")
                            .text("Save")));
}

FolderForm::FolderForm(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)), chooser_(scope.use<app::FolderChooser>()), path_(scope.signal(std::string())) {}

VNode FolderForm::render(const FormProps& props) {
  // Seeded once, as in RenameForm. A missing conversation and one without a folder both start with
  // an empty path, which stands for no folder.
  if (!started_) {
    started_ = true;
    const state::Conversation* c = ui_.workspace.peek().find(props.id);
    path_.set(c != nullptr && c->working_folder ? *c->working_folder : std::string());
  }
  const app::Ui ui = ui_;
  const auto path = path_;
  const std::uint64_t id = props.id;
  const app::FolderChooser* chooser = chooser_;
  // Both steps are needed: the input takes the path as its initial value only, so setting the
  // signal alone would leave the old text on screen, and setting the field alone would submit the
  // old path. Without a reactor just the signal changes.
  auto show = [ui, path](std::string text) {
    path.set(text);
    if (ui.reactor != nullptr) bridge::set_field(*ui.reactor, "working-folder-path", text);
  };
  const bool engine = ui.engine();
  return el("form")
      .attr("class", "dialog-content")
      .on(
          "submit", [ui, path, id](const Event&) { save_folder(ui, id, path.peek()); },
          EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}})
      .child(heading(ui, "Working folder"))
      .child(el("p").text(
          "Choose a folder for this conversation, or continue without one. This choice is fixed after your first "
          "message."))
      .child(el("label").attr("class", "field-label folder-path-label").attr("for", "working-folder-path").text(
          "Folder path"))
      .child(el("input")
                 .attr("class", "text-input")
                 .attr("id", "working-folder-path")
                 .attr("name", "working-folder")
                 .attr("autofocus", "")
                 .attr("placeholder", "No folder")
                 .initial_value(path.peek())
                 .on("input", [path](const Event& e) { path.set(std::string(e.value())); }))
      .child(el("div")
                 .attr("class", "folder-form-actions")
                 .child(el("label")
                            .attr("class", "button secondary folder-browse")
                            .child(icons::icon("folder"))
                            .child(el("span").text("Browse folders"))
                            .child(el("input")
                                       .attr("class", "file-input")
                                       .attr("type", "file")
                                       .attr("directory", "")
                                       .attr("webkitdirectory", "")
                                       .attr("aria-label", "Browse folders")
                                       // The page's picker gives no absolute path: the native chooser does.
                                       .on(
                                           "click",
                                           [chooser, show](const Event&) {
                                             // Either no chooser is provided or its function is
                                             // empty; then the click does nothing and the path can
                                             // still be typed.
                                             if (chooser == nullptr || !chooser->choose) return;
                                             auto chosen = chooser->choose("Choose a working folder");
                                             // No choice leaves the present path as it is, unlike
                                             // the No folder button, which clears it.
                                             if (!chosen) return;
                                             std::string text;
                                             platform::text::append_lossy_utf8(text, chosen->string());
                                             show(std::move(text));
                                           },
                                           EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}})))
                 .child(el("button")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .on("click", [show](const Event&) { show(std::string()); })
                            .text("No folder")))
      .child(el("p").attr("class", "field-help").text(
          engine ? "Read & search is available in this folder. Manage edits, commands and external servers in Tools & "
                   "Connections."
                 : "UI preview: the folder choice is saved locally. No files are read and no folder access is "
                   "granted."))
      .child(el("div")
                 .attr("class", "dialog-actions")
                 .child(el("button")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .on("click", [ui](const Event&) { ui.dismiss(); })
                            .text("Cancel"))
                 .child(el("button").attr("class", "button primary").attr("type", "submit").text("Use folder")));
}

}  // namespace ostrel_vovi::overlays
