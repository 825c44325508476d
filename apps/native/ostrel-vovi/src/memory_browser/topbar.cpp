/*
 * Builds the action bar for the selected memory and runs the work behind its buttons. Render reads
 * the catalogue and the component's own signals, while the click handlers start tasks for sync and
 * export and hand chosen files to the import functions. A task works on values copied at the click
 * and posts its outcome back as a notice, since signals are set on the interface thread. The
 * manual sync has three outcomes (an error, no account, or counts), and each gets its own notice.
 */
#include "ostrel_vovi/memory_browser/topbar.hpp"

#include <algorithm>
#include <utility>

#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <vovi_memory_runtime/sync_runtime.hpp>

#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_live/sync.hpp"
#include "ostrel_vovi/memory_manage/switcher.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_browser {

namespace {

using memory_domain::memory::MemoryMeta;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

// The handlers reach elements through these ids, so each must stay the same as the id attribute
// that render writes.
constexpr std::string_view kMoreId = "memory-more";
constexpr std::string_view kPortingMenuId = "mem-menu";
constexpr std::string_view kImportInputId = "memory-import-conversations";
constexpr std::string_view kRestoreInputId = "memory-import-memory";

// Escape closes the open menu, its default prevented and the event kept from
// other handlers; with the menu closed no key is touched.
EventRules bar_key_rules(bool open) {
  EventRules rules;
  rules.only = {Match().key("Escape")};
  if (open) {
    rules.prevent = {Match().key("Escape")};
    rules.stop = {Match().key("Escape")};
  }
  return rules;
}

}  // namespace

// With 3 sent, 5 received and 2 pulled this gives "Synced · 3 sent, 5 received · 2 memories
// pulled"; with none pulled the last part is left out.
std::string synced_notice(const ManualSync& sync) {
  std::string out = "Synced · " + std::to_string(sync.sent) + " sent, " + std::to_string(sync.received) + " received";
  if (sync.pulled != 0) out += " · " + std::to_string(sync.pulled) + " memories pulled";
  return out;
}

// Goes to the network, so it is called from a task. An error means a step failed and the later
// ones were not tried; an empty optional means there is no account to exchange with, which
// start_sync turns into the sign-in notice.
tl::expected<std::optional<ManualSync>, std::string> sync_now(
    const std::shared_ptr<native_access::AccessProfile>& profile,
    const std::shared_ptr<vovi_memory_runtime::MemoryRuntime>& runtime, std::string_view memory_id,
    const platform::async::CancellationToken& token) {
  // Only the account's own key may reach the account service.
  auto opened = memory_live::account_exchange(profile, token);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<ManualSync>();
  // A reference into `opened`, which therefore has to live until the last use of the transport and
  // the device.
  memory_live::AccountExchange& account = **opened;
  vovi_memory_runtime::SyncAdapter adapter(runtime);
  ManualSync done;
  auto listed = account.transport->list_memories(token);
  if (!listed) return tl::unexpected(std::move(listed.error()));
  // Takes the account's whole list, whereas the exchange below covers only `memory_id`.
  auto pulled = ::memory_sync::onboard_missing(adapter, *account.transport, *listed, token);
  if (!pulled) return tl::unexpected(std::move(pulled.error()));
  done.pulled = *pulled;
  auto exchanged =
      ::memory_sync::sync_memory(adapter, *account.transport, memory_id, std::nullopt, account.device, token);
  if (!exchanged) return tl::unexpected(std::move(exchanged.error()));
  done.sent = exchanged->first;
  done.received = exchanged->second;
  return done;
}

// The scope is kept by address and used in later clicks and renders, so it must outlive this
// object.
MemoryTopbarActions::MemoryTopbarActions(platform::reactive::Scope& scope)
    : scope_(&scope),
      importing_(scope.signal(false)),
      menu_open_(scope.signal(false)),
      import_notes_(scope.signal(std::string())) {}

// Call on the interface thread, as it peeks and sets signals before any task starts. A missing
// profile gives the sign-in notice; a missing connection or runtime ends the call with no notice.
void MemoryTopbarActions::start_sync(const std::string& memory_id) {
  const app::Ui& ui = app::ui_of(*scope_);
  std::shared_ptr<native_access::AccessProfile> profile = ui.access.peek();
  if (!profile) {
    ui.notice.set(std::string(kSignInToSync));
    return;
  }
  const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
  if (!connection || !connection->runtime) return;
  // Set before the task starts, so the user sees progress; whichever outcome is posted later
  // replaces it.
  ui.notice.set(std::string(kSyncing));
  // Captures copies and shared pointers but not `this`, so the profile and the runtime stay alive
  // for the whole task and the id does not depend on the caller's string.
  scope_->spawn("sync memory", [ui, profile = std::move(profile), runtime = connection->runtime,
                                memory_id](TaskLink& link) {
    auto synced = sync_now(profile, runtime, memory_id, link.token());
    link.post([ui, synced = std::move(synced)] {
      if (!synced) {
        ui.notice.set(synced.error());
        return;
      }
      if (!*synced) {
        ui.notice.set(std::string(kSignInToSync));
        return;
      }
      ui.notice.set(synced_notice(**synced));
      // Only a successful exchange can have brought in new content to show, so the other two
      // outcomes return before this.
      memory_ui::refresh(ui);
    });
  });
}

// Exports through the runtime in a task. Success and failure end in the same notice: the path
// written, or the error text.
void MemoryTopbarActions::start_export(const std::string& memory_id, const std::string& name) {
  const app::Ui& ui = app::ui_of(*scope_);
  const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
  if (!connection || !connection->runtime) return;
  scope_->spawn("export memory", [ui, runtime = connection->runtime, memory_id, name](TaskLink& link) {
    auto exported = runtime->export_memory(memory_id, name, link.token());
    link.post([ui, exported = std::move(exported)] {
      ui.notice.set(exported ? "Exported to " + exported->string() : exported.error());
    });
  });
}

VNode MemoryTopbarActions::render(const platform::reactive::NoProps&) {
  const app::Ui& ui = app::ui_of(*scope_);
  const auto& catalogue = ui.memory_state.get().catalogue;
  // Without a catalogue, or with a selected id that is not in it, the whole bar is left out, the
  // switcher included.
  if (!catalogue) return VNode();
  const auto current = std::find_if(catalogue->memories.begin(), catalogue->memories.end(),
                                    [&](const MemoryMeta& m) { return m.id == catalogue->selected_memory; });
  if (current == catalogue->memories.end()) return VNode();
  // Copied because the handlers below keep them after this render, when the catalogue entry may
  // have gone.
  const std::string id = current->id;
  const std::string name = current->name;
  // While this is true, sync, export and both file inputs are disabled; the menu itself can still
  // be opened and closed.
  const bool importing = importing_.get();
  const bool open = menu_open_.get();
  const std::string& notes = import_notes_.get();
  // Hands both signals to the import and restore calls; this component itself only reads them
  // after construction.
  const PortingState porting{importing_, import_notes_};

  auto bar = el("div");
  bar.attr("class", "mem-actions")
      .on(
          "keydown",
          [ui, open_flag = menu_open_](const Event& e) {
            // Peeks the flag at the time of the key press instead of relying on the value this
            // render saw.
            if (e.key() != "Escape" || !open_flag.peek()) return;
            open_flag.set(false);
            // Closing hides the menu items, so focus goes back to the button that opened the menu.
            if (ui.reactor != nullptr) bridge::focus(*ui.reactor, kMoreId);
          },
          bar_key_rules(open));
  bar.child(platform::reactive::component<memory_manage::MemorySwitcher>());
  bar.child(el("button")
                .attr("class", "button ghost small")
                .attr("type", "button")
                .attr_if(importing, "disabled")
                .on("click", [this, id](const Event&) { start_sync(id); })
                .child(icons::icon("sync"))
                .text("Sync now"));
  bar.child(el("button")
                .attr("class", "icon-button")
                .attr("id", std::string(kMoreId))
                .attr("type", "button")
                .attr("title", "Import and export")
                .attr("aria-label", "Import and export")
                .attr("aria-haspopup", "menu")
                .attr("aria-expanded", open ? "true" : "false")
                .on("click",
                    [ui, open_flag = menu_open_](const Event&) {
                      // From closed, `opening` is true: the flag is set first, because a hidden
                      // menu cannot take focus, and then focus moves into the menu. From open, the
                      // flag is cleared and focus is left alone.
                      const bool opening = !open_flag.peek();
                      open_flag.set(opening);
                      if (opening && ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, kPortingMenuId);
                    })
                .child(icons::icon("more")));
  if (open) {
    // Exists only while the menu is open. The negative tabindex keeps it out of the Tab order;
    // keyboard users close the menu with Escape.
    bar.child(el("button")
                  .attr("class", "menu-scrim")
                  .attr("type", "button")
                  .attr("tabindex", "-1")
                  .attr("aria-label", "Close menu")
                  .on("click", [open_flag = menu_open_](const Event&) { open_flag.set(false); }));
  }
  const auto close = [open_flag = menu_open_](const Event&) { open_flag.set(false); };
  // Each change clears its input at once, so that choosing the same file
  // again (after a refusal, say) is a new change; the chosen files stay
  // readable.
  const auto file_input = [importing, ui](std::string_view input_id, std::string accept, bool multiple,
                                          platform::reactive::Handler change) -> VNode {
    auto input = el("input");
    input.attr("type", "file").attr("class", "file-input").attr("id", std::string(input_id));
    input.attr("accept", std::move(accept)).attr_if(multiple, "multiple").attr_if(importing, "disabled");
    // The handler keeps `input_id` as a view, so the id passed in must outlive the input; both
    // callers pass constants.
    input.on("change", [ui, input_id, change = std::move(change)](const Event& e) {
      if (ui.reactor != nullptr) bridge::set_field(*ui.reactor, input_id, "");
      change(e);
    });
    return input;
  };

  auto menu = el("div");
  menu.attr("class", "mem-menu").attr("id", std::string(kPortingMenuId)).attr("role", "menu");
  // Hidden instead of removed when closed. Clicking an import label closes the menu and opens the
  // file chooser together, and the input must still be there to receive the change once files are
  // chosen.
  menu.attr_if(!open, "hidden");
  menu.child(el("label")
                 .attr("class", "mem-menu-item porting-upload")
                 .on("click", close)
                 .child(icons::icon("upload"))
                 .text("Import conversations")
                 .child(file_input(kImportInputId, ".json,.jsonl,.zip", true, [this, ui, id, porting](const Event& e) {
                   // A change that carries no files starts nothing.
                   if (e.files.empty()) return;
                   import_conversations(*scope_, ui, id, porting, e.files);
                 })));
  menu.child(el("button")
                 .attr("class", "mem-menu-item")
                 .attr("type", "button")
                 .attr("role", "menuitem")
                 .attr_if(importing, "disabled")
                 .on("click",
                     [this, open_flag = menu_open_, id, name](const Event&) {
                       open_flag.set(false);
                       start_export(id, name);
                     })
                 .child(icons::icon("download"))
                 .text("Export this memory"));
  menu.child(el("label")
                 .attr("class", "mem-menu-item porting-upload")
                 .on("click", close)
                 .child(icons::icon("memory"))
                 .text("Import a memory")
                 .child(file_input(kRestoreInputId, ".json", false, [this, ui, porting](const Event& e) {
                   if (e.files.empty()) return;
                   // Takes no memory id, unlike the conversation import, which is given the
                   // selected memory.
                   restore_memory(*scope_, ui, porting, e.files);
                 })));
  // What the last import left out, so none is silent about it.
  if (!notes.empty()) menu.child(el("p").attr("class", "mem-menu-note").attr("role", "status").text(notes));
  bar.child(std::move(menu));
  return bar;
}

}  // namespace ostrel_vovi::memory_browser

namespace ostrel_vovi::app {

// The class of the same name in the app namespace only places the memory_browser component, which
// holds the state.
platform::reactive::VNode MemoryTopbarActions::render(const platform::reactive::NoProps&) {
  return platform::reactive::component<memory_browser::MemoryTopbarActions>();
}

}  // namespace ostrel_vovi::app
