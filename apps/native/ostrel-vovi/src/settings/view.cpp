/*
 * Builds the settings page, a navigation bar beside one section at a time, along with the General
 * and Developer sections themselves. tab_list derives the available sections from the app's state,
 * shown_tab settles which one to show, and SettingsView mounts its component. The choice sits in a
 * signal that the surrounding frame may share. Preference handlers go through write_settings,
 * which changes the settings inside the workspace signal, and the sections read them back from
 * there when they render.
 */
#include "ostrel_vovi/settings/view.hpp"

#include <utility>

#include <live_memory_desktop/startup.hpp>
#include <ostrel_services/services.hpp>
#include <ostrel_vovi_diagnostics/views.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::settings {

// Returns a view and not a copy, so a caller that builds longer text from it makes its own string
// first, as the account heading does.
std::string_view account_domain() { return ostrel_services::current().display_domain; }

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

VNode page_heading(std::string_view title, std::string_view subtitle) {
  return el("div").attr("class", "page-heading").child(el("h1").text(title)).child(el("p").text(subtitle));
}

// The label wraps both the text and the checkbox, so a click anywhere on the words switches the
// box too.
VNode toggle_row(std::string_view title, std::string_view detail, std::string name, bool checked,
                 platform::reactive::Handler change) {
  return el("label")
      .attr("class", "preference-row")
      .child(el("div").child(el("strong").text(title)).child(el("p").text(detail)))
      .child(el("input")
                 .attr("name", std::move(name))
                 .attr("type", "checkbox")
                 .attr("class", "toggle")
                 .checked(checked)
                 .on("change", std::move(change)));
}

// Hands change the settings part of the workspace only. The handlers pass lambdas that capture the
// event by reference, which relies on change having run by the time update returns.
template <class F>
void write_settings(const app::Ui& ui, F&& change) {
  ui.workspace.update([&](state::Workspace& w) { change(w.settings); });
}

}  // namespace

// The order here is the order of the buttons. General and Account & access are added without a
// condition, and shown_tab counts on General being there.
std::vector<TabEntry> tab_list(const app::Ui& ui) {
  // Memory and engine are independent: an engine without a memory connection gives three tabs,
  // both together give five, and neither gives two.
  const bool memory = static_cast<bool>(ui.memory.get());
  const bool engine = ui.engine();
  std::vector<TabEntry> tabs;
  tabs.push_back({SettingsTab::kGeneral, "user", "General"});
  tabs.push_back({SettingsTab::kAccess, "shield", "Account & access"});
  if (memory) tabs.push_back({SettingsTab::kMemory, "memory", "Memory"});
  if (engine) tabs.push_back({SettingsTab::kTools, "tools", "Tools & connections"});
  if (memory) tabs.push_back({SettingsTab::kDeveloper, "code", "Developer"});
  return tabs;
}

// Falls back to General when the selected section is not offered. The selection itself is not
// overwritten, so if Memory was selected and its connection goes away, General shows, and Memory
// shows again once the connection is back.
SettingsTab shown_tab(const std::vector<TabEntry>& tabs, SettingsTab selected) {
  for (const auto& t : tabs) {
    if (t.tab == selected) return selected;
  }
  return SettingsTab::kGeneral;
}

// Tells whether the button for value should look pressed, given the stored appearance.
bool appearance_pressed(std::string_view stored, std::string_view value) {
  if (stored == value) return true;
  // A stored text that is neither "light" nor "dark" counts as the system choice. With "blue"
  // stored, the light and dark buttons stay up and the system one is pressed; without this case,
  // none would be.
  return value == state::kSystemAppearance && stored != "light" && stored != "dark";
}

Notes notes(const app::Ui& ui) {
  // Tested before the engine, so native access decides the wording when both are present.
  if (ui.access.get()) {
    return {"Conversations are saved in this native profile. Requests go to the selected provider. Preferences "
            "currently last for this app session.",
            "Native model access. Each conversation keeps its original provider connection; you can change its "
            "model."};
  }
  if (ui.engine()) {
    return {"Fixture conversations are saved in the isolated native profile. No files are uploaded. Preferences "
            "last for this test session.",
            "Isolated engine fixture. Responses use the shared loop and canonical device history. No account is "
            "connected. Preferences last for this test session."};
  }
  // Reached only with neither native access nor an engine, which is the case the preview wording
  // describes.
  return {"Conversations and preferences are saved in this app's local storage. Files stay here; nothing is "
          "uploaded. Clearing site or app data removes this workspace.",
          "This is the UI preview. Inference, provider connections and accounts will be connected in a later "
          "phase."};
}

SettingsView::SettingsView(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {
  // The frame's shared section signal, else one of the view's own.
  if (auto* shared = scope.use<platform::reactive::Signal<SettingsTab>>(); shared != nullptr && *shared) {
    // Copies of a signal lead to the same value, so a click in the navigation and a change made by
    // the frame are seen by both. The test above covers a missing signal as well as one that was
    // found but is empty.
    tab_ = *shared;
  } else {
    tab_ = scope.signal(SettingsTab::kGeneral);
  }
}

VNode SettingsView::render(const platform::reactive::NoProps&) {
  const auto tabs = tab_list(ui_);
  // Worked out afresh on each render and not written back to tab_, which keeps what the user
  // picked.
  const SettingsTab shown = shown_tab(tabs, tab_.get());
  auto nav = el("nav");
  nav.attr("class", "settings-nav").attr("aria-label", "Settings sections");
  for (const auto& t : tabs) {
    // Compares with the section really shown and not with the stored choice, so after a fallback
    // General is highlighted and not a missing tab.
    const bool active = t.tab == shown;
    // The click handler copies the tab's value, because the tabs list belongs to this call of
    // render and is gone when a click arrives.
    nav.child(el("button")
                  .attr("type", "button")
                  .attr("data-tab", std::string(t.label))
                  .attr("class", active ? "place-row active" : "place-row")
                  .attr("aria-current", active ? "page" : "false")
                  .on("click", [tab = tab_, which = t.tab](const Event&) { tab.set(which); })
                  .child(icons::icon(std::string(t.icon)))
                  .child(el("span").text(t.label)));
  }
  VNode page;
  // There is no default case: shown is either an entry of tab_list or General, and the five cases
  // cover both. A new tab needs a case here as well as an entry there, or its page stays empty.
  switch (shown) {
    // GeneralSettings adds its own heading, since the subtitle depends on the engine; the other
    // four sections get theirs here.
    case SettingsTab::kGeneral: page = platform::reactive::component<GeneralSettings>(); break;
    case SettingsTab::kAccess:
      page = platform::reactive::fragment(
          {page_heading("Account & access",
                        "Your " + std::string(account_domain()) + " account and the model access it pays for."),
           platform::reactive::component<NativeAccessSettings>()});
      break;
    // MemorySettings may draw nothing, for example before a catalogue exists, in which case only
    // the heading is seen.
    case SettingsTab::kMemory:
      page = platform::reactive::fragment(
          {page_heading("Memory", "Models and thresholds for the open memory. Changes apply to future turns."),
           platform::reactive::component<MemorySettings>()});
      break;
    case SettingsTab::kTools:
      page = platform::reactive::fragment(
          {page_heading("Tools & connections",
                        "What the assistant can use in this conversation. Edits, commands and external tool calls "
                        "always ask first."),
           platform::reactive::component<tools_ui::ToolsSettings>()});
      break;
    case SettingsTab::kDeveloper:
      page = platform::reactive::fragment({page_heading("Developer", "Views for working on Ostrel Vovi itself."),
                                           platform::reactive::component<DeveloperSettings>()});
      break;
  }
  return el("div")
      .attr("class", "settings-layout")
      .child(std::move(nav))
      .child(el("div").attr("class", "utility-page settings-page").child(std::move(page)));
}

// The notice callback is made once here and handed to the diagnostics section on each render. It
// captures the notice signal alone, so it does not depend on this object staying alive.
GeneralSettings::GeneralSettings(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)),
      slots_(&app::slots_of(scope)),
      on_notice_([notice = ui_.notice](const std::string& message) { notice.set(message); }) {}

VNode GeneralSettings::render(const platform::reactive::NoProps&) {
  // The handlers below capture this local by value, which gives each its own copy and no tie to
  // the component.
  const app::Ui ui = ui_;
  const bool engine = ui.engine();
  // Takes a copy of the settings, so all controls of one render are drawn from the same state.
  const state::Settings settings = ui.workspace.with([](const state::Workspace& w) { return w.settings; });
  const Notes note = notes(ui);

  std::vector<VNode> parts;
  parts.push_back(page_heading("General", engine ? "Preferences last for this session."
                                           : "Preferences save automatically on this device."));

  // The name has no save step: each input event writes the field's text to the settings. The limit
  // of 40 characters is set on the element only, and the handler stores whatever text it receives.
  parts.push_back(el("section")
                .attr("class", "settings-section")
                .attr("aria-labelledby", "profile-heading")
                .child(el("h2").attr("id", "profile-heading").text("You"))
                .child(el("div")
                           .attr("class", "preference-row")
                           .child(el("div")
                                      .child(el("label").attr("for", "display-name")
                                                 .child(el("strong").text("What should we call you?")))
                                      .child(el("p").text("Used in greetings in this workspace.")))
                           .child(el("input")
                                      .attr("class", "text-input")
                                      .attr("id", "display-name")
                                      .attr("name", "display-name")
                                      .attr("maxlength", "40")
                                      .initial_value(settings.name)
                                      .on("input", [ui](const Event& e) {
                                        // The event's text is copied into a string of its own,
                                        // since the settings outlive the event.
                                        write_settings(ui, [&](state::Settings& s) { s.name = std::string(e.value()); });
                                      }))));

  auto seg = el("div");
  seg.attr("class", "seg").attr("role", "group").attr("aria-label", "Appearance");
  // The first of each pair is what gets stored, the second is what is shown. The stored words must
  // stay in step with appearance_pressed, which names "light" and "dark" and compares the system
  // button with state::kSystemAppearance.
  const std::pair<std::string_view, std::string_view> looks[] = {
      {"system", "System"}, {"light", "Light"}, {"dark", "Dark"}};
  for (const auto& [value, label] : looks) {
    seg.child(el("button")
                  .attr("type", "button")
                  .attr("aria-pressed", appearance_pressed(settings.appearance, value) ? "true" : "false")
                  .on("click",
                      [ui, value = std::string(value)](const Event&) {
                        // Stores the button's own word, so pressing the active button again
                        // changes nothing.
                        write_settings(ui, [&](state::Settings& s) { s.appearance = value; });
                      })
                  .text(label));
  }
  // The appearance buttons are built beforehand because they are moved into the last row of this
  // section.
  parts.push_back(el("section")
                .attr("class", "settings-section")
                .attr("aria-labelledby", "conversation-heading")
                .child(el("h2").attr("id", "conversation-heading").text("Conversation"))
                .child(toggle_row("Enter to send", "Use Shift + Enter for a new line.", "enter-sends",
                                  settings.enter_sends,
                                  [ui](const Event& e) {
                                    // Stores the state the event reports instead of flipping the
                                    // old one, so a repeated event cannot leave the setting
                                    // reversed.
                                    write_settings(ui, [&](state::Settings& s) { s.enter_sends = e.checked(); });
                                  }))
                .child(toggle_row("Compact spacing", "Keep more of the conversation in view.", "compact",
                                  settings.compact,
                                  [ui](const Event& e) {
                                    write_settings(ui, [&](state::Settings& s) { s.compact = e.checked(); });
                                  }))
                .child(el("div")
                           .attr("class", "preference-row")
                           .child(el("div")
                                      .child(el("strong").text("Appearance"))
                                      .child(el("p").text("Follows your device unless you choose.")))
                           .child(std::move(seg))));

  auto row = [](std::string icon, std::string_view title, std::string_view detail, std::string_view button,
                platform::reactive::Handler click) {
    // A lambda without a declared return type gets no conversion from its signature, so the one to
    // VNode is written out.
    return VNode(el("div")
                     .attr("class", "preference-row")
                     .child(icons::icon(std::move(icon)))
                     .child(el("div").child(el("strong").text(title)).child(el("p").text(detail)))
                     .child(el("button")
                                .attr("class", "button secondary small")
                                .attr("type", "button")
                                .on("click", std::move(click))
                                .text(button)));
  };
  // Neither row changes a preference: the first switches the app to its archive page, the second
  // opens a dialog over the current one.
  parts.push_back(el("section")
                .attr("class", "settings-section")
                .attr("aria-labelledby", "device-heading")
                .child(el("h2").attr("id", "device-heading").text("On this device"))
                .child(el("p").attr("class", "settings-description").text(note.device))
                .child(row("archive", "Archived conversations", "Make space without losing a thought.", "Open archive",
                           [ui](const Event&) { ui.page.set(app::Page::kArchive); }))
                .child(row("keyboard", "Keyboard shortcuts", "Search, new chat, sending and more.", "Show",
                           [ui](const Event&) { ui.open_dialog(app::modal::Shortcuts{}); })));

  // Messages from the diagnostics section come back through on_notice_ and land in the same notice
  // signal that the memory form reports to.
  parts.push_back(platform::reactive::component<ostrel_vovi_diagnostics::DiagnosticsSection>(
      ostrel_vovi_diagnostics::DiagnosticsSectionProps{on_notice_}));

  auto about = el("section");
  about.attr("class", "settings-section")
      .attr("aria-labelledby", "about-heading")
      .child(el("h2").attr("id", "about-heading").text("About Ostrel Vovi"))
      .child(el("div")
                 .attr("class", "about-brand")
                 .child(el("span").attr("class", "brand-mark").attr("aria-hidden", "true"))
                 .child(el("div")
                            .child(el("strong").text("Ostrel Vovi"))
                            .child(el("p").text("A little room to think."))
                            .child(el("p").attr("class", "about-version")
                                       .text("Version " + std::string(live_memory_desktop::version())))));
  // The slot is optional and may be empty, so it is tested before the call. Its node lands between
  // the version and the note, as children are added in order.
  if (slots_->check_for_updates) about.child(slots_->check_for_updates());
  about.child(el("p").attr("class", "settings-description").text(note.about));
  // The demonstration button appears only without an engine, where no real reply could set the
  // busy state.
  if (!engine) {
    about.child(el("div").attr("class", "settings-actions").child(
        el("button")
            .attr("class", "button secondary")
            .attr("type", "button")
            .on("click",
                [ui](const Event&) {
                  // Busy is raised before the page changes, so the chats page finds it set when it
                  // appears.
                  ui.busy.set(true);
                  ui.page.set(app::Page::kChats);
                  // The wait belongs to the root: this click leaves the settings page.
                  if (ui.reactor == nullptr) return;
                  // Captures the busy signal alone, because the settings page is no longer shown
                  // when the pause of kPreviewWorkingMs ends and clears it.
                  bridge::pause(ui.reactor->root(), kPreviewWorkingMs, [busy = ui.busy] { busy.set(false); });
                })
            .text("Preview working state")));
  }
  parts.push_back(std::move(about));
  return platform::reactive::fragment(std::move(parts));
}

VNode DeveloperSettings::render(const platform::reactive::NoProps&) {
  // The same condition that adds the Developer tab in tab_list, so the section stays empty if the
  // connection goes away while it is mounted.
  if (!ui_.memory.get()) return {};
  const app::Ui ui = ui_;
  // Picks out the one flag this section needs and leaves the rest of the workspace uncopied.
  const bool debug = ui.workspace.with([](const state::Workspace& w) { return w.settings.debug; });
  return el("section")
      .attr("class", "settings-section")
      .attr("aria-labelledby", "dev-heading")
      .child(el("h2").attr("id", "dev-heading").text("Developer"))
      .child(toggle_row("Show message debug", "Tokens spent per stage and the memory lookups behind each reply.",
                        "debug", debug, [ui](const Event& e) {
                          write_settings(ui, [&](state::Settings& s) { s.debug = e.checked(); });
                        }));
}

}  // namespace ostrel_vovi::settings
