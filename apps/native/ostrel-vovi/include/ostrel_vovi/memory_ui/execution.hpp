#pragma once
// One memory message from the runtime's acceptance to the finished answer
// (`send`), stopping an answer this interface holds no token for (`stop`),
// keeping the interface's copy of a chat in step (`refresh`, `install`),
// titling a finished chat and the four row actions.
//
// The tasks run in the root scope (they outlive the component that asked):
// they call the runtime's blocking operations with the scope's token and
// touch the interface only through their link, each test-then-write whole in
// one `call`. The rest runs on the interface thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <memory_service/memory/attempts.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/future.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/reactive/scope.hpp>
#include <tl/expected.hpp>
#include <vovi_memory_runtime/request.hpp>

#include "ostrel_vovi/memory_ui/state.hpp"

namespace vovi_memory_runtime {
class MemoryRuntime;
}

namespace ostrel_vovi::memory_ui::execution {

inline constexpr std::string_view kPreparationFailed = "Memory preparation task failed";
inline constexpr std::string_view kExecutionFailed = "Memory execution task failed";
inline constexpr std::string_view kStopFailed = "Memory stop task failed";
inline constexpr std::string_view kTitleFailed = "Title task failed";
inline constexpr std::string_view kTitlePrompt =
    "Give this conversation a concise 3-6 word title. Reply with only the title: no quotes, no punctuation, no "
    "preamble.";
// Characters (Unicode scalar values) of each quoted message in the prompt.
inline constexpr std::size_t kTranscriptLimit = 2000;
inline constexpr std::string_view kDeletedNotice = "Conversation deleted from this device.";

// What the send task holds from its start.
struct SendTask {
  std::string memory_id;
  std::string text;
  // The chat the message was written in; none for the new chat.
  std::optional<ChatRef> chat;
  std::uint64_t generation = 0;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  platform::async::CancellationToken cancel;
  platform::async::oneshot::Receiver<tl::expected<vovi_memory_runtime::request::PreparedText, std::string>> prepared;
  platform::async::JoinHandle<tl::expected<memory_service::memory::attempts::AttemptView, std::string>> task;
};

// The send task's body (started by `memory_ui::send` in the root scope).
void send(platform::reactive::TaskLink& link, const app::Ui& ui, SendTask task);
// Starts the stop task of `attempt_id` of `chat`.
void stop(const app::Ui& ui, std::shared_ptr<const MemoryConnection> connection, ChatRef chat,
          std::string attempt_id);
// Brings `chat` up to date after a change of its attempt `attempt_id`; only
// chats of the selected memory. Blocking: call it from a task of `link`.
tl::expected<void, std::string> refresh(platform::reactive::TaskLink& link, const app::Ui& ui,
                                        const std::shared_ptr<const MemoryConnection>& connection,
                                        const ChatRef& chat, std::string_view attempt_id);
// Puts `view` into the chat list (replacing the view of the same chat, else
// appended) and projects; nothing while the state is not loaded.
void install(const app::Ui& ui, ChatView view);
// The state is loaded and `chat` (or `memory_id`) is of the selected memory.
bool selected(const app::Ui& ui, const ChatRef& chat);
bool selected_memory(const app::Ui& ui, std::string_view memory_id);
// The reference of chat number `id`; none for 0 and past the end.
std::optional<ChatRef> chat_for_id(const app::Ui& ui, std::uint64_t id);

// Starts the titling of `chat` unless one is in flight for it.
void title_untitled(const app::Ui& ui, std::shared_ptr<const MemoryConnection> connection, ChatRef chat);
// The request text and the fallback title of a chat's first exchange; none
// without a user message and a reply.
struct TitleRequest {
  std::string prompt;
  std::string fallback;
};
std::optional<TitleRequest> title_request(const ChatView& view);

void archive_chat(const app::Ui& ui, std::uint64_t id, bool archived);
void pin_chat(const app::Ui& ui, std::uint64_t id, bool pinned);
void rename_chat(const app::Ui& ui, std::uint64_t id, std::string title);
void delete_chat(const app::Ui& ui, std::uint64_t id);

}  // namespace ostrel_vovi::memory_ui::execution
