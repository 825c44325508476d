/*
 * Draws the tools dialog, which is also used as an embedded panel: switches for the local, search,
 * media and subagent tools, the saved MCP servers with a form to add one, and the sourcebooks.
 * Each switch reads the current selection again, changes one thing in it and passes the whole to
 * apply, so the page keeps no copy of the settings. The form writes into signals, and submit
 * checks them and adds the server on the runtime. A success bumps revision, which loads the server
 * list again. The pending signal is shared by the sections and locks them during a change.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/settings/view.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::tools_ui {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::ResourceStatus;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

namespace {

constexpr std::string_view kAddInterrupted = "Server configuration was interrupted";

// The switch shows what the caller passes in checked and keeps no state of its own. With an empty
// description_class the paragraph gets no class attribute at all.
VNode preference_row(std::string_view label, std::string_view description, bool checked, bool disabled,
                     std::string_view aria_label, platform::reactive::Handler onchange,
                     std::string_view description_class = {}) {
  auto p = el("p");
  if (!description_class.empty()) p.attr("class", std::string(description_class));
  p.text(description);
  return el("label")
      .attr("class", "preference-row")
      .child(el("div").child(el("strong").text(label)).child(std::move(p)))
      .child(el("input")
                 .attr("class", "toggle")
                 .attr("type", "checkbox")
                 .attr_if(disabled, "disabled")
                 .attr("aria-label", std::string(aria_label))
                 .checked(checked)
                 .on("change", std::move(onchange)));
}

// What a saved server shows under its name.
std::string server_address(const control::McpConnection& server) {
  // The choice is made at compile time for each transport type. A type that is neither a command
  // nor a URL still gets a line of text, so a further transport kind compiles without a change
  // here.
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, brenvik_mcp::native::StdioTransport>) {
          std::string out;
          platform::text::append_lossy_utf8(out, t.command.native());
          return out;
        } else if constexpr (std::is_same_v<T, brenvik_mcp::native::HttpTransport>) {
          return t.url;
        } else {
          return "External MCP server";
        }
      },
      server.transport);
}

// The argument list, when `text` is a JSON array of strings.
std::optional<std::vector<std::string>> argument_list(std::string_view text) {
  // One wrong item rejects the whole list. ["--root", "/data"] gives two strings, ["-n", 3] and {}
  // give nothing, and [] gives an empty list, which is a valid answer and not a failure.
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const platform::json::Value& item : parsed->array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.string());
  }
  return out;
}

}  // namespace

// With an engine the tools live on a settings tab; without one they open as a dialog of their own.
void manage_tools(const app::Ui& ui, Signal<settings::SettingsTab>* tab) {
  if (ui.engine()) {
    settings::open_settings(ui, tab, settings::SettingsTab::kTools);
    return;
  }
  ui.open_dialog(app::modal::Tools{});
}

std::optional<std::uint64_t> sourcebook_count(const app::Ui& ui, const sourcebooks::BookCount* books) {
  (void)ui.memory.get();
  // The read above discards its value on purpose: it makes the caller depend on the memory
  // connection, so the count is worked out again when that changes.
  return sourcebooks::count(ui, books);
}

struct DesktopToolsDialog::State {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  Signal<settings::SettingsTab>* tab = nullptr;
  // The lock as it was last drawn. render writes it and submit reads it, so a submit is judged by
  // what the user saw.
  bool locked_at_render = false;

  // Only the change counts, not the number: each bump makes the servers resource load again.
  Signal<std::uint64_t> revision;
  // Raised while a server is being added or a native tool change is under way, and handed to the
  // sourcebook rows too.
  Signal<bool> pending;
  Signal<std::string> name;
  Signal<std::string> address;
  // Raw JSON text, parsed only on submit, so half-typed input is no error while the user is still
  // writing.
  Signal<std::string> arguments;
  Signal<bool> trusted;
  Signal<std::string> error;
  platform::reactive::Resource<control::ServerListing> servers;

  void submit();
};

// Checks run from the top and the first that fails sets the message and stops, so nothing is
// started with incomplete input. The values are peeked and copied, so typing on does not alter a
// request already sent.
void DesktopToolsDialog::State::submit() {
  if (locked_at_render) return;
  const std::string name_text = name.peek();
  const std::string address_text = address.peek();
  if (platform::text::is_blank(name_text) || platform::text::is_blank(address_text)) {
    error.set("Enter a name and a server URL or executable path.");
    return;
  }
  if (!trusted.peek()) {
    error.set("Confirm that you trust this server before adding it.");
    return;
  }
  auto args = argument_list(arguments.peek());
  if (!args) {
    error.set("Enter arguments as a JSON array of strings.");
    return;
  }
  // The owner is fixed at the moment of submit, so the server goes to the conversation that was
  // open then, even if another is chosen while it is being added.
  const control::Owner owner = control::owner(ui);
  pending.set(true);
  error.set("");
  if (ui.reactor == nullptr) return;
  auto worker = ui.reactor->runtime().spawn(
      "add mcp server", [owner, name_text, address_text, args = std::move(*args)] {
        return owner.add(name_text, address_text, args);
      });
  const app::Ui context = ui;
  // The signals are copied into the task one by one. Capturing this would leave it with a dangling
  // pointer if the dialog were destroyed during the wait. The adding itself belongs to the
  // runtime, and only the wait belongs to the dialog's scope.
  scope->spawn("add mcp server wait", [worker = std::move(worker), context, revision = revision, pending = pending,
                                       name = name, address = address, trusted = trusted,
                                       error = error](TaskLink& link) mutable {
    auto outcome = worker.join(link.token());
    if (link.token().is_cancelled()) return;
    link.post([outcome = std::move(outcome), context, revision, pending, name, address, trusted, error]() mutable {
      // Cleared first, so each way out below leaves the form usable again.
      pending.set(false);
      // No outer value means the worker gave no result, so a fixed text is shown. An inner error
      // brings its own text.
      if (!outcome) {
        error.set(std::string(kAddInterrupted));
        return;
      }
      if (!*outcome) {
        error.set(outcome->error());
        return;
      }
      revision.update([](std::uint64_t& n) { ++n; });
      name.set("");
      address.set("");
      // Trust was given for one server, so the next one needs a fresh tick.
      trusted.set(false);
      if (context.reactor != nullptr) {
        // The text fields report their input but are not drawn from the signals. Clearing the
        // signals alone would leave the old text on screen while the form counted as empty.
        bridge::set_field(*context.reactor, "mcp-name", "");
        bridge::set_field(*context.reactor, "mcp-address", "");
      }
    });
  });
}

DesktopToolsDialog::DesktopToolsDialog(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.scope = &scope;
  // A pointer to a signal that an outer scope shares. It is only passed on to open_settings.
  s.tab = scope.use<Signal<settings::SettingsTab>>();
  s.revision = scope.signal(std::uint64_t{0});
  s.pending = scope.signal(false);
  s.name = scope.signal(std::string());
  s.address = scope.signal(std::string());
  // Matches the initial text of the arguments field, so a form left untouched parses as an empty
  // list.
  s.arguments = scope.signal(std::string("[]"));
  s.trusted = scope.signal(false);
  s.error = scope.signal(std::string());
  const app::Ui ui = s.ui;
  const Signal<std::uint64_t> revision = s.revision;
  // The first function names what the list depends on, the second loads it. A new revision or a
  // change of owner therefore triggers a new load, and an error from listing arrives as the failed
  // status that render shows.
  s.servers = platform::reactive::make_resource<control::Owner, control::ServerListing>(
      scope, "mcp servers",
      [ui, revision] {
        (void)revision.get();
        return control::owner(ui);
      },
      [](const control::Owner& owner, TaskLink&) { return owner.listing(); });
}

VNode DesktopToolsDialog::render(const DesktopToolsDialogProps& props) {
  State& s = *state_;
  const auto selection = control::selection(s.ui);
  // With no conversation to describe there are no settings to show, so the panel stays empty.
  if (!selection) return {};
  const std::shared_ptr<State> state = state_;
  // control::locked covers a busy chat and a memory check; pending adds the changes started from
  // this dialog.
  const bool locked = control::locked(s.ui) || s.pending.get();
  s.locked_at_render = locked;
  const bool has_folder = selection->folder.has_value();
  const control::ToolPreferences& tools = selection->tools;

  // A family switch: the current selection with that one family changed.
  auto family = [state](bool control::ToolPreferences::*field) {
    // The selection is read again at the time of the change. Starting from the one that was drawn
    // could undo a switch changed since. With reads already on, ticking edits sends both as on and
    // leaves the rest as it was.
    return platform::reactive::Handler([state, field](const Event& e) {
      auto current = control::selection(state->ui);
      if (!current) return;
      control::ToolPreferences next = std::move(current->tools);
      next.*field = e.checked();
      apply(state->ui, std::move(next), state->pending, *state->scope);
    });
  };

  auto root = el("div");
  root.attr("class", props.embedded ? "tools-settings" : "dialog-content tools-dialog");
  // When embedded, the surrounding page supplies the frame, so the heading, the close button and
  // the introduction are left out.
  if (!props.embedded) {
    const app::Ui ui = s.ui;
    root.child(el("div")
                   .attr("class", "dialog-heading")
                   .child(el("h2").text("Tools & Connections"))
                   .child(el("button")
                              .attr("class", "icon-button")
                              .attr("type", "button")
                              .attr("aria-label", "Close dialog")
                              .attr("autofocus", "")
                              .on("click", [ui](const Event&) { ui.dismiss(); })
                              .child(icons::icon("close"))));
    root.child(el("p").attr("class", "field-help").text(
        "Choose what the assistant can use on its next message. Edits, commands and external tool calls require "
        "your approval."));
  }

  // The member pointer ties a row to one flag: the same field is read for the switch and written
  // by its handler. The texts are literals, so holding them as views is fine.
  struct LocalRow {
    std::string_view label, description;
    bool control::ToolPreferences::*field;
  };
  const LocalRow local[] = {
      {"Read & search", "Read files, list folders and search within this conversation\u2019s folder.",
       &control::ToolPreferences::reads},
      {"File edits", "Read existing files first, then review each exact change.", &control::ToolPreferences::edits},
      {"Commands", "Approve each command. Commands run with your OS permissions.", &control::ToolPreferences::commands},
  };
  auto local_section = el("section");
  local_section.attr("class", "tools-section")
      .child(el("h3").text("Local tools"))
      .child(el("p").attr("class", "field-help").text(
          has_folder ? "Working folder: " + *selection->folder
                     : std::string("Start a new chat with a working folder to use local tools.")));
  for (const LocalRow& row : local) {
    // Without a folder a local tool is drawn as off and disabled, whatever the stored choice says.
    // If edits is on and there is no folder, the box is unticked, but the stored value stays and
    // shows again once there is a folder.
    local_section.child(preference_row(row.label, row.description, has_folder && tools.*row.field,
                                       !has_folder || locked, row.label, family(row.field)));
  }
  root.child(std::move(local_section));

  // These searches need no folder, so the lock alone disables their switches.
  root.child(el("section")
                 .attr("class", "tools-section")
                 .child(el("h3").text("Internet search"))
                 .child(el("p").attr("class", "field-help").text(
                     "Searches are sent to Exa. No folder or separate API key is needed; the public service has rate "
                     "limits. Review each query before it runs."))
                 .child(preference_row("Web search", "Find current information and public web sources.",
                                       tools.web_search, locked, "Web search",
                                       family(&control::ToolPreferences::web_search)))
                 .child(preference_row("Code search",
                                       "Find public code examples, API documentation and programming solutions.",
                                       tools.code_search, locked, "Code search",
                                       family(&control::ToolPreferences::code_search))));

  root.child(el("section")
                 .attr("class", "tools-section")
                 .child(el("h3").text("Images and video"))
                 .child(el("p").attr("class", "field-help").text(
                     "Generated on your " + std::string(settings::account_domain()) +
                     " account, which is charged credits per image or per second of video. Each request asks for "
                     "approval first."))
                 .child(preference_row(
                     "Images & video",
                     "Let the assistant create images (FLUX.2, Nano Banana 2) and short videos (Veo 3.1, Kling).",
                     tools.media, locked, "Images & video", family(&control::ToolPreferences::media))));

  root.child(el("section")
                 .attr("class", "tools-section")
                 .child(el("h3").text("Subagents"))
                 .child(el("p").attr("class", "field-help").text(
                     "A subagent works on one task with this chat's other tools and hands back a short result. Its "
                     "tool calls show in the chat and ask for approval like any other. Turn on at least one other "
                     "tool for it to use."))
                 .child(preference_row("Subagents",
                                       "Let the assistant hand focused tasks to up to three subagents per reply.",
                                       tools.subagents, locked, "Subagents",
                                       family(&control::ToolPreferences::subagents))));

  // The MCP servers: the list, then the add form.
  auto mcp = el("section");
  mcp.attr("class", "tools-section")
      .child(el("h3").text("MCP connections"))
      .child(el("p").attr("class", "field-help").text(
          "Enabled servers are contacted when you send a message. Each external tool call asks for approval, "
          "including tools described as read-only by the server."));
  const auto& servers = s.servers.get();
  // A failure is tested first, so it is not mistaken for an empty list. One unreadable entry is
  // enough to reach the last branch, so a broken record is not reported as having no servers.
  if (servers.status == ResourceStatus::kFailed) {
    mcp.child(el("p").attr("class", "field-help").attr("role", "alert").text(servers.error));
  } else if (!servers.value || (servers.value->servers.empty() && servers.value->unreadable.empty())) {
    mcp.child(el("p").attr("class", "field-help").text("No external servers added."));
  } else {
    for (const control::McpConnection& server : servers.value->servers) {
      // A server is on when its id is in the selection's mcp list. The server record itself holds
      // no such flag here.
      const bool on = std::find(tools.mcp.begin(), tools.mcp.end(), server.id) != tools.mcp.end();
      mcp.child(preference_row(
          server.name, server_address(server), on, locked, "Enable " + server.name,
          platform::reactive::Handler([state, id = server.id](const Event& e) {
            auto current = control::selection(state->ui);
            if (!current) return;
            control::ToolPreferences next = std::move(current->tools);
            // The id is removed first in both cases, so it can never be in the list twice. From
            // {a, b}, ticking b gives {a} and then {a, b}; unticking it stops at {a}.
            std::erase(next.mcp, id);
            if (e.checked()) next.mcp.push_back(id);
            apply(state->ui, std::move(next), state->pending, *state->scope);
          }),
          "mcp-address"));
    }
    // These entries have only an id to show, so they get a message in place of a switch.
    for (const std::string& id : servers.value->unreadable) {
      mcp.child(el("p")
                    .attr("class", "field-help mcp-unreadable")
                    .attr("role", "alert")
                    .text("The saved server " + id + " could not be read, so it is left out."));
    }
  }

  EventRules prevent;
  // Without this the browser would carry out its own form submission and leave the page, dropping
  // the state of the dialog.
  prevent.prevent = {Match::always()};
  // The text fields push each input into their signals and are not written back by render. The
  // trust box is drawn from its signal, so setting that signal is enough to untick it.
  auto form = el("form");
  form.attr("id", "mcp-add-form")
      .on(
          "submit", [state](const Event&) { state->submit(); }, prevent)
      .child(el("label").attr("for", "mcp-name").attr("class", "field-label").text("Name"))
      .child(el("input")
                 .attr("id", "mcp-name")
                 .attr("class", "text-input")
                 .attr("required", "")
                 .attr("maxlength", "80")
                 .attr_if(locked, "disabled")
                 .on("input", [state](const Event& e) { state->name.set(std::string(e.value())); }))
      .child(el("label").attr("for", "mcp-address").attr("class", "field-label").text("Server URL or executable path"))
      .child(el("input")
                 .attr("id", "mcp-address")
                 .attr("class", "text-input")
                 .attr("placeholder", "https://example.com/mcp")
                 .attr("required", "")
                 .attr_if(locked, "disabled")
                 .on("input", [state](const Event& e) { state->address.set(std::string(e.value())); }))
      .child(el("p").attr("class", "field-help").text(
          "Use a public HTTPS MCP endpoint or an absolute path to a local stdio server. Keep secrets out of URLs and "
          "arguments."))
      .child(el("label")
                 .attr("for", "mcp-arguments")
                 .attr("class", "field-label")
                 .text("Arguments for local servers (JSON array)"))
      .child(el("input")
                 .attr("id", "mcp-arguments")
                 .attr("class", "text-input")
                 .initial_value("[]")
                 .attr_if(locked, "disabled")
                 .on("input", [state](const Event& e) { state->arguments.set(std::string(e.value())); }))
      .child(el("label")
                 .attr("class", "mcp-trust")
                 .child(el("input")
                            .attr("type", "checkbox")
                            .attr("aria-label", "Trust MCP server")
                            .attr_if(locked, "disabled")
                            .checked(s.trusted.get())
                            .on("change", [state](const Event& e) { state->trusted.set(e.checked()); }))
                 .child(el("span").text(
                     "I trust this server. A local server runs as my user and may access files and network.")));
  // Holds either a message from the checks in submit or the reason why adding failed. It stays
  // until the next submit replaces or clears it.
  if (const std::string& error = s.error.get(); !error.empty()) {
    form.child(el("p").attr("class", "field-help").attr("role", "alert").text(error));
  }
  // Repeats the checks of submit apart from the arguments. With a name, an address and trust
  // given, the button works even if the arguments read [1], and submit then shows the message
  // about the JSON array.
  const bool can_add = !locked && s.trusted.get() && !platform::text::is_blank(s.name.get()) &&
                       !platform::text::is_blank(s.address.get());
  form.child(el("button")
                 .attr("class", "button secondary")
                 .attr("type", "submit")
                 .attr_if(!can_add, "disabled")
                 .text("Add server"));
  mcp.child(el("details").attr("class", "mcp-add").child(el("summary").text("Add an MCP server")).child(std::move(form)));
  root.child(std::move(mcp));

  // The section gets the tools and the lock computed in this render, so its rows agree with the
  // switches above. It shares pending, so a change made there locks this dialog as well.
  root.child(platform::reactive::component<SourceBooksSection>(SourceBooksSectionProps{tools, s.pending, locked}));

  const app::Ui ui = s.ui;
  Signal<settings::SettingsTab>* tab = s.tab;
  root.child(el("section")
                 .attr("class", "tools-section model-connection-summary")
                 .child(el("h3").text("Model connection"))
                 .child(el("p").attr("class", "field-help").text(
                     "New chats use your single model connection automatically. This chat keeps the account it "
                     "started with."))
                 .child(el("button")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .attr_if(locked, "disabled")
                            .on("click",
                                [ui, tab](const Event&) {
                                  // The dialog is dismissed before the settings open, so that the
                                  // dismissal cannot act on what open_settings brings up.
                                  ui.dismiss();
                                  settings::open_settings(ui, tab, settings::SettingsTab::kAccess);
                                })
                            .text("Manage model access")));
  return root;
}

SourceBooksSection::SourceBooksSection(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)), scope_(&scope) {
  const app::Ui ui = ui_;
  const platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  // The library is taken from the current owner, so switching to a conversation with another owner
  // loads the books anew.
  books_ = platform::reactive::make_resource<sourcebooks::Library, std::vector<sourcebooks::BookView>>(
      scope, "dialog sourcebooks", [ui] { return sourcebooks::Library{control::owner(ui).sourcebooks()}; },
      [runtime](const sourcebooks::Library& library,
                TaskLink& link) -> tl::expected<std::vector<sourcebooks::BookView>, std::string> {
        // A conversation without a library has no books, which is not an error, and no work is
        // started for it.
        if (!library) return std::vector<sourcebooks::BookView>();
        platform::async::RuntimeHandle pool = runtime;
        // Listing the books may block, so it runs on the blocking pool. The task holds its own
        // reference to the library's runtime, which keeps it alive even if the conversation is
        // closed meanwhile.
        auto listed = pool.spawn_blocking("dialog sourcebooks", [r = library.runtime] { return r->books(); });
        auto outcome = listed.get(link.token());
        // No outcome means the listing was cut short or did not finish; the text ends up in the
        // section as an alert.
        if (!outcome) return tl::unexpected(std::string("SourceBooks could not be loaded"));
        return std::move(*outcome);
      });
}

VNode SourceBooksSection::render(const SourceBooksSectionProps& props) {
  // Owner::sourcebooks gives a runtime only for a memory owner with a config, so native chats do
  // not show this section at all.
  if (!control::owner(ui_).sourcebooks()) return {};
  auto section = el("section");
  section.attr("class", "tools-section")
      .child(el("h3").text("SourceBooks"))
      .child(el("p").attr("class", "field-help").text(
          "Switched-on SourceBooks are searched on this conversation\u2019s next messages. Searching them stays on "
          "this device and needs no approval."));
  const auto& books = books_.get();
  if (books.status == ResourceStatus::kFailed) {
    section.child(el("p").attr("class", "field-help").attr("role", "alert").text(books.error));
  } else if (!books.value || books.value->empty()) {
    section.child(el("p").attr("class", "field-help").text("No SourceBooks yet."));
  } else {
    for (const auto& book : *books.value) {
      // The row is given the whole selection, the lock and the scope, because switching a book
      // changes the same set of tools as the switches above.
      section.child(sourcebooks::dialog_row(ui_, book, props.tools, props.disabled, props.pending, *scope_));
    }
  }
  const app::Ui ui = ui_;
  // This only leads to another page and changes no tools, so it is not disabled while the controls
  // are locked.
  section.child(el("button")
                    .attr("class", "button secondary")
                    .attr("type", "button")
                    .on("click",
                        [ui](const Event&) {
                          ui.dismiss();
                          ui.page.set(app::Page::kSourceBooks);
                        })
                    .child(icons::icon("library"))
                    .text("Manage SourceBooks"));
  return section;
}

}  // namespace ostrel_vovi::tools_ui
