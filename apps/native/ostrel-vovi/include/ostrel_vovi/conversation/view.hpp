#pragma once
// The chats page: the conversation view (messages, welcome and starters, the
// scroll button, the composer area and the sources panel), the message view,
// the copy button and the composer. The neighbours the page places (sources
// panel, citation targets, tool calls, approval card, tools button, quick
// SourceBooks, access prompt) come from the frame's `Slots` and render
// nothing until given.
//
// Interface thread only (the helpers are pure and may run anywhere).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/citations_ui/state.hpp"

namespace ostrel_vovi::conversation {

// The citation state the sources components share below the conversation view.
using citations_ui::CitationState;
using citations_ui::FocusTarget;

inline constexpr std::size_t kAttachmentLimit = 10485760;
inline constexpr std::uint32_t kCopiedMs = 2000;
inline constexpr std::string_view kTooLargeNotice = "Choose files smaller than 10 MB for this UI preview.";
inline constexpr std::string_view kClipboardNotice = "Clipboard access is unavailable. Select the text to copy it.";
inline constexpr std::string_view kRetryNotice = "Retry will be available when inference is connected.";
inline constexpr std::string_view kCodeLanguage = "Python";

// The exact scripts of the page.
extern const std::string_view kWatchScrollScript;
extern const std::string_view kFocusEditorScript;
// The copy script for `text` (inserted as a JSON string literal).
std::string copy_script(std::string_view text);

// A user message's paragraphs: the text split at every "\n\n", untrimmed.
std::vector<std::string_view> paragraphs(std::string_view text);
// The fallback answer HTML: the text escaped, a <p> per piece between blank lines.
std::string plain_answer_html(std::string_view text);
// "message-media collection" for more than one image, else "message-media".
std::string media_class(const std::vector<state::Attachment>& attachments);
// The viewer position of `image`: the first entry with the same data URL, else 0.
std::size_t image_index(const std::vector<std::pair<std::string, std::string>>& images, std::string_view image);
// The images of a message: (data URL, name) of the attachments that carry one.
std::vector<std::pair<std::string, std::string>> image_list(const state::Message& message);

// The folder chip's text: the last non-empty "/" piece, else the whole text.
std::string_view folder_chip(std::string_view path);
// The first character upper-cased (full Unicode case mapping), the rest unchanged.
std::string capitalised(std::string_view text);
// Whether the content type is one of the four image types read as data URLs.
bool readable_image(std::string_view content_type);

// What the composer derives from the context on each render.
struct ComposerLook {
  std::string model_label;
  // (label, value): on the memory route the saved connections' model ids,
  // each once; when there are none, or off that route, the native route's
  // choices with an engine, else the two preview choices.
  std::vector<std::pair<std::string, std::string>> model_choices;
  bool send_blocked = true;
  std::string folder_label;
  bool folder_changeable = false;
  // The memory connection's reasoning effort; empty off the memory route.
  std::string effort;
  // The memory picker's parts (memory route only): (id, name) in catalogue
  // order, the catalogue's default and selected ids, the shown memory name
  // (empty: none), and whether a chat is selected.
  std::vector<std::pair<std::string, std::string>> memories;
  std::string default_memory;
  std::string selected_memory;
  std::string memory_label;
  bool chat_selected = false;
};
ComposerLook composer_look(const app::Ui& ui);

// The memory operations the composer starts, provided at the root by the
// program. Each one left empty does nothing (a creation then only clears its
// running flag).
struct ComposerMemoryActions {
  // The responder model of memory chats.
  std::function<void(const app::Ui& ui, const std::string& model)> set_model;
  // "low", "medium" or "high".
  std::function<void(const app::Ui& ui, const std::string& effort)> set_effort;
  // The body of a task of the root scope: marks `memory_id` the default for new chats.
  std::function<void(platform::reactive::TaskLink& link, const app::Ui& ui, const std::string& memory_id)>
      set_default_memory;
  // Creates a memory named `name` (trimmed, non-empty); when it ends it
  // clears `creating`, closes the menu and the form and empties the name.
  std::function<void(const app::Ui& ui, const std::string& name, platform::reactive::Signal<bool> creating,
                     platform::reactive::Signal<bool> menu_open, platform::reactive::Signal<bool> form_open,
                     platform::reactive::Signal<std::string> name_text)>
      create_memory;
};

struct MessageProps {
  state::Message message;
  bool debug = false;  // the developer setting: show the debug footer
  bool operator==(const MessageProps&) const = default;
};

class MessageView final : public platform::reactive::Component<MessageProps> {
 public:
  explicit MessageView(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const MessageProps& props) override;

 private:
  app::Ui ui_;
  const app::Slots* slots_;
  const CitationState* citations_;
  platform::reactive::Signal<bool> editing_;
  platform::reactive::Signal<std::string> draft_;
};

struct CopyProps {
  state::Text text;  // shared with the message, not copied with every streamed token
  std::string label;
  bool operator==(const CopyProps&) const = default;
};

class CopyButton final : public platform::reactive::Component<CopyProps> {
 public:
  explicit CopyButton(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const CopyProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  app::Ui ui_;
  platform::reactive::Signal<bool> copied_;
  platform::reactive::Signal<bool> copying_;
  platform::reactive::Signal<std::uint64_t> attempt_;
};

// Under an assistant message while the developer setting `debug` is on: the
// token usage and lookups the memory route recorded for message `id`. The
// setting comes in the props, so a footer does not follow the workspace (that
// changes with every streamed token).
struct DebugFooterProps {
  std::uint64_t id = 0;
  bool debug = false;
  bool operator==(const DebugFooterProps&) const = default;
};
class MessageDebugFooter final : public platform::reactive::Component<DebugFooterProps> {
 public:
  explicit MessageDebugFooter(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const DebugFooterProps& props) override;

 private:
  app::Ui ui_;
};
// How an answer of the open memory chat that did not finish ended: one line
// under it (stopped, failed with the failure's sentence, a denied tool call,
// interrupted); nothing for any other message.
struct TurnEndingProps {
  std::uint64_t id = 0;
  bool operator==(const TurnEndingProps&) const = default;
};
class TurnEnding final : public platform::reactive::Component<TurnEndingProps> {
 public:
  explicit TurnEnding(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const TurnEndingProps& props) override;

 private:
  app::Ui ui_;
};

// The usage chip's title: one line per stage, "stage: I in · O out (N calls)".
std::string usage_title(const vovi_memory_runtime::commands::MessageDebug& record);

class Composer final : public platform::reactive::Component<> {
 public:
  explicit Composer(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

  struct State;

 private:
  platform::reactive::VNode memory_picker(State& s, const ComposerLook& look, bool busy);

  std::shared_ptr<State> state_;
};

// The model-access prompt's place.
class NativeConnectionChoice final : public platform::reactive::Component<> {
 public:
  explicit NativeConnectionChoice(platform::reactive::Scope& scope) : slots_(&app::slots_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    return slots_->connection_choice ? slots_->connection_choice() : platform::reactive::VNode();
  }

 private:
  const app::Slots* slots_;
};

class ConversationView final : public platform::reactive::Component<> {
 public:
  explicit ConversationView(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  struct Row {
    state::Message message;
    bool debug = false;
    platform::reactive::VNode node;
  };
  app::Ui ui_;
  const app::Slots* slots_;
  CitationState* focus_;
  std::vector<Row> rows_;
};

}  // namespace ostrel_vovi::conversation
