#pragma once
// The memory controller's interface state: the chats of every memory of the
// profile, the catalogue, the selected chat (none: the selected memory's new
// chat), the sends in flight, and per chat key the composer drafts, working
// folders and tool selections. The frame creates its signal empty and
// provides it; loading fills it, the projection turns it into the workspace.
//
// Chat keys: (memory id, conversation id; none for the memory's new chat).
// Chat numbers: 0 is the new chat of the selected memory, n the n-th view of
// `chats`.
//
// Interface thread only (the cancellation tokens are thread-safe).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/session_record/tool.hpp>
#include <platform/async/cancellation.hpp>
#include <vovi_memory_runtime/commands.hpp>

#include "ostrel_vovi/state/workspace.hpp"

namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::memory_ui {

struct MemoryConnection;

using ChatRef = vovi_memory_runtime::commands::ChatRef;
using ChatView = vovi_memory_runtime::commands::ChatView;
using EndedAttempt = vovi_memory_runtime::commands::EndedAttempt;
using ChatKey = std::pair<std::string, std::optional<std::string>>;
// The older name of a chat key, used by the tool views.
using ChatAddress = ChatKey;
using DebugMap = std::map<std::string, vovi_memory_runtime::commands::MessageDebug>;

// The reference of a view.
inline ChatRef ref_of(const ChatView& view) { return ChatRef{view.memory_id, view.conversation_id}; }

// One send in flight in a memory.
struct PendingSend {
  // The chat the message belongs to; none until the runtime has created the
  // chat of a message sent from the new chat.
  std::optional<ChatRef> chat;
  // The answering attempt; none until preparation has finished.
  std::optional<std::string> attempt;
  // Cancelling it stops the request.
  platform::async::CancellationToken cancel;
  // The text sent: a draft still holding it goes once the chat holds the
  // message.
  std::string text;
};

// How an answer that did not finish ended, as its chat shows it.
struct Ending {
  enum class Kind { kStopped, kFailed, kDenied, kInterrupted };
  Kind kind = Kind::kFailed;
  // The sentence the failed send reported; empty when it is not known (the
  // answer failed in another run of the program).
  std::string detail;
  bool operator==(const Ending&) const = default;
};

// The line shown under such an answer.
std::string ending_text(const Ending& ending);

// What one message of the selected chat shows besides its text: its tool
// calls in call order and, for an answer that did not finish, how it ended.
struct ShownTurn {
  std::vector<brenvik_message::session_record::ToolPart> tools;
  std::optional<Ending> ending;
  // The folder the chat's latest answer worked in, which the cards name
  // paths inside relative to; none when unknown.
  std::optional<std::filesystem::path> folder;
  bool operator==(const ShownTurn&) const = default;
};

namespace detail {
// Bookkeeping of the interface thread that changes nothing shown, shared by
// every copy of one state.
struct Scratch {
  // Projected messages by view: rebuilt only for a view that changed.
  struct Projected {
    std::shared_ptr<const ChatView> view;
    std::vector<state::Message> messages;
  };
  std::map<const ChatView*, Projected> projected;
  // What the composer last showed or reported, by chat key.
  std::optional<std::pair<ChatKey, std::string>> composer;
  // Chats whose titling is in flight.
  std::set<ChatKey> titling;
  // Whether the memories that could not be opened have been named.
  bool told_set_aside = false;
  // What the last projection wrote, so that one changed chat can be
  // projected alone: the revisions of the state and the workspace it wrote
  // and of the connection it read, the selected chat's number, and whether
  // no two views had one reference. None until a whole projection ends.
  struct Last {
    std::uint64_t state = 0;
    std::uint64_t workspace = 0;
    std::uint64_t connection = 0;
    std::uint64_t selected_number = 0;
    bool unique = false;
  };
  std::optional<Last> last;
};
}  // namespace detail

struct MemoryUiState {
  std::vector<std::shared_ptr<const ChatView>> chats;
  std::optional<vovi_memory_runtime::commands::MemoryCatalogue> catalogue;
  std::optional<ChatRef> selected;
  std::map<std::string, PendingSend> pending;
  std::map<ChatKey, std::string> drafts;
  // The selected memory's debug records by stored message id; replaced whole.
  std::shared_ptr<const DebugMap> debug = std::make_shared<const DebugMap>();
  // The selected chat's debug records by message number (1-based position).
  std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown_debug;
  // The selected chat's tool calls and answer endings by message number.
  std::map<std::uint64_t, ShownTurn> shown_turns;
  // The sentence a send reported for the attempt that failed, by attempt id;
  // kept for this run of the program only.
  std::map<std::string, std::string> failures;
  // An entry holding none records the choice of no folder.
  std::map<ChatKey, std::optional<std::string>> folders;
  std::map<ChatKey, brenvik_message::attempt_record::ToolPreferences> tools;
  // Attempts whose send or stop task ended with an error while their record
  // may still read open (its end could not be written, as on a full disk):
  // the chat is not shown busy for them. The next start interrupts them.
  std::set<std::string> ended;
  // 1: loaded.
  std::uint8_t status = 0;
  // A working folder (or a tool selection) is being checked.
  bool folder_check = false;
  std::shared_ptr<detail::Scratch> scratch = std::make_shared<detail::Scratch>();

  bool loaded() const { return status == 1; }
  // The first view with that reference, or null.
  const std::shared_ptr<const ChatView>* find(const ChatRef& ref) const;
};

// (memory id, the reference's conversation id or none).
ChatKey draft_key(std::string_view memory_id, const std::optional<ChatRef>& chat);

// Starts loading `memory_id` (selecting it in the runtime) and, when it has
// it, selecting `chat`. The state is not loaded until the load ends; a later
// load or selection change supersedes it. Without a connection: nothing.
void load(const app::Ui& ui, std::string memory_id, std::optional<ChatRef> chat);
// The workspace, the shown debug records, the busy flag and the composer
// from the state; nothing while it is not loaded.
void project(const app::Ui& ui);
// The same after the state's write `revision` replaced the view of chat
// number `index` + 1 (`replaced`, now gone) with one of the same reference:
// only that chat is projected. False, with nothing done, unless that write
// is the only one since the last projection and the workspace and the
// connection are as it left them; then the whole projection is needed.
bool project_chat(const app::Ui& ui, std::size_t index, const ChatView* replaced, std::uint64_t revision);
// Keeps the composer text of the open memory chat.
void set_draft(const app::Ui& ui, std::string text);
// Copies the open conversation's draft into the drafts before the selection
// moves.
void remember_draft(const app::Ui& ui);
// Whether a message may be sent now: loaded and no check running, a
// catalogue, no answer active and no send pending in the selected memory,
// and a connection with default execution settings.
bool ready(const app::Ui& ui);

}  // namespace ostrel_vovi::memory_ui
