#pragma once
// The interface context: eighteen signal handles the frame creates once and
// provides to the tree, the two routes beside them, and the routed
// operations. Every conversation action goes through these operations, which
// pick the route from the state at the moment of the call:
//   - the memory route while `memory` holds a connection;
//   - else the native route while an engine is present (`native` or `access`);
//   - else the local preview workspace, where nothing reaches a model.
// A call whose route object is missing is logged and does nothing.
//
// Also here: the page enumeration, the dialog variant `Modal`, the routes'
// interfaces, and `Slots`, the makers of what later parts place in the frame
// (each renders nothing until it is given).
//
// Interface thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <platform/reactive/signal.hpp>
#include <platform/reactive/text.hpp>

#include <ostrel_vovi_citations/cited_source.hpp>

#include "ostrel_vovi/memory_ui/state.hpp"
#include "ostrel_vovi/state/workspace.hpp"

namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}
namespace ostrel_vovi::native_bridge {
class NativeConfig;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
struct Connection;
}  // namespace ostrel_vovi::native_access
namespace ostrel_vovi::native_session {
struct View;
class NativeSession;
}  // namespace ostrel_vovi::native_session
namespace ostrel_vovi::citations_ui {
struct CitationState;
}

namespace ostrel_vovi::app {

enum class Page : std::uint8_t { kChats, kArchive, kSettings, kMemory, kSourceBooks };
// "chats", "archive", "settings", "memory", "sourcebooks".
std::string_view page_name(Page page);

namespace modal {
struct None {
  bool operator==(const None&) const = default;
};
struct Folder {
  std::uint64_t id = 0;
  bool operator==(const Folder&) const = default;
};
struct Rename {
  std::uint64_t id = 0;
  bool operator==(const Rename&) const = default;
};
struct Delete {
  std::uint64_t id = 0;
  bool operator==(const Delete&) const = default;
};
struct Shortcuts {
  bool operator==(const Shortcuts&) const = default;
};
struct Tools {
  bool operator==(const Tools&) const = default;
};
// The image viewer: (image source, caption) pairs and the shown position.
struct Media {
  std::vector<std::pair<std::string, std::string>> items;
  std::size_t index = 0;
  bool operator==(const Media&) const = default;
};
struct RenameMemory {
  std::string id;
  bool operator==(const RenameMemory&) const = default;
};
struct ForgetMemory {
  std::string id;
  bool operator==(const ForgetMemory&) const = default;
};
struct AbsorbMemory {
  std::string id;
  bool operator==(const AbsorbMemory&) const = default;
};
}  // namespace modal

// The dialog shown in the one dialog element "app-dialog".
using Modal = std::variant<modal::None, modal::Folder, modal::Rename, modal::Delete, modal::Shortcuts, modal::Tools,
                           modal::Media, modal::RenameMemory, modal::ForgetMemory, modal::AbsorbMemory>;

// What the native route's `manage` does to one conversation.
namespace manage {
struct Pin {
  bool pinned = false;
  bool operator==(const Pin&) const = default;
};
struct Archive {
  bool archived = false;
  bool operator==(const Archive&) const = default;
};
struct Rename {
  std::string title;
  bool operator==(const Rename&) const = default;
};
struct Delete {
  bool operator==(const Delete&) const = default;
};
}  // namespace manage
using ManageAction = std::variant<manage::Pin, manage::Archive, manage::Rename, manage::Delete>;

struct Ui;

// The native conversation route. Each call returns at once; long work runs as
// the route's own tasks.
class NativeRoute {
 public:
  virtual ~NativeRoute() = default;
  virtual void send(const Ui& ui) = 0;
  virtual void stop(const Ui& ui) = 0;
  virtual void new_chat(const Ui& ui) = 0;
  virtual void open(const Ui& ui, std::uint64_t id) = 0;
  virtual void manage(const Ui& ui, std::uint64_t id, ManageAction action) = 0;
  // The working folder of the native conversation `session`.
  virtual void folder(const Ui& ui, const std::shared_ptr<native_session::NativeSession>& session,
                      std::string path) = 0;
  // (label, value) pairs of the models offered for the open conversation.
  virtual std::vector<std::pair<std::string, std::string>> model_choices(const Ui& ui) const = 0;
  // Whether the open native conversation's folder may still change.
  virtual bool folder_changeable(const Ui& ui) const = 0;
  // The component that keeps the native sessions projected into `Ui`.
  virtual platform::reactive::VNode bridge() const = 0;
};

// The memory conversation route.
class MemoryRoute {
 public:
  virtual ~MemoryRoute() = default;
  virtual bool ready(const Ui& ui) const = 0;
  virtual void send(const Ui& ui) = 0;
  virtual void stop(const Ui& ui) = 0;
  virtual void new_chat(const Ui& ui) = 0;
  virtual void open(const Ui& ui, std::uint64_t id) = 0;
  virtual void set_draft(const Ui& ui, std::string text) = 0;
  virtual void delete_chat(const Ui& ui, std::uint64_t id) = 0;
  virtual void rename_chat(const Ui& ui, std::uint64_t id, std::string text) = 0;
  virtual void archive_chat(const Ui& ui, std::uint64_t id, bool archived) = 0;
  virtual void pin_chat(const Ui& ui, std::uint64_t id, bool pinned) = 0;
  virtual void folder(const Ui& ui, std::uint64_t id, std::string path) = 0;
  // The account sync loop, started once by the frame in the root scope.
  virtual void start_sync(const Ui& ui) = 0;
  // One account sync pass in the root scope (after a sign-in, a forgotten
  // fact, "Sync now").
  virtual void sync_once(const Ui&) {}
  // The component that loads the memory catalogue into `Ui` while mounted.
  virtual platform::reactive::VNode bridge() const = 0;
};

// The routes, provided at the root by the program.
struct Routes {
  std::shared_ptr<NativeRoute> native;
  std::shared_ptr<MemoryRoute> memory;
};

// The native folder chooser, provided at the root by the program; none when
// cancelled. It may run a nested main loop.
struct FolderChooser {
  std::function<std::optional<std::filesystem::path>(const std::string& title)> choose;
};

using ToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

struct Ui {
  platform::reactive::Signal<std::shared_ptr<const memory_ui::MemoryConnection>> memory;
  platform::reactive::Signal<memory_ui::MemoryUiState> memory_state;
  platform::reactive::Signal<state::Workspace> workspace;
  platform::reactive::Signal<Page> page;
  platform::reactive::Signal<std::string> search;
  platform::reactive::Signal<bool> sidebar_open;
  platform::reactive::Signal<bool> sidebar_folded;
  platform::reactive::Signal<std::optional<std::uint64_t>> menu;
  platform::reactive::Signal<Modal> modal;
  platform::reactive::Signal<std::string> notice;
  platform::reactive::Signal<bool> busy;
  platform::reactive::Signal<std::shared_ptr<const native_bridge::NativeConfig>> native;
  platform::reactive::Signal<std::shared_ptr<native_access::AccessProfile>> access;
  // The saved model connections; null for none.
  platform::reactive::Signal<std::shared_ptr<const std::vector<native_access::Connection>>> connections;
  platform::reactive::Signal<std::uint64_t> generation;
  platform::reactive::Signal<std::shared_ptr<const native_session::View>> session_view;
  platform::reactive::Signal<std::vector<std::shared_ptr<native_session::NativeSession>>> sessions;
  platform::reactive::Signal<std::shared_ptr<native_session::NativeSession>> session;

  std::shared_ptr<NativeRoute> native_route;
  std::shared_ptr<MemoryRoute> memory_route;
  // For the web-view scripts.
  platform::reactive::Reactor* reactor = nullptr;
  // The profile's tool configuration that native conversations open their
  // tools from (media, search, SourceBooks); null: each makes a plain one.
  ToolConfig tool_config;

  // A conversation engine is present (reads memory, native, access in order).
  bool engine() const;
  // The open conversation can take a message now.
  bool ready() const;
  void set_draft(std::string text) const;
  void stop() const;
  void new_chat() const;
  void open(std::uint64_t id) const;
  // Closes "app-dialog" and sets `modal` to None.
  void dismiss() const;
  void send() const;

  // The dialog opener: `menu` to none, `modal` to `dialog`, then shows "app-dialog".
  void open_dialog(Modal dialog) const;
};

inline constexpr std::string_view kDialogId = "app-dialog";
inline constexpr std::string_view kPreviewSendNotice =
    "Inference isn't connected yet. Your message is saved on this device.";
// Scrolls the conversation's end marker into view after this rendering.
extern const std::string_view kScrollEndScript;
// Marks the reader as at the end, so that what the send adds is followed.
extern const std::string_view kFollowSendScript;

// What later parts place in the frame. Each maker left empty renders nothing;
// `page_boundary` falls back to an error boundary with a one-line fallback.
struct Slots {
  std::function<platform::reactive::VNode()> login_overlay;
  // The interface error watch; its callback shows a message as the notice.
  std::function<platform::reactive::VNode(platform::reactive::Callback<void(std::string)> on_error)> error_watch;
  std::function<platform::reactive::VNode(std::string_view page_name, platform::reactive::VNode page)> page_boundary;
  std::function<platform::reactive::VNode()> memory_topbar_actions;
  std::function<platform::reactive::VNode()> memory_browser;
  std::function<platform::reactive::VNode(const std::string& memory_id)> rename_memory_form;
  std::function<platform::reactive::VNode(const std::string& memory_id)> forget_memory_form;
  std::function<platform::reactive::VNode(const std::string& memory_id)> absorb_memory_form;
  std::function<platform::reactive::VNode()> sourcebooks_view;
  std::function<platform::reactive::VNode()> sourcebooks_topbar_actions;
  // The number of SourceBooks; none when no SourceBooks library is available.
  std::function<std::optional<std::uint64_t>(const Ui& ui)> sourcebook_count;

  // The conversation and settings pages' neighbours.
  // The panel of cited sources beside the messages.
  std::function<platform::reactive::VNode()> citation_panel;
  // The citation targets under an assistant answer with sources.
  std::function<platform::reactive::VNode(const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                                          std::uint64_t message_id)>
      cite_targets;
  // The tool calls made for one message.
  std::function<platform::reactive::VNode(std::uint64_t message_id)> message_tools;
  // The tool approval card below the messages.
  std::function<platform::reactive::VNode()> approval_card;
  // The quick SourceBooks chips of the composer footer.
  std::function<platform::reactive::VNode()> active_sourcebooks;
  // The composer's tools button; its target is (conversation id, folder
  // label) while the open conversation's folder may still change.
  std::function<platform::reactive::VNode(const std::optional<std::pair<std::uint64_t, std::string>>& folder_target)>
      tools_button;
  // The tools and connections panel: embedded in the settings page, or as
  // dialog content.
  std::function<platform::reactive::VNode(bool embedded)> tools_panel;
  // An answer's HTML (safe to insert as is) as blocks that end to end make
  // it, its citation buttons "on" as `citations` selects (may be null); a
  // block the page already shows is the same text, so only changed ones are
  // sent. Empty: its text escaped, in paragraphs at blank lines.
  std::function<std::vector<platform::reactive::SharedText>(
      const Ui& ui, const citations_ui::CitationState* citations, std::uint64_t message_id, const state::Text& text,
      const std::vector<ostrel_vovi_citations::CitedSource>& sources, const std::vector<std::string>& media)>
      answer_html;
  // The cited message the sources panel shows for `focus` (message id,
  // selected citation), or none.
  std::function<std::optional<std::uint64_t>(
      const Ui& ui, const std::optional<std::pair<std::uint64_t, std::optional<std::uint32_t>>>& focus)>
      focused;
  // The model-access prompt of the chats page.
  std::function<platform::reactive::VNode()> connection_choice;
  // The whole content of the settings page's "Account & access" section.
  std::function<platform::reactive::VNode()> access_settings;
  // The update check of the settings page's About block.
  // The bar shown once an update is ready, placed by the frame.
  std::function<platform::reactive::VNode()> update_prompt;
  std::function<platform::reactive::VNode()> check_for_updates;

  // Memory work the memory views start; each runs in the root scope, so it
  // outlives the view. Left empty, a call does nothing.
  // One account sync pass, after a fact or a memory was forgotten, renamed
  // or absorbed.
  std::function<void(const Ui& ui)> sync_once;
  // Makes the memory the default for new chats.
  std::function<void(const Ui& ui, const std::string& memory_id)> set_default_memory;
};

// The slots provided at the root, or empty ones.
const Slots& slots_of(const platform::reactive::Scope& scope);
// The interface context, for components below the frame (throws without one).
const Ui& ui_of(const platform::reactive::Scope& scope);

}  // namespace ostrel_vovi::app
