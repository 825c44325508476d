#pragma once
// The application frame, mounted by Root once the profile is open.
//
// It creates the eighteen `Ui` signals (in the order memory, memory_state,
// native, access, connections, generation, session_view, sessions, session,
// workspace, page, search, sidebar_open, sidebar_folded, menu, modal, notice,
// busy), provides the memory state signal, `Ui` and the settings-section
// signal, starts the memory route's sync loop once in the root scope, and runs
// its effects in this order: web-view set-up (fonts, shortcut, citation-click
// and viewport scripts), preview load, preview save, preview conversation,
// following the conversation's end, theme, notice timer, and the first-shown
// log line.
//
// The initial engine values come from the root contexts Root provides (the
// profile's access profile and memory connection); with neither, the frame
// starts on the sample preview workspace and loads the stored one from the
// page's local storage under kPreviewKey, saving it back after each change.
//
// Interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::app {

inline constexpr std::string_view kPreviewKey = "ostrel-vovi-preview-v2";
inline constexpr std::string_view kStorageNotice =
    "Device storage is unavailable or full. Changes will last for this session only.";
inline constexpr std::string_view kDeletedNotice = "Conversation deleted from this device.";
inline constexpr std::uint32_t kNoticePauseMs = 7000;
inline constexpr std::uint32_t kNoticeMinimumMs = 6000;

// The exact scripts the frame runs.
namespace frame_script {
extern const std::string_view kInstallShortcuts;
extern const std::string_view kInstallCiteClicks;
extern const std::string_view kInstallViewport;
extern const std::string_view kLoad;
extern const std::string_view kInstallFollow;
extern const std::string_view kScrollEndIfNear;
// Stores `json_text` under kPreviewKey; answers true, or false when storing throws.
std::string save(std::string_view json_text);
}  // namespace frame_script

// Whether a stored workspace may be used: `next_id` above every conversation
// and message id (and not 0 when there are no conversations).
bool usable_preview(const state::Workspace& workspace);

// (open conversation id, its message count, bytes of its last message's text).
using ConversationShape = std::tuple<std::uint64_t, std::size_t, std::size_t>;
ConversationShape conversation_shape(const state::Workspace& workspace);

// "app" with " compact", " macos-window", " sidebar-folded" as they apply.
std::string root_class(bool compact, bool macos_window, bool sidebar_folded);

// The two style blocks (fonts and tokens; logo and stylesheet) and the
// "color-scheme" meta element, as the frame and RootStyles render them.
platform::reactive::VNode style_blocks();
// The CSS texts of the two blocks.
const std::string& tokens_css();
const std::string& stylesheet_css();

class App final : public platform::reactive::Component<> {
 public:
  explicit App(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Mounts the memory route's bridge while `memory` holds a connection, else
// the native route's bridge.
class NativeConnection final : public platform::reactive::Component<> {
 public:
  explicit NativeConnection(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  Ui ui_;
};

// The archive page: archived conversations in list order, with restore and delete.
class ArchiveView final : public platform::reactive::Component<> {
 public:
  explicit ArchiveView(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  Ui ui_;
};

}  // namespace ostrel_vovi::app
