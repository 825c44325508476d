/*
 * Builds the body of the quick tools menu: rows of switches that change the current chat's tool
 * preferences, with folder, SourceBooks, management and attachment rows around them.
 * QuickTools::render hands its props to DesktopQuickTools, which loads the MCP connections as a
 * resource and draws the switches from control::selection. A click reads the selection again,
 * changes one preference in it and passes the whole set to apply together with the pending signal.
 * That signal and control::locked make up the busy flag that holds back further clicks.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/control.hpp"
#include "ostrel_vovi/tools_ui/quick.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::quick {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::ResourceStatus;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

namespace {

struct SwitchRow {
  std::string_view key;
  std::string_view icon;
  std::string_view label;
  // A pointer to member lets one builder read and flip whichever preference a row stands for, so
  // another boolean tool needs a table entry and no new handler.
  bool control::ToolPreferences::*field;
  // True for the local tools: without a folder in the selection the row is disabled and drawn as
  // off.
  bool needs_folder;
};

constexpr SwitchRow kLocalRows[] = {
    {"reads", "search", "Read & search", &control::ToolPreferences::reads, true},
    {"edits", "edit", "File edits", &control::ToolPreferences::edits, true},
    {"commands", "terminal", "Commands", &control::ToolPreferences::commands, true},
};
constexpr SwitchRow kConnectionRows[] = {
    {"web_search", "globe", "Web search", &control::ToolPreferences::web_search, false},
    {"code_search", "code", "Code search", &control::ToolPreferences::code_search, false},
    {"media", "image", "Images & video", &control::ToolPreferences::media, false},
    {"subagents", "sparkle", "Subagents", &control::ToolPreferences::subagents, false},
};

// The drawn switch is hidden from screen readers because the enclosing button already reports its
// state through role and aria-checked.
VNode switch_content(std::string_view icon, std::string_view label) {
  return platform::reactive::fragment({
      el("span").attr("class", "quick-tool-label").child(icons::icon(std::string(icon))).child(el("span").text(label)),
      el("span").attr("class", "quick-switch").attr("aria-hidden", "true"),
  });
}

}  // namespace

VNode QuickTools::render(const QuickToolsProps& props) {
  return platform::reactive::component<DesktopQuickTools>(props);
}

// Held by shared_ptr so that click handlers, which may be kept past the render that made them,
// still reach the signals. The scope is borrowed, not owned.
struct DesktopQuickTools::State {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  Signal<bool> pending;
  platform::reactive::Resource<std::vector<control::McpConnection>> servers;
};

DesktopQuickTools::DesktopQuickTools(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.scope = &scope;
  s.pending = scope.signal(false);
  const app::Ui ui = s.ui;
  // The first function yields the owner, and the second gets that owner and asks it for the
  // connections, so the load needs nothing from State.
  s.servers = platform::reactive::make_resource<control::Owner, std::vector<control::McpConnection>>(
      scope, "quick mcp servers", [ui] { return control::owner(ui); },
      [](const control::Owner& owner, TaskLink&) { return owner.connections(); });
}

VNode DesktopQuickTools::render(const QuickToolsProps& props) {
  State& s = *state_;
  // Both exits below end with these two rows, so they are built before the selection is looked at.
  std::vector<VNode> tail;
  tail.push_back(platform::reactive::component<ManageTools>(ManageToolsProps{props.manage}));
  tail.push_back(platform::reactive::component<AttachFiles>(AttachFilesProps{props.attach}));
  const auto selection = control::selection(s.ui);
  // Without a selection there are no preferences to switch, so the menu shrinks to the folder row,
  // if one was passed, and the tail.
  if (!selection) {
    std::vector<VNode> out;
    if (props.folder) {
      out.push_back(platform::reactive::component<FolderRow>(
          FolderRowProps{props.folder->first, props.folder->second, props.choose_folder}));
    }
    for (auto& node : tail) out.push_back(std::move(node));
    return platform::reactive::fragment(std::move(out));
  }
  // Busy rows get aria-disabled but not disabled, since a disabled button cannot hold keyboard
  // focus. The click handlers therefore have to test busy themselves.
  const bool busy = control::locked(s.ui) || s.pending.get();
  const bool has_folder = selection->folder.has_value();
  const std::shared_ptr<State> state = state_;

  auto tool_switch = [&](const SwitchRow& row) {
    // A missing folder masks the preference but does not change it: with reads stored as true and
    // no folder the row shows off, and it shows on again once a folder is there.
    const bool enabled = !row.needs_folder || has_folder;
    const std::string id = "quick-tool-" + std::string(row.key);
    return el("button")
        .attr("class", "quick-tool-row")
        .attr("id", id)
        .attr("type", "button")
        .attr("role", "switch")
        .attr("aria-label", std::string(row.label))
        .attr("aria-checked", selection->tools.*row.field && enabled ? "true" : "false")
        .attr_if(!enabled, "disabled")
        .attr("aria-disabled", !enabled || busy ? "true" : "false")
        .attr("title", enabled ? std::string(row.label) : std::string("Choose a folder in a new chat to use local tools"))
        .on("click",
            [state, busy, id, field = row.field](const Event&) {
              if (busy) return;
              if (state->ui.reactor != nullptr) bridge::focus(*state->ui.reactor, id);
              // Read afresh at the click, so that the flip starts from the current preferences and
              // not from those captured when the row was drawn.
              auto current = control::selection(state->ui);
              if (!current) return;
              control::ToolPreferences next = std::move(current->tools);
              next.*field = !(next.*field);
              apply(state->ui, std::move(next), state->pending, *state->scope);
            })
        .child(switch_content(row.icon, row.label));
  };

  auto body = el("div");
  body.attr("class", "quick-tools-body");
  if (props.folder) {
    body.child(el("p").attr("class", "quick-tools-heading").text("Working folder"));
    body.child(platform::reactive::component<FolderRow>(
        FolderRowProps{props.folder->first, props.folder->second, props.choose_folder}));
  }
  body.child(el("p").attr("class", "quick-tools-heading").text("Local tools"));
  for (const SwitchRow& row : kLocalRows) body.child(tool_switch(row));
  // The folder row already offers the choice, so the hint appears only when that row is absent
  // too.
  if (!has_folder && !props.folder) {
    body.child(el("p").attr("class", "quick-tools-note").text("Choose a folder in a new chat for local tools."));
  }
  body.child(el("p").attr("class", "quick-tools-heading quick-connections-heading").text("Connections"));
  for (const SwitchRow& row : kConnectionRows) body.child(tool_switch(row));

  const auto& servers = s.servers.get();
  // Failure is tested first, so an error wins over a list that may still be present. Under any
  // other status a present list is drawn.
  if (servers.status == ResourceStatus::kFailed) {
    body.child(el("p").attr("class", "quick-tools-note").attr("role", "alert").text(servers.error));
  } else if (!servers.value) {
    body.child(el("p").attr("class", "quick-tools-note").text("Loading connections\u2026"));
  } else {
    const auto& mcp = selection->tools.mcp;
    for (const control::McpConnection& server : *servers.value) {
      const bool on = std::find(mcp.begin(), mcp.end(), server.id) != mcp.end();
      // The prefix keeps these ids apart from the built-in rows: a server with id "media" becomes
      // "quick-mcp-media", beside "quick-tool-media".
      const std::string id = "quick-mcp-" + server.id;
      body.child(el("button")
                     .key(server.id)
                     .attr("class", "quick-tool-row")
                     .attr("id", id)
                     .attr("type", "button")
                     .attr("role", "switch")
                     .attr("aria-label", "Enable " + server.name)
                     .attr("aria-checked", on ? "true" : "false")
                     .attr("aria-disabled", busy ? "true" : "false")
                     .attr("title", server.name)
                     .on("click",
                         [state, busy, id, server_id = server.id](const Event&) {
                           if (busy) return;
                           if (state->ui.reactor != nullptr) bridge::focus(*state->ui.reactor, id);
                           auto current = control::selection(state->ui);
                           if (!current) return;
                           control::ToolPreferences next = std::move(current->tools);
                           // The list holds the ids of the enabled servers, so a flip is a removal
                           // or an append: from {a, b}, a click on a gives {b}, and a second click
                           // gives {b, a}.
                           if (std::find(next.mcp.begin(), next.mcp.end(), server_id) != next.mcp.end()) {
                             std::erase(next.mcp, server_id);
                           } else {
                             next.mcp.push_back(server_id);
                           }
                           apply(state->ui, std::move(next), state->pending, *state->scope);
                         })
                     .child(switch_content("link", server.name)));
    }
  }
  // The SourceBook switches receive this menu's busy flag and lock along with the rows above.
  body.child(platform::reactive::component<sourcebooks::QuickSourceBooks>(
      sourcebooks::QuickSourceBooksProps{props.manage_sourcebooks, busy}));

  std::vector<VNode> out;
  out.push_back(std::move(body));
  for (auto& node : tail) out.push_back(std::move(node));
  return platform::reactive::fragment(std::move(out));
}

}  // namespace ostrel_vovi::tools_ui::quick
