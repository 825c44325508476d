// The chat commands: projections of one, one memory's or every memory's
// conversations, an attempt of a chat, and the chat actions, each action one
// memory-service operation on the blocking pool.
#include <platform/log/log.hpp>

#include "../blocking.hpp"
#include "projector.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {
namespace {

using commands::ChatRef;
using commands::ChatView;
using memory_domain::models::Conversation;

const platform::log::Logger kChatLog{"vovi_memory_runtime::commands"};

// Runs `fn(memory)` on the blocking pool once the chat's memory is loaded.
template <class F>
auto on_chat_memory(const MemoryRuntime& runtime, const ChatRef& ref, std::string_view failed,
                    const CancellationToken& token, F fn) -> std::invoke_result_t<F&, Memory&> {
  // The load comes before the job, so its error is returned with its own text and `failed` stands
  // only for a job that did not complete.
  auto memory = runtime.get(ref.memory_id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The closure owns the memory and `fn`, so it does not lean on the caller's frame if the wait is
  // cancelled. It is mutable because `fn` takes a non-const Memory&. A cancelled wait also gives
  // `failed`, so that text does not prove the action was not carried out.
  return detail::on_pool(runtime.runtime(), failed, token,
                         [memory = std::move(*memory), fn = std::move(fn)]() mutable { return fn(memory); });
}

}  // namespace

// Projects this one chat straight from the memory, on the calling thread, without building a
// Projector.
Result<ChatView> MemoryRuntime::chat(const ChatRef& ref, const CancellationToken& token) const {
  auto memory = get(ref.memory_id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return commands::project(*memory, ref.memory_id, ref.conversation_id);
}

Result<std::vector<ChatView>> MemoryRuntime::chats(std::string_view memory_id, const CancellationToken& token) const {
  auto memory = get(memory_id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // One projector serves the whole loop, so the state tables are copied and indexed once and the
  // attempts' ledger positions are looked up at most once, not once per chat.
  commands::Projector projector(*memory);
  std::vector<ChatView> views;
  views.reserve(projector.state().conversations.size());
  for (const Conversation& conversation : projector.state().conversations) {
    // Replayed, restored and absorbed conversations hold plain messages
    // without session records; only live ones can be shown as chats.
    if (!conversation.is_live()) continue;
    auto view = projector.project(memory_id, conversation.id);
    // A live chat that cannot be projected fails the whole list instead of being dropped from it.
    if (!view) return tl::unexpected(std::move(view.error()));
    views.push_back(std::move(*view));
  }
  return views;
}

Result<std::vector<ChatView>> MemoryRuntime::all_chats(const CancellationToken& token) const {
  // Only the listing of ids is a pool job here; the memories are then loaded and projected one
  // after another by chats().
  auto ids = detail::on_pool(runtime_, "Memory listing task failed", token,
                             [service = service_]() -> Result<std::vector<std::string>> {
                               return detail::texted(service->memory_ids());
                             });
  if (!ids) return tl::unexpected(std::move(ids.error()));
  std::vector<ChatView> all;
  for (const std::string& id : *ids) {
    // Skipped before chats() is called, because an error from any memory ends the whole listing.
    if (set_aside(id)) continue;
    auto views = chats(id, token);
    if (!views) return tl::unexpected(std::move(views.error()));
    // Views stay grouped by memory, in the order the ids were listed; nothing sorts them across
    // memories.
    all.insert(all.end(), std::make_move_iterator(views->begin()), std::make_move_iterator(views->end()));
  }
  return all;
}

Result<AttemptView> MemoryRuntime::attempt(const ChatRef& ref, std::string_view attempt_id,
                                           const CancellationToken& token) const {
  auto memory = get(ref.memory_id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The look-up goes by attempt id within the whole memory, so it can find an attempt of another
  // chat; the conversation is compared afterwards.
  auto view = detail::texted(memory->attempt(attempt_id));
  if (!view) return view;
  if (view->state.captured.scope.conversation_id != ref.conversation_id) {
    return tl::unexpected(std::string(commands::kAttemptElsewhere));
  }
  return view;
}

Result<AttemptView> MemoryRuntime::stop(const ChatRef& ref, std::string_view attempt_id,
                                        const CancellationToken& token) const {
  // stop_attempt is given only the attempt id, so this look-up is what ties the attempt to `ref`.
  // Without it, an id from another chat of the same memory would be passed on to be stopped.
  if (auto owned = attempt(ref, attempt_id, token); !owned) return owned;
  return on_chat_memory(*this, ref, "Memory stop task failed", token,
                        [id = std::string(attempt_id)](Memory& memory) -> Result<AttemptView> {
                          return detail::texted(memory.stop_attempt(id));
                        });
}

Result<Conversation> MemoryRuntime::rename_chat(const ChatRef& ref, std::string title,
                                                const CancellationToken& token) const {
  // The title is handed over as given; clean_title is applied only to titles that come from the
  // model.
  return on_chat_memory(*this, ref, "Chat rename task failed", token,
                        [id = ref.conversation_id, title = std::move(title)](Memory& memory) -> Result<Conversation> {
                          return detail::texted(memory.rename_conversation(id, title));
                        });
}

// Takes the wanted state, not a toggle, so repeating a call asks for the same state again.
Result<Conversation> MemoryRuntime::pin_chat(const ChatRef& ref, bool pinned, const CancellationToken& token) const {
  return on_chat_memory(*this, ref, "Chat pin task failed", token,
                        [id = ref.conversation_id, pinned](Memory& memory) -> Result<Conversation> {
                          return detail::texted(memory.pin_conversation(id, pinned));
                        });
}

// Works like pin_chat, with the wanted state passed in. The flag reaches ChatView::archived, and
// capture_text refuses new text for a chat that has it set.
Result<Conversation> MemoryRuntime::archive_chat(const ChatRef& ref, bool archived,
                                                 const CancellationToken& token) const {
  return on_chat_memory(*this, ref, "Chat archive task failed", token,
                        [id = ref.conversation_id, archived](Memory& memory) -> Result<Conversation> {
                          return detail::texted(memory.archive_conversation(id, archived));
                        });
}

Result<void> MemoryRuntime::delete_chat(const ChatRef& ref, const CancellationToken& token) const {
  return on_chat_memory(*this, ref, "Chat delete task failed", token,
                        [id = ref.conversation_id](Memory& memory) -> Result<void> {
                          // The operation's success value is dropped; the caller learns only that
                          // it succeeded, or its error text.
                          auto deleted = memory.delete_conversation(id, false);
                          if (!deleted) return tl::unexpected(deleted.error().message());
                          return {};
                        });
}

Result<ChatRef> MemoryRuntime::create_chat(std::string_view memory_id, const CancellationToken& token) const {
  // The conversation id is left empty because none exists yet; on_chat_memory reads only the
  // memory id of the reference.
  return on_chat_memory(*this, ChatRef{std::string(memory_id), {}}, "Chat creation task failed", token,
                        [memory_id = std::string(memory_id)](Memory& memory) -> Result<ChatRef> {
                          auto started = memory.start_conversation(std::nullopt);
                          if (!started) return tl::unexpected(started.error().message());
                          return ChatRef{memory_id, started->id};
                        });
}

// Asks the model for a title and stores the first usable candidate: the cleaned answer, then
// `fallback`. The model call and the rename run in one pool job, so the caller waits for both.
Result<std::optional<std::string>> MemoryRuntime::title_if_untitled(const ChatRef& ref, std::string prompt,
                                                                    std::string fallback,
                                                                    const CancellationToken& token) const {
  using Stored = Result<std::optional<std::string>>;
  return on_chat_memory(
      *this, ref, "Title task failed", token,
      [id = ref.conversation_id, prompt = std::move(prompt), fallback = std::move(fallback)](Memory& memory) -> Stored {
        std::string answer;
        // A failed model call is logged and not returned. It leaves `answer` empty, as does a
        // reply without a string under "answer", and both lead to the fallback.
        if (auto probed = memory.probe(prompt); !probed) {
          kChatLog.warn("chat title model call failed; using the first message",
                        {{"error", probed.error().message()}});
        } else if (const auto* object = probed->find("answer"); object && object->is_string()) {
          answer = std::string(object->string());
        }
        std::string candidate = commands::clean_title(answer);
        if (candidate.empty()) candidate = fallback;
        // With no candidate at all nothing is renamed; the empty optional is a success that tells
        // the caller no title was stored.
        if (candidate.empty()) return std::optional<std::string>();
        auto renamed = memory.rename_conversation(id, candidate);
        if (!renamed) return tl::unexpected(renamed.error().message());
        // Returns the title held by the renamed conversation, not the candidate, so the caller
        // shows what the memory reports.
        return std::optional<std::string>(renamed->title);
      });
}

}  // namespace vovi_memory_runtime
