/*
 * Builds the message composer: text field, attachments, memory and model pickers, and the send or
 * stop button. composer_look works out labels, choices and permissions from the shared `app::Ui`,
 * and Composer::render lays them out with the open conversation's draft and files. Handlers run
 * later than the render, so they hold copies of `ui` and of the signals and read the current
 * values again when they fire. Changes go to the workspace, to the signals or to the provided
 * ComposerMemoryActions. Picked files are read one after another through read_next.
 */
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <platform/crypto/base64.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/selection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::conversation {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::FileRef;
using platform::reactive::Match;
using platform::reactive::Signal;
using platform::reactive::VNode;

constexpr std::string_view kAccept =
    ".png,.jpg,.jpeg,.webp,.gif,.txt,.md,.pdf,.rs,.py,.js,.ts,.tsx,.jsx,.json,.csv,.yaml,.yml,.toml,.html,.css,.zip";

// One change event of the file picker: its files, read in order, appended to
// the conversation that was open when the event came.
struct AttachmentRead {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  std::vector<FileRef> files;
  // Index of the next file to handle. It moves on before the file is looked at, so a file that is
  // skipped or fails isn't tried again.
  std::size_t next = 0;
  // An id and not a pointer, because the conversation may be moved or removed while a file is
  // being read.
  std::uint64_t chat = 0;
};

void append_attachment(const app::Ui& ui, std::uint64_t chat, state::Attachment attachment) {
  if (ui.workspace.peek().find(chat) == nullptr) return;  // the conversation went meanwhile
  // The conversation is looked up again here because the update hands over the workspace that may
  // be changed.
  ui.workspace.update([&](state::Workspace& w) {
    if (auto* c = w.find(chat)) c->files.push_back(std::move(attachment));
  });
}

// Files that need no reading are handled in the loop; the first image starts a read and leaves,
// and the end of that read calls this again. For a.txt, b.png, c.txt: a is attached, b starts
// loading, and when it ends b and then c are attached. So the picked order is kept and one file is
// in memory at a time as raw bytes.
void read_next(const std::shared_ptr<AttachmentRead>& read) {
  while (read->next < read->files.size()) {
    const FileRef file = read->files[read->next++];
    // A file of exactly the limit passes. A larger one sets the notice and the loop goes on with
    // the next.
    if (file.size() > kAttachmentLimit) {
      read->ui.notice.set(std::string(kTooLargeNotice));
      continue;
    }
    // Other files are attached by name and size, without their contents.
    if (!readable_image(file.mime())) {
      append_attachment(read->ui, read->chat, state::Attachment{file.name(), std::nullopt, file.size()});
      continue;
    }
    // Shared by the two callbacks, which run after this function has returned.
    auto bytes = std::make_shared<std::string>();
    file.read(
        *read->scope, [bytes](std::string_view chunk) { bytes->append(chunk); },
        [read, bytes, file](const platform::reactive::FileReadEnd& end) {
          if (!end.ok) {
            read->ui.notice.set("Could not read " + file.name() + ". Try another file.");
          } else {
            // Encoded once from the whole file: encoding chunk by chunk would put padding in the
            // middle unless each chunk held a multiple of three bytes.
            std::string url = "data:" + file.mime() + ";base64," + platform::crypto::base64_encode(*bytes);
            append_attachment(read->ui, read->chat, state::Attachment{file.name(), state::Text(std::move(url)), file.size()});
          }
          // Called after success and failure alike, so one unreadable file doesn't stop the rest.
          read_next(read);
        });
    return;  // continued when this read ends
  }
}

// Closes the menu on a click beside it. The negative tabindex keeps it out of the Tab order; from
// the keyboard, Escape closes the menu.
VNode menu_scrim(Signal<bool> open) {
  return el("button")
      .attr("class", "menu-scrim")
      .attr("type", "button")
      .attr("tabindex", "-1")
      .attr("aria-label", "Close menu")
      .on("click", [open](const Event&) { open.set(false); });
}

}  // namespace

// The last non-empty piece of the path: "/a/b/" splits into "", "a", "b", "" and gives "b". A path
// of slashes alone has none and is returned whole. The result is a view into `path`, which must
// outlive it.
std::string_view folder_chip(std::string_view path) {
  std::string_view last;
  std::string_view rest = path;
  for (;;) {
    const auto at = rest.find('/');
    const std::string_view piece = rest.substr(0, at);
    if (!piece.empty()) last = piece;
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return last.empty() ? path : last;
}

// Takes the first character and not the first byte, so a multi-byte letter stays whole: "high"
// gives "High". The rest is cut by the length of the original letter, as the upper-case form may
// be longer.
std::string capitalised(std::string_view text) {
  const std::string_view first = platform::text::first_chars(text, 1);
  return platform::text::to_upper(first) + std::string(text.substr(first.size()));
}

// Decides in read_next whether a file's contents are loaded. The match is exact and in lower case.
bool readable_image(std::string_view content_type) {
  return content_type == "image/png" || content_type == "image/gif" || content_type == "image/jpeg" ||
         content_type == "image/webp";
}

// Gathers what one render needs. A memory connection takes precedence over the engine for the
// model choices and the folder rule; the fixed defaults apply when neither is there.
ComposerLook composer_look(const app::Ui& ui) {
  ComposerLook look;
  const bool engine = ui.engine();
  const std::shared_ptr<const memory_ui::MemoryConnection> memory = ui.memory.get();
  const bool busy = ui.busy.get();
  std::string draft;
  bool has_files = false;
  bool open = false;
  bool has_messages = false;
  ui.workspace.with([&](const state::Workspace& w) {
    const state::Conversation* c = w.open_conversation();
    // Without an open conversation the values above stay empty or false, and the defaults below
    // fill the labels.
    if (c == nullptr) return;
    open = true;
    draft = c->draft;
    has_files = !c->files.empty();
    has_messages = !c->messages.empty();
    if (!c->model.empty()) look.model_label = c->model;
    if (c->working_folder) look.folder_label = *c->working_folder;
    if (memory) look.memory_label = c->memory;
  });
  if (look.model_label.empty()) look.model_label = engine ? "Choose model" : std::string(state::kDefaultModel);
  if (look.folder_label.empty()) look.folder_label = "Working folder";
  if (memory) {
    // Every saved connection's models, each id once where it first appears.
    const auto connections = ui.connections.get();
    if (connections) {
      // Holds views into the ids, so `connections` must stay alive while it is used.
      std::set<std::string_view> seen;
      for (const native_access::Connection& c : *connections) {
        for (const auto& model : c.models) {
          // The insert reports whether the id is new: connections with models a, b and b, c give
          // a, b, c.
          if (seen.insert(model.id).second) look.model_choices.emplace_back(model.id, model.id);
        }
      }
    }
  }
  // Reached without a memory connection, and also when the saved connections list no models. An
  // engine without a native route leaves the choices empty.
  if (look.model_choices.empty()) {
    if (engine) {
      if (ui.native_route) look.model_choices = ui.native_route->model_choices(ui);
    } else {
      look.model_choices = {{"Balanced", "Balanced"}, {"Reasoning", "Reasoning"}};
    }
  }
  // Attached files are enough to send: a blank draft blocks when there are none.
  look.send_blocked = !ui.ready() || (platform::text::is_blank(draft) && !has_files);
  if (memory) {
    look.effort = memory->effort();
    ui.memory_state.with([&](const memory_ui::MemoryUiState& s) {
      look.chat_selected = s.selected.has_value();
      if (!s.catalogue) return;
      look.default_memory = s.catalogue->default_memory;
      look.selected_memory = s.catalogue->selected_memory;
      for (const auto& meta : s.catalogue->memories) {
        look.memories.emplace_back(meta.id, meta.name);
        // Used when the conversation names no memory of its own: the label then is the name of the
        // catalogue's selected memory.
        if (look.memory_label.empty() && meta.id == look.selected_memory) look.memory_label = meta.name;
      }
    });
  }
  // The order of the cases matters: no conversation means no folder to change, and a memory
  // connection decides before the engine does.
  if (!open) {
    look.folder_changeable = false;
  } else if (memory) {
    look.folder_changeable = memory_ui::selection::folder_editable(ui);
  } else if (engine) {
    look.folder_changeable = ui.native_route && !busy && ui.native_route->folder_changeable(ui);
  } else {
    // With neither memory nor engine, the folder is fixed once the conversation has a message.
    look.folder_changeable = !has_messages;
  }
  return look;
}

namespace {

// The arrow keys step through an open menu; Escape, while `open`, is kept
// from the page and from the enclosing handlers.
EventRules picker_rules(bool open) {
  EventRules rules;
  rules.prevent = {Match().key("ArrowDown"), Match().key("ArrowUp")};
  if (open) {
    rules.prevent.push_back(Match().key("Escape"));
    rules.stop = {Match().key("Escape")};
  }
  // Limits the handler to these three keys, which is why the pickers' handlers take whatever isn't
  // Escape for an arrow key.
  rules.only = {Match().key("Escape"), Match().key("ArrowDown"), Match().key("ArrowUp")};
  return rules;
}

}  // namespace

// Held by a shared pointer so that handlers can keep a weak one and find out that the composer is
// gone.
struct Composer::State {
  app::Ui ui;
  const app::Slots* slots = nullptr;
  platform::reactive::Scope* scope = nullptr;
  Signal<bool> model_menu_open;
  Signal<bool> memory_menu_open;
  Signal<bool> new_memory_open;
  Signal<std::string> new_memory_name;
  // True while a creation runs; it blocks a second one and disables the name field and the button.
  Signal<bool> creating_memory;
  // The provided operations, or none.
  const ComposerMemoryActions* actions = nullptr;
};

Composer::Composer(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.slots = &app::slots_of(scope);
  s.scope = &scope;
  s.model_menu_open = scope.signal(false);
  s.memory_menu_open = scope.signal(false);
  s.new_memory_open = scope.signal(false);
  s.new_memory_name = scope.signal(std::string());
  s.creating_memory = scope.signal(false);
  s.actions = scope.use<ComposerMemoryActions>();
}

namespace {

// The create step: a trimmed, non-empty name while no creation runs.
void create_step(const Composer::State& s) {
  // Enter and the Create button both lead here, so a second press during a creation is dropped at
  // this point.
  if (s.creating_memory.peek()) return;
  std::string name(platform::text::trim(s.new_memory_name.peek()));
  if (name.empty()) return;
  s.creating_memory.set(true);
  // Without an operation to call, the flag is taken back; otherwise the form would stay disabled.
  if (s.actions == nullptr || !s.actions->create_memory) {
    s.creating_memory.set(false);
    return;
  }
  // The action receives the signals themselves. Nothing here clears `creating_memory` or closes
  // the menu after the call.
  s.actions->create_memory(s.ui, name, s.creating_memory, s.memory_menu_open, s.new_memory_open, s.new_memory_name);
}

}  // namespace

// Returns the trigger alone while the menu is closed. Open, it adds the scrim, one row per memory,
// and then either the "New memory" button or the form that replaces it.
VNode Composer::memory_picker(State& s, const ComposerLook& look, bool busy) {
  const app::Ui ui = s.ui;
  const Signal<bool> menu_open = s.memory_menu_open;
  const Signal<bool> form_open = s.new_memory_open;
  const bool open = menu_open.get();
  auto trigger = el("button");
  trigger.attr("class", "memory-trigger")
      .attr("id", "memory-trigger")
      .attr("type", "button")
      .attr("aria-haspopup", "menu")
      .attr("aria-expanded", open ? "true" : "false")
      .attr_if(busy, "disabled")
      .attr("title", "Memory for this chat")
      .on("click", [menu_open](const Event&) { menu_open.set(!menu_open.peek()); })
      .child(icons::icon("memory"))
      .child(el("span").attr("class", "memory-name").text(look.memory_label.empty() ? "Memory" : look.memory_label))
      .child(icons::icon("chevron"));
  auto picker = el("div");
  picker.attr("class", "composer-menu memory-picker")
      .on(
          "keydown",
          [ui, menu_open, form_open](const Event& e) {
            if (ui.reactor == nullptr) return;
            if (e.key() == "Escape") {
              // With the menu closed, Escape does nothing here, and picker_rules leaves it to the
              // page.
              if (!menu_open.peek()) return;
              menu_open.set(false);
              form_open.set(false);
              // Closing the menu removes the element that had the focus, so the focus goes back to
              // the trigger.
              bridge::focus(*ui.reactor, "memory-trigger");
            } else {
              // True steps down, false steps up.
              bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
            }
          },
          picker_rules(open))
      .child(std::move(trigger));
  if (!open) return picker;

  picker.child(el("button")
                   .attr("class", "menu-scrim")
                   .attr("type", "button")
                   .attr("tabindex", "-1")
                   .attr("aria-label", "Close menu")
                   .on("click", [menu_open, form_open](const Event&) {
                     menu_open.set(false);
                     // Closed along with the menu, so that the next opening starts with the button
                     // and not with a half-used form.
                     form_open.set(false);
                   }));
  auto menu = el("div");
  menu.attr("class", "composer-popover memory-menu")
      .attr("id", "memory-menu")
      .attr("role", "menu")
      .on_mounted([ui](std::uint64_t) {
        // Done on mounting because the menu isn't in the page until then.
        if (ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, "memory-menu");
      })
      .child(el("p").attr("class", "popover-label").text(look.chat_selected ? "New chat in" : "Memory for this chat"));
  const ComposerMemoryActions* actions = s.actions;
  // The handlers copy the id, since `look` doesn't last until the click.
  for (const auto& [id, name] : look.memories) {
    auto row = el("div");
    row.attr("class", "memory-row")
        .child(el("button")
                   .attr("type", "button")
                   .attr("role", "menuitem")
                   .attr("class", id == look.selected_memory ? "popover-item active" : "popover-item")
                   .attr("data-memory", id)
                   .on("click",
                       [ui, menu_open, form_open, id = id](const Event&) {
                         menu_open.set(false);
                         form_open.set(false);
                         memory_ui::load(ui, id, std::nullopt);
                       })
                   .child(icons::icon("memory"))
                   .child(el("span").attr("class", "memory-row-name").text(name)));
    // The default memory shows a badge where the others show the button that would make them the
    // default.
    if (id == look.default_memory) {
      row.child(el("span").attr("class", "menu-badge").text("Default"));
    } else {
      row.child(el("button")
                    .attr("class", "memory-set-default")
                    .attr("type", "button")
                    .attr("title", "Use as default for new chats")
                    .attr("data-default", id)
                    .on("click",
                        [ui, actions, id = id](const Event&) {
                          // A root task: it outlives the menu and the composer.
                          if (ui.reactor == nullptr || actions == nullptr || !actions->set_default_memory) return;
                          // The task takes its own copy of the function and the id, so it needs
                          // neither `actions` nor the composer once it has started.
                          ui.reactor->root().spawn(
                              "set default memory",
                              [ui, id, fn = actions->set_default_memory](platform::reactive::TaskLink& link) {
                                fn(link, ui, id);
                              });
                        })
                    .text("Set default"));
    }
    menu.child(std::move(row));
  }
  if (!form_open.get()) {
    menu.child(el("button")
                   .attr("class", "popover-item new-memory")
                   .attr("type", "button")
                   .attr("role", "menuitem")
                   .attr("aria-label", "New memory")
                   .on("click",
                       [ui, form_open](const Event&) {
                         form_open.set(true);
                         if (ui.reactor != nullptr) bridge::focus(*ui.reactor, "new-memory-name");
                       })
                   .child(icons::icon("plus"))
                   .text("New memory"));
  } else {
    const bool creating = s.creating_memory.get();
    const std::string name = s.new_memory_name.get();
    // A weak pointer, so that a handler fired after the composer is gone does nothing and doesn't
    // keep the state alive.
    std::weak_ptr<State> weak = state_;
    const auto create = [weak](const Event&) {
      if (auto self = weak.lock()) create_step(*self);
    };
    // The name field stands inside the composer's form, where a browser submits the form on Enter.
    // Preventing and stopping the key keeps a new memory's name from sending the message.
    EventRules enter;
    enter.prevent = {Match().key("Enter")};
    enter.stop = {Match().key("Enter")};
    enter.only = {Match().key("Enter")};
    const Signal<std::string> name_text = s.new_memory_name;
    menu.child(el("div")
                   .attr("class", "memory-create")
                   .on("keydown", create, std::move(enter))
                   .child(el("input")
                              .attr("class", "text-input")
                              .attr("id", "new-memory-name")
                              .attr("aria-label", "New memory name")
                              .attr("maxlength", "80")
                              .attr("placeholder", "Name")
                              .attr_if(creating, "disabled")
                              .value(name)
                              .attr("autofocus", "")
                              .on("input", [name_text](const Event& e) { name_text.set(std::string(e.value())); }))
                   .child(el("button")
                              .attr("class", "button secondary")
                              .attr("type", "button")
                              .attr_if(creating || platform::text::is_blank(name), "disabled")
                              .on("click", create)
                              .text("Create")));
  }
  picker.child(std::move(menu));
  return picker;
}

// Rebuilds the form from the current state. The busy flag changes much of it: the text field turns
// read-only, the pickers and file controls are disabled, and stop takes the place of send.
VNode Composer::render(const platform::reactive::NoProps&) {
  State& s = *state_;
  const app::Ui ui = s.ui;
  const bool busy = ui.busy.get();
  const bool ready = ui.ready();
  const bool engine = ui.engine();
  const ComposerLook look = composer_look(ui);

  std::string draft;
  std::vector<state::Attachment> files;
  bool has_messages = false;
  std::optional<std::uint64_t> open_id;
  std::string working_folder;
  bool enter_sends = true;
  // Copies what the form needs in a single read, so nothing below points into the workspace.
  ui.workspace.with([&](const state::Workspace& w) {
    enter_sends = w.settings.enter_sends;
    if (const state::Conversation* c = w.open_conversation()) {
      open_id = c->id;
      draft = c->draft;
      files = c->files;
      has_messages = !c->messages.empty();
      working_folder = c->working_folder.value_or(std::string());
    }
  });

  auto form = el("form");
  form.attr("class", busy ? "composer busy" : "composer")
      .on(
          "submit",
          [ui](const Event&) {
            // Tested at the moment of submitting, as a run may have started since the render.
            if (!ui.busy.peek()) ui.send();
          },
          EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}});

  // The text field. While Enter sends, the page itself keeps Enter from adding a line.
  EventRules enter_rules;
  // Shift+Enter still adds a line, and an Enter that confirms input-method text is left to the
  // input method.
  if (enter_sends) enter_rules.prevent = {Match().key("Enter").shift(false).composing(false)};
  enter_rules.only = {Match().key("Enter")};
  form.child(el("textarea")
                 .attr("id", "message-input")
                 .attr("name", "message")
                 .attr("rows", "2")
                 .attr("aria-label", "Message")
                 .attr("placeholder", has_messages ? "Reply\u2026" : "Ask anything\u2026")
                 .attr_if(busy || !ready, "readonly")
                 .initial_value(draft)
                 .on("input", [ui](const Event& e) { ui.set_draft(std::string(e.value())); })
                 .on(
                     "keydown",
                     [ui](const Event& e) {
                       // The same conditions as in the page's rule, tested again because `only`
                       // lets Enter through with any modifier.
                       if (e.key() != "Enter" || e.flag("shift") || e.flag("composing")) return;
                       // With the setting off, Enter just adds a line and the send button is the
                       // way to send.
                       if (!ui.workspace.peek().settings.enter_sends) return;
                       if (!ui.busy.peek()) ui.send();
                     },
                     std::move(enter_rules)));

  if (!files.empty()) {
    auto chips = el("div");
    chips.attr("class", "composer-files");
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      chips.child(el("div")
                      .attr("class", "file-chip")
                      .child(icons::icon(f.image ? "image" : "file"))
                      .child(el("span").text(f.name))
                      .child(el("button")
                                 .attr("class", "icon-button")
                                 .attr("type", "button")
                                 .attr("aria-label", "Remove " + f.name)
                                 .attr_if(busy, "disabled")
                                 .on("click",
                                     [ui, i](const Event&) {
                                       // `i` comes from the last render and the list may have
                                       // shrunk since, so both the conversation and the index are
                                       // checked again.
                                       auto* open = ui.workspace.peek().open_conversation();
                                       if (open == nullptr || i >= open->files.size()) return;
                                       ui.workspace.update([i](state::Workspace& w) {
                                         // The check above has just shown that a conversation is
                                         // open, so the pointer isn't null here.
                                         auto& list = w.open_conversation()->files;
                                         list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                                       });
                                     })
                                 .child(icons::icon("close"))));
    }
    form.child(std::move(chips));
  }

  std::weak_ptr<State> weak = state_;
  form.child(el("input")
                 .attr("id", "file-picker")
                 .attr("class", "file-input-hidden")
                 .attr("name", "attachments")
                 .attr("type", "file")
                 .attr("accept", std::string(kAccept))
                 .attr("multiple", "")
                 .attr("aria-label", "Attach files")
                 .attr_if(busy || engine, "disabled")
                 .on("change", [weak](const Event& e) {
                   auto self = weak.lock();
                   if (!self) return;
                   auto read = std::make_shared<AttachmentRead>();
                   read->ui = self->ui;
                   read->scope = self->scope;
                   read->files = e.files;
                   const auto& w = self->ui.workspace;
                   // Files need a conversation to belong to, so one is created when none is open.
                   if (w.peek().open_conversation() == nullptr) {
                     w.update([](state::Workspace& ws) { ws.new_chat(); });
                   }
                   // Looked up after the update, since an earlier pointer could have been left
                   // dangling by the new conversation.
                   const state::Conversation* open = w.peek().open_conversation();
                   if (open == nullptr) return;
                   read->chat = open->id;
                   read_next(read);
                 }));

  // The footer.
  auto footer = el("div");
  footer.attr("class", "composer-footer").attr("id", "composer-footer").on_mounted([ui](std::uint64_t) {
    if (ui.reactor != nullptr) bridge::hold_focus(*ui.reactor, "composer-footer");
  });
  if (s.slots->tools_button) {
    // Stays empty unless the folder may change and a conversation is open; the tools button then
    // gets the conversation's id and the folder label.
    std::optional<std::pair<std::uint64_t, std::string>> target;
    if (look.folder_changeable && open_id) target.emplace(*open_id, look.folder_label);
    footer.child(s.slots->tools_button(target));
  }
  if (s.slots->active_sourcebooks) footer.child(s.slots->active_sourcebooks());
  // The chip shows the last piece of the path and its title the whole: "/a/b" reads "b".
  if (!working_folder.empty()) {
    footer.child(el("span")
                     .attr("class", "context-chip")
                     .attr("title", "Working folder: " + working_folder)
                     .child(icons::icon("folder"))
                     .child(el("span").text(folder_chip(working_folder))));
  }
  if (ui.memory.get()) footer.child(memory_picker(s, look, busy));
  footer.child(el("span").attr("class", "composer-spacer"));

  // The model picker.
  const Signal<bool> model_open = s.model_menu_open;
  const bool menu_open = model_open.get();
  auto trigger = el("button");
  trigger.attr("class", "model-trigger")
      .attr("id", "model-trigger")
      .attr("type", "button")
      .attr("aria-haspopup", "menu")
      .attr("aria-expanded", menu_open ? "true" : "false")
      .attr_if(busy || !ready, "disabled")
      .on("click", [model_open](const Event&) { model_open.set(!model_open.peek()); })
      .child(el("span").attr("class", "model-name").text(look.model_label));
  if (!look.effort.empty()) trigger.child(el("span").attr("class", "model-effort").text(capitalised(look.effort)));
  // The ring stands in the chevron's place while an answer is in progress, and its role announces
  // it to screen readers.
  if (busy) {
    trigger.child(el("span").attr("class", "working-ring").attr("aria-label", "Working").attr("role", "status"));
  } else {
    trigger.child(icons::icon("chevron"));
  }
  auto picker = el("div");
  picker.attr("class", "composer-menu model-picker")
      .on(
          "keydown",
          [ui, model_open](const Event& e) {
            if (ui.reactor == nullptr) return;
            // The same keys as in the memory picker: Escape closes and returns the focus to the
            // trigger, the arrows step through the entries.
            if (e.key() == "Escape") {
              if (!model_open.peek()) return;
              model_open.set(false);
              bridge::focus(*ui.reactor, "model-trigger");
            } else {
              bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
            }
          },
          picker_rules(menu_open))
      .child(std::move(trigger));
  if (menu_open) {
    picker.child(menu_scrim(model_open));
    auto menu = el("div");
    menu.attr("class", "composer-popover model-menu")
        .attr("id", "model-menu")
        .attr("role", "menu")
        .on_mounted([ui](std::uint64_t) {
          if (ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, "model-menu");
        });
    // With fewer than two models there is nothing to choose, so the list is left out and the menu
    // may hold the effort row alone.
    if (look.model_choices.size() >= 2) {
      menu.child(el("p").attr("class", "popover-label").text("Model"));
      for (const auto& [label, value] : look.model_choices) {
        menu.child(el("button")
                       .attr("type", "button")
                       .attr("role", "menuitem")
                       .attr("class", value == look.model_label ? "popover-item active" : "popover-item")
                       .on("click",
                           [ui, model_open, actions = s.actions, value = value](const Event&) {
                             model_open.set(false);
                             // With a memory connection the choice goes to the provided action and
                             // the workspace isn't touched here; without an action it has no
                             // effect beyond closing the menu.
                             if (ui.memory.peek()) {
                               if (actions != nullptr && actions->set_model) actions->set_model(ui, value);
                               return;
                             }
                             ui.workspace.update([&](state::Workspace& w) {
                               // The model is stored on a conversation, so one is created when
                               // none is open.
                               if (w.open_conversation() == nullptr) w.new_chat();
                               if (auto* c = w.open_conversation()) c->model = value;
                             });
                           })
                       .text(label));
      }
    }
    // composer_look sets the effort from the memory connection, so this row depends on having one.
    if (!look.effort.empty()) {
      menu.child(el("p").attr("class", "popover-label").text("Reasoning effort"));
      auto row = el("div");
      row.attr("class", "effort-row");
      // Label first, then the value that is compared with the current effort and handed to
      // set_effort.
      const std::pair<std::string_view, std::string_view> efforts[] = {
          {"Low", "low"}, {"Medium", "medium"}, {"High", "high"}};
      for (const auto& [label, value] : efforts) {
        row.child(el("button")
                      .attr("type", "button")
                      .attr("class", value == look.effort ? "effort-chip active" : "effort-chip")
                      .on("click",
                          [ui, model_open, actions = s.actions, value = std::string(value)](const Event&) {
                            model_open.set(false);
                            if (actions != nullptr && actions->set_effort) actions->set_effort(ui, value);
                          })
                      .text(label));
      }
      menu.child(std::move(row));
    }
    picker.child(std::move(menu));
  }
  footer.child(std::move(picker));

  if (busy) {
    // Of type button, so that a click stops the run without submitting the form.
    footer.child(el("button")
                     .attr("class", "send-button stop")
                     .attr("type", "button")
                     .attr("aria-label", "Stop")
                     .on("click", [ui](const Event&) { ui.stop(); })
                     .child(el("span")));
  } else {
    // Needs no click handler: as a submit button it goes through the form's submit handler, which
    // tests the busy flag.
    footer.child(el("button")
                     .attr("class", "send-button")
                     .attr("type", "submit")
                     .attr("aria-label", "Send message")
                     .attr_if(look.send_blocked, "disabled")
                     .child(icons::icon("up")));
  }
  form.child(std::move(footer));
  return form;
}

}  // namespace ostrel_vovi::conversation
