#include <memory>
#include <utility>

#include <platform/crypto/base64.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::conversation {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::FileRef;
using platform::reactive::Match;
using platform::reactive::Signal;
using platform::reactive::VNode;

const platform::log::Logger kComposerLog{"ostrel_vovi::conversation"};

constexpr std::string_view kAccept =
    ".png,.jpg,.jpeg,.webp,.gif,.txt,.md,.pdf,.rs,.py,.js,.ts,.tsx,.jsx,.json,.csv,.yaml,.yml,.toml,.html,.css,.zip";

// One change event of the file picker: its files, read in order, appended to
// the conversation that was open when the event came.
struct AttachmentRead {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  std::vector<FileRef> files;
  std::size_t next = 0;
  std::uint64_t chat = 0;
};

void append_attachment(const app::Ui& ui, std::uint64_t chat, state::Attachment attachment) {
  if (ui.workspace.peek().find(chat) == nullptr) return;  // the conversation went meanwhile
  ui.workspace.update([&](state::Workspace& w) {
    if (auto* c = w.find(chat)) c->files.push_back(std::move(attachment));
  });
}

void read_next(const std::shared_ptr<AttachmentRead>& read) {
  while (read->next < read->files.size()) {
    const FileRef file = read->files[read->next++];
    if (file.size() > kAttachmentLimit) {
      read->ui.notice.set(std::string(kTooLargeNotice));
      continue;
    }
    if (!readable_image(file.mime())) {
      append_attachment(read->ui, read->chat, state::Attachment{file.name(), std::nullopt, file.size()});
      continue;
    }
    auto bytes = std::make_shared<std::string>();
    file.read(
        *read->scope, [bytes](std::string_view chunk) { bytes->append(chunk); },
        [read, bytes, file](const platform::reactive::FileReadEnd& end) {
          if (!end.ok) {
            read->ui.notice.set("Could not read " + file.name() + ". Try another file.");
          } else {
            std::string url = "data:" + file.mime() + ";base64," + platform::crypto::base64_encode(*bytes);
            append_attachment(read->ui, read->chat, state::Attachment{file.name(), state::Text(std::move(url)), file.size()});
          }
          read_next(read);
        });
    return;  // continued when this read ends
  }
}

VNode menu_scrim(Signal<bool> open) {
  return el("button")
      .attr("class", "menu-scrim")
      .attr("type", "button")
      .attr("tabindex", "-1")
      .attr("aria-label", "Close menu")
      .on("click", [open](const Event&) { open.set(false); });
}

}  // namespace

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

std::string capitalised(std::string_view text) {
  const std::string_view first = platform::text::first_chars(text, 1);
  return platform::text::to_upper(first) + std::string(text.substr(first.size()));
}

bool readable_image(std::string_view content_type) {
  return content_type == "image/png" || content_type == "image/gif" || content_type == "image/jpeg" ||
         content_type == "image/webp";
}

ComposerLook composer_look(const app::Ui& ui) {
  ComposerLook look;
  const bool engine = ui.engine();
  const bool memory = static_cast<bool>(ui.memory.get());
  const bool busy = ui.busy.get();
  std::string draft;
  bool has_files = false;
  bool open = false;
  bool has_messages = false;
  ui.workspace.with([&](const state::Workspace& w) {
    const state::Conversation* c = w.open_conversation();
    if (c == nullptr) return;
    open = true;
    draft = c->draft;
    has_files = !c->files.empty();
    has_messages = !c->messages.empty();
    if (!c->model.empty()) look.model_label = c->model;
    if (c->working_folder) look.folder_label = *c->working_folder;
  });
  if (look.model_label.empty()) look.model_label = engine ? "Choose model" : std::string(state::kDefaultModel);
  if (look.folder_label.empty()) look.folder_label = "Working folder";
  if (engine) {
    if (ui.native_route) look.model_choices = ui.native_route->model_choices(ui);
  } else {
    look.model_choices = {{"Balanced", "Balanced"}, {"Reasoning", "Reasoning"}};
  }
  look.send_blocked = !ui.ready() || (platform::text::is_blank(draft) && !has_files);
  if (!open || memory) {
    // The memory route's folder rule comes with its controller.
    look.folder_changeable = false;
  } else if (engine) {
    look.folder_changeable = ui.native_route && !busy && ui.native_route->folder_changeable(ui);
  } else {
    look.folder_changeable = !has_messages;
  }
  return look;
}

struct Composer::State {
  app::Ui ui;
  const app::Slots* slots = nullptr;
  platform::reactive::Scope* scope = nullptr;
  Signal<bool> model_menu_open;
  Signal<bool> memory_menu_open;
  Signal<bool> new_memory_open;
  Signal<std::string> new_memory_name;
  Signal<bool> creating_memory;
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
}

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
            if (!ui.busy.peek()) ui.send();
          },
          EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}});

  // The text field. While Enter sends, the page itself keeps Enter from adding a line.
  EventRules enter_rules;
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
                       if (e.key() != "Enter" || e.flag("shift") || e.flag("composing")) return;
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
                                       auto* open = ui.workspace.peek().open_conversation();
                                       if (open == nullptr || i >= open->files.size()) return;
                                       ui.workspace.update([i](state::Workspace& w) {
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
                   if (w.peek().open_conversation() == nullptr) {
                     w.update([](state::Workspace& ws) { ws.new_chat(); });
                   }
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
    std::optional<std::pair<std::uint64_t, std::string>> target;
    if (look.folder_changeable && open_id) target.emplace(*open_id, look.folder_label);
    footer.child(s.slots->tools_button(target));
  }
  if (s.slots->active_sourcebooks) footer.child(s.slots->active_sourcebooks());
  if (!working_folder.empty()) {
    footer.child(el("span")
                     .attr("class", "context-chip")
                     .attr("title", "Working folder: " + working_folder)
                     .child(icons::icon("folder"))
                     .child(el("span").text(folder_chip(working_folder))));
  }
  footer.child(el("span").attr("class", "composer-spacer"));

  // The model picker.
  const Signal<bool> model_open = s.model_menu_open;
  const bool menu_open = model_open.get();
  EventRules picker_rules;
  picker_rules.prevent = {Match().key("ArrowDown"), Match().key("ArrowUp")};
  if (menu_open) {
    picker_rules.prevent.push_back(Match().key("Escape"));
    picker_rules.stop = {Match().key("Escape")};
  }
  picker_rules.only = {Match().key("Escape"), Match().key("ArrowDown"), Match().key("ArrowUp")};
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
            if (e.key() == "Escape") {
              if (!model_open.peek()) return;
              model_open.set(false);
              bridge::focus(*ui.reactor, "model-trigger");
            } else {
              bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
            }
          },
          std::move(picker_rules))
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
    if (look.model_choices.size() >= 2) {
      menu.child(el("p").attr("class", "popover-label").text("Model"));
      for (const auto& [label, value] : look.model_choices) {
        menu.child(el("button")
                       .attr("type", "button")
                       .attr("role", "menuitem")
                       .attr("class", value == look.model_label ? "popover-item active" : "popover-item")
                       .on("click",
                           [ui, model_open, value = value](const Event&) {
                             model_open.set(false);
                             if (ui.memory.peek()) {
                               kComposerLog.debug("The memory route's model choice is not available yet");
                               return;
                             }
                             ui.workspace.update([&](state::Workspace& w) {
                               if (w.open_conversation() == nullptr) w.new_chat();
                               if (auto* c = w.open_conversation()) c->model = value;
                             });
                           })
                       .text(label));
      }
    }
    if (!look.effort.empty()) {
      menu.child(el("p").attr("class", "popover-label").text("Reasoning effort"));
      auto row = el("div");
      row.attr("class", "effort-row");
      const std::pair<std::string_view, std::string_view> efforts[] = {
          {"Low", "low"}, {"Medium", "medium"}, {"High", "high"}};
      for (const auto& [label, value] : efforts) {
        row.child(el("button")
                      .attr("type", "button")
                      .attr("class", value == look.effort ? "effort-chip active" : "effort-chip")
                      .on("click", [model_open](const Event&) { model_open.set(false); })
                      .text(label));
      }
      menu.child(std::move(row));
    }
    picker.child(std::move(menu));
  }
  footer.child(std::move(picker));

  if (busy) {
    footer.child(el("button")
                     .attr("class", "send-button stop")
                     .attr("type", "button")
                     .attr("aria-label", "Stop")
                     .on("click", [ui](const Event&) { ui.stop(); })
                     .child(el("span")));
  } else {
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
