/*
 * Carries out sends, stops, titling and chat changes against the memory runtime and brings the
 * results back into the UI state. The work runs in tasks on the reactor's root scope; runtime
 * calls go through a guard that turns exceptions into error text, and state changes go through the
 * task link. Fresh chat views end in install, which swaps them into the chat list and projects one
 * conversation or the whole list. A send is tracked by a pending entry per memory, which gains the
 * attempt id after preparation and is erased when the send ends.
 */
#include "ostrel_vovi/memory_ui/execution.hpp"

#include <exception>
#include <utility>

#include <platform/log/log.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_ui::execution {

namespace {

const platform::log::Logger kExecutionLog{"ostrel_vovi::memory_ui::execution"};

using memory_service::memory::attempts::AttemptView;
using memory_service::memory::attempts::is_open;
using platform::reactive::TaskLink;
using vovi_memory_runtime::commands::record_text;

template <class T>
using Result = tl::expected<T, std::string>;

// A runtime call; one that throws gives `failure`.
template <class F>
auto guarded(std::string_view failure, F&& fn) -> decltype(fn()) {
  // The callable returns an expected, so an error it reports passes through unchanged. An
  // exception is replaced by the failure text and its own words go to the log. Something thrown
  // that is not a std::exception is not caught here.
  try {
    return fn();
  } catch (const std::exception& e) {
    kExecutionLog.warn("memory task failed", {{"error", e.what()}});
    return tl::unexpected(std::string(failure));
  }
}

bool lists_message(const ChatView& view, std::string_view message_id) {
  for (const auto& record : view.messages) {
    if (record->message.id() == message_id) return true;
  }
  return false;
}

// The first `limit` Unicode scalar values of UTF-8 `text`.
std::string_view first_scalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A UTF-8 continuation byte has 10 as its top two bits, so other bytes start a scalar. For
    // "aéb" with limit 2, bytes 0 and 1 are counted, byte 2 is skipped, and byte 3 finds the count
    // at 2, which gives the first three bytes. Cutting at a start byte keeps multibyte characters
    // whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The drafts still holding the text of the memory's pending send go once
// `view` holds the message: the text now shows in the chat. A draft the user
// has changed since is theirs and stays.
void clear_delivered(MemoryUiState& s, const ChatView& view) {
  const auto pending = s.pending.find(view.memory_id);
  if (pending == s.pending.end() || !pending->second.attempt || !view.attempt) return;
  // Pending entries are keyed by memory alone, so the view may belong to another chat or carry an
  // older answer; the attempt id settles that it is this send.
  if (view.attempt->id() != *pending->second.attempt) return;
  if (!lists_message(view, view.attempt->state.captured.scope.user_message_id)) return;
  const ChatKey key = draft_key(view.memory_id, ref_of(view));
  if (auto it = s.drafts.find(key); it != s.drafts.end() && it->second == pending->second.text) s.drafts.erase(it);
}

void notify(const TaskLink& link, const app::Ui& ui, std::string text) {
  link.post([ui, text = std::move(text)]() mutable { ui.notice.set(std::move(text)); });
}

// The tasks outlive the component that started them: the root scope's.
platform::reactive::Scope* root(const app::Ui& ui) { return ui.reactor != nullptr ? &ui.reactor->root() : nullptr; }

// What the task of a row operation carries by value. The chat reference stays right even if the
// list changes while the runtime works, which a list position would not.
struct ChatTask {
  app::Ui ui;
  ChatRef chat;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
};

// Archive, pin and rename: the operation, then the reloaded chat installed.
template <class Op>
void chat_operation(const app::Ui& ui, std::uint64_t id, std::string name, std::string prefix, std::string failure,
                    Op op) {
  // The row id is resolved before the task starts, because ids are list positions and may point to
  // another chat later.
  auto chat = chat_for_id(ui, id);
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  platform::reactive::Scope* scope = root(ui);
  if (!chat || !connection || scope == nullptr) return;
  scope->spawn(std::move(name), [task = ChatTask{ui, std::move(*chat), connection->runtime}, prefix = std::move(prefix),
                                 failure = std::move(failure), op = std::move(op)](TaskLink& link) mutable {
    auto done = guarded(failure, [&] { return op(*task.runtime, task.chat, link.token()); });
    if (!done) {
      notify(link, task.ui, prefix + done.error());
      return;
    }
    // The operation has succeeded by now, so an error of this reload is shown without the prefix,
    // which would say that the operation failed.
    auto reloaded = guarded(failure, [&] { return task.runtime->chat(task.chat, link.token()); });
    link.post([ui = task.ui, reloaded = std::move(reloaded)]() mutable {
      if (reloaded) install(ui, std::move(*reloaded));
      else ui.notice.set(std::move(reloaded.error()));
    });
  });
}

}  // namespace

// False until the state is loaded and has a catalogue. Tasks ask this when they return to the UI,
// since the user may have moved to another memory meanwhile.
bool selected_memory(const app::Ui& ui, std::string_view memory_id) {
  const MemoryUiState& s = ui.memory_state.peek();
  return s.loaded() && s.catalogue && s.catalogue->selected_memory == memory_id;
}

// Compares the memory and not the open chat: a chat that is listed but not open still counts while
// its memory is selected.
bool selected(const app::Ui& ui, const ChatRef& chat) { return selected_memory(ui, chat.memory_id); }

std::optional<ChatRef> chat_for_id(const app::Ui& ui, std::uint64_t id) {
  const MemoryUiState& s = ui.memory_state.peek();
  // Ids are list positions plus one, so 0 means no chat. With three chats, id 3 gives chats[2] and
  // id 4 gives nothing.
  if (id == 0 || id > s.chats.size()) return std::nullopt;
  return ref_of(*s.chats[id - 1]);
}

// Puts a view into the chat list, in place of the one with the same memory and conversation id or
// else at the end. It does nothing before the state is loaded. The sender's draft is dealt with in
// the same update, so the list and the drafts change together.
void install(const app::Ui& ui, ChatView view) {
  if (!ui.memory_state.peek().loaded()) return;
  auto shared = std::make_shared<const ChatView>(std::move(view));
  // The view it replaces, kept until projected so that its address stays its own.
  std::shared_ptr<const ChatView> replaced;
  std::size_t index = 0;
  std::uint64_t revision = 0;
  ui.memory_state.update([&](MemoryUiState& s) {
    // Read inside the update and handed to project_chat with the position and address of the old
    // view. If project_chat returns false, the full projection below runs instead.
    revision = ui.memory_state.revision();
    // Has to come before the loop and the push_back, since both move the shared pointer away.
    clear_delivered(s, *shared);
    for (auto& listed : s.chats) {
      if (listed->memory_id == shared->memory_id && listed->conversation_id == shared->conversation_id) {
        replaced = std::exchange(listed, std::move(shared));
        // The index now holds the position of the replaced chat and the shared pointer is empty,
        // so the push_back below must not be reached.
        return;
      }
      ++index;
    }
    s.chats.push_back(std::move(shared));
  });
  // A chat replaced in place changes only its own conversation.
  if (replaced && project_chat(ui, index, replaced.get(), revision)) return;
  project(ui);
}

// Follows a started send to its end. It waits for the prepared text, records the attempt, moves
// the new chat's state to the created chat and shows the question; then it joins the execution,
// reloads the chat and erases the pending entry. An error on the way is kept and shown once at the
// end, while a cancelled link returns early.
void send(TaskLink& link, const app::Ui& ui, SendTask task) {
  std::optional<std::string> error;
  std::optional<std::string> attempt_id;
  auto got = task.prepared.recv(link.token());
  if (link.token().is_cancelled()) return;
  // Two layers can fail: the outer one means that no preparation result arrived and gets a fixed
  // text, the inner one is the preparation's own error.
  if (!got) {
    error = std::string(kPreparationFailed);
  } else if (!*got) {
    error = std::move(got->error());
  } else {
    vovi_memory_runtime::request::PreparedText prepared = std::move(**got);
    attempt_id = prepared.attempt_id;
    const ChatRef chat = ref_of(prepared.chat);
    const ChatKey sending_key = draft_key(task.memory_id, task.chat);
    const ChatKey created_key = draft_key(task.memory_id, chat);
    auto installed = link.call([&] {
      ui.memory_state.update([&](MemoryUiState& s) {
        // Replaces the entry written when the send began, which had no attempt id. Without the id
        // clear_delivered could not match the view that install puts in below.
        s.pending.insert_or_assign(task.memory_id, PendingSend{chat, prepared.attempt_id, task.cancel, task.text});
      });
      const MemoryUiState& s = ui.memory_state.peek();
      // The selection follows the prepared chat only while the user is where the send began. The
      // generation is needed besides the chat: pressing new chat again leaves the selection empty
      // as before, and only the raised number shows that this is another new chat.
      if (selected(ui, chat) && ui.generation.peek() == task.generation && s.selected == task.chat) {
        ui.memory_state.update([&](MemoryUiState& state) { state.selected = chat; });
      }
      if (!task.chat) {
        ui.memory_state.update([&](MemoryUiState& state) {
          // The text now belongs to the created chat: left under the new
          // chat's key too, it would greet the next new chat.
          if (auto it = state.drafts.find(sending_key); it != state.drafts.end()) {
            std::string draft = std::move(it->second);
            state.drafts.erase(it);
            state.drafts.insert_or_assign(created_key, std::move(draft));
          } else {
            // With no draft stored, the sent text takes its place under the new key. The install
            // below erases it again if the prepared view already holds this attempt and lists its
            // message.
            state.drafts.insert_or_assign(created_key, task.text);
          }
          // Tool and folder choices move along with the draft, because they are looked up under
          // the key of the selected chat, which is now the created one.
          if (auto it = state.tools.find(sending_key); it != state.tools.end()) {
            auto tools = std::move(it->second);
            state.tools.erase(it);
            state.tools.insert_or_assign(created_key, std::move(tools));
          }
          if (auto it = state.folders.find(sending_key); it != state.folders.end()) {
            auto folder = std::move(it->second);
            state.folders.erase(it);
            state.folders.insert_or_assign(created_key, std::move(folder));
          }
        });
      }
      // Comes last, so that the pending attempt and the moved draft are in place when
      // clear_delivered compares them.
      install(ui, prepared.chat);
    });
    if (!installed) return;
    auto joined = task.task.join(link.token());
    if (link.token().is_cancelled()) return;
    // A failed join brings no answer at all, so the chat is not reloaded. An answer that holds an
    // error still leads to the reload, whose view shows what was stored.
    if (!joined) {
      error = std::string(kExecutionFailed);
    } else {
      Result<AttemptView> answered = std::move(*joined);
      auto reloaded = guarded(kExecutionFailed, [&] { return task.runtime->chat(chat, link.token()); });
      if (!reloaded) {
        // The reload's text wins: it says why the chat shows what it shows.
        error = std::move(reloaded.error());
      } else {
        if (!answered) error = answered.error();
        // Installing the reloaded chat clears the drafts it now holds the
        // message of, answered or not.
        auto written = link.call([&] { install(ui, std::move(*reloaded)); });
        if (!written) return;
      }
    }
  }
  (void)link.call([&] {
    ui.memory_state.update([&](MemoryUiState& s) {
      // The chat shows the failed answer with this sentence too.
      if (auto it = s.pending.find(task.memory_id); error && it != s.pending.end() && it->second.attempt) {
        // Keyed by attempt, so the sentence stays with the failed answer after the pending entry
        // is gone. It is stored before the erase below because the attempt id is read from that
        // entry.
        s.failures.insert_or_assign(*it->second.attempt, *error);
      }
      s.pending.erase(task.memory_id);
      // The task is over: an attempt it could not end is not shown running.
      if (error && attempt_id) s.ended.insert(*attempt_id);
    });
    if (error) ui.notice.set(*error);
    // For a memory that is no longer selected the state is updated without a projection; the
    // notice is still shown.
    if (selected_memory(ui, task.memory_id)) project(ui);
  });
}

// Ends an attempt through the runtime by its id, the way for an answer that has no pending send
// here whose token could be cancelled. Once it is stopped, the chat is refreshed to show how the
// attempt ended.
void stop(const app::Ui& ui, std::shared_ptr<const MemoryConnection> connection, ChatRef chat,
          std::string attempt_id) {
  platform::reactive::Scope* scope = root(ui);
  if (!connection || scope == nullptr) return;
  scope->spawn("memory stop", [ui, connection = std::move(connection), chat = std::move(chat),
                               attempt_id = std::move(attempt_id)](TaskLink& link) {
    // The runtime looks the attempt up, gets the memory and stops it.
    auto stopped = guarded(kStopFailed, [&] { return connection->runtime->stop(chat, attempt_id, link.token()); });
    if (link.token().is_cancelled()) return;
    if (!stopped) {
      // The answer was cancelled all the same; its record could not say so.
      link.post([ui, chat, attempt_id, text = std::move(stopped.error())]() mutable {
        ui.memory_state.update([&](MemoryUiState& s) { s.ended.insert(attempt_id); });
        ui.notice.set(std::move(text));
        if (selected(ui, chat)) project(ui);
      });
      return;
    }
    if (auto refreshed = refresh(link, ui, connection, chat, attempt_id); !refreshed) {
      notify(link, ui, std::move(refreshed.error()));
    }
  });
}

// Brings a chat up to date with one of its attempts. An open attempt is patched into the listed
// view without reading the chat again; an ended one costs a full reload. A chat outside the
// selected memory is left alone and counts as success, so an error means that a runtime read
// failed.
tl::expected<void, std::string> refresh(TaskLink& link, const app::Ui& ui,
                                        const std::shared_ptr<const MemoryConnection>& connection,
                                        const ChatRef& chat, std::string_view attempt_id) {
  auto concerned = link.call([&] { return selected(ui, chat); });
  if (!concerned || !*concerned) return {};
  auto& runtime = *connection->runtime;
  auto attempt = guarded(kExecutionFailed, [&] { return runtime.attempt(chat, attempt_id, link.token()); });
  if (!attempt) return tl::unexpected(std::move(attempt.error()));
  if (is_open(attempt->phase())) {
    // A running answer whose question is listed: only the attempt changes.
    auto patched = link.call([&] {
      // The lookup, the copy and the install share one call, so the copied view is the one listed
      // at that moment and no newer view is overwritten.
      const auto* listed = ui.memory_state.peek().find(chat);
      if (listed == nullptr || !lists_message(**listed, attempt->state.captured.scope.user_message_id)) return false;
      ChatView view = **listed;
      view.attempt = *attempt;
      install(ui, std::move(view));
      return true;
    });
    // Returns when the call gave no result or the patch was made. The reload is left for a chat or
    // question that is not listed yet, where changing the attempt alone would show an answer
    // without its question.
    if (!patched || *patched) return {};
    auto reloaded = guarded(kExecutionFailed, [&] { return runtime.chat(chat, link.token()); });
    if (!reloaded) return tl::unexpected(std::move(reloaded.error()));
    (void)link.call([&] { install(ui, std::move(*reloaded)); });
    return {};
  }
  // The attempt has ended, so the debug map and the chat are both read before one call installs
  // them. A failed debug read keeps the old map and is not reported, while a failed chat read is
  // returned to the caller.
  auto debug = guarded(kExecutionFailed, [&] { return runtime.message_debug(chat.memory_id, link.token()); });
  auto reloaded = guarded(kExecutionFailed, [&] { return runtime.chat(chat, link.token()); });
  (void)link.call([&] {
    if (debug) {
      ui.memory_state.update(
          [&](MemoryUiState& s) { s.debug = std::make_shared<const DebugMap>(std::move(*debug)); });
    }
    if (!reloaded) return;
    install(ui, std::move(*reloaded));
    // Called for chats that already have a title too: the task reads the chat and leaves when its
    // title is not a placeholder.
    title_untitled(ui, connection, chat);
  });
  if (!reloaded) return tl::unexpected(std::move(reloaded.error()));
  return {};
}

// Builds the prompt from the first user message and the first message of another kind, and gives
// nothing until both exist. Both texts are cut to the transcript limit for the prompt, while the
// fallback title is made from the whole user text.
std::optional<TitleRequest> title_request(const ChatView& view) {
  // These point into records owned by the view, so they are used only while the view is alive.
  const brenvik_message::session_record::MessageWithParts* user = nullptr;
  const brenvik_message::session_record::MessageWithParts* other = nullptr;
  for (const auto& record : view.messages) {
    const bool is_user = record->message.user() != nullptr;
    if (is_user && user == nullptr) user = record.get();
    if (!is_user && other == nullptr) other = record.get();
  }
  if (user == nullptr || other == nullptr) return std::nullopt;
  const std::string user_text = record_text(*user);
  const std::string other_text = record_text(*other);
  TitleRequest request;
  request.prompt = std::string(kTitlePrompt);
  request.prompt += "\n\nUser: ";
  request.prompt += first_scalars(user_text, kTranscriptLimit);
  request.prompt += "\n\nAssistant: ";
  request.prompt += first_scalars(other_text, kTranscriptLimit);
  request.fallback = vovi_memory_runtime::commands::fallback_title(user_text);
  return request;
}

// Gives a chat with a placeholder title a real one in the background. Errors go to the log and not
// to the notice, since the user did not ask for this work.
void title_untitled(const app::Ui& ui, std::shared_ptr<const MemoryConnection> connection, ChatRef chat) {
  platform::reactive::Scope* scope = root(ui);
  if (!connection || scope == nullptr) return;
  // One titling per chat: a second one would ask the model again and rename
  // the chat twice.
  const std::shared_ptr<detail::Scratch> scratch = ui.memory_state.peek().scratch;
  ChatKey key = draft_key(chat.memory_id, chat);
  // The insert reports false while the chat's key is in the set, so a repeated call returns here
  // until the running task has released it.
  if (!scratch->titling.insert(key).second) return;
  scope->spawn("memory chat title", [ui, scratch, key = std::move(key), runtime = connection->runtime,
                                     chat = std::move(chat)](TaskLink& link) {
    // Its destructor runs whichever return ends the task, so the key does not stay behind and
    // block later titling. The erase is posted rather than done in the task, because the set is
    // shared with the code that inserts into it.
    struct Done {
      const TaskLink& link;
      std::shared_ptr<detail::Scratch> scratch;
      ChatKey key;
      ~Done() {
        link.post([scratch = scratch, key = key] { scratch->titling.erase(key); });
      }
    } done{link, scratch, key};
    auto failed = [](const std::string& error) {
      kExecutionLog.warn("could not title the conversation", {{"error", error}});
    };
    auto view = guarded(kTitleFailed, [&] { return runtime->chat(chat, link.token()); });
    if (!view) return failed(view.error());
    // Tested on a view read just now, since the user may have renamed the chat before this task
    // ran.
    if (!vovi_memory_runtime::commands::is_placeholder_title(view->title)) return;
    auto request = title_request(*view);
    if (!request) return;
    auto stored = guarded(kTitleFailed, [&] {
      return runtime->title_if_untitled(chat, std::move(request->prompt), std::move(request->fallback), link.token());
    });
    if (!stored) return failed(stored.error());
    // False means that no title was stored, so the listed chat needs no reload.
    if (!*stored) return;
    auto concerned = link.call([&] { return selected(ui, chat); });
    if (!concerned || !*concerned) return;
    auto reloaded = guarded(kTitleFailed, [&] { return runtime->chat(chat, link.token()); });
    // The title is already stored, so a failed reload ends without a message; the list keeps the
    // old title until a later view is installed.
    if (!reloaded) return;
    link.post([ui, reloaded = std::move(*reloaded)]() mutable { install(ui, std::move(reloaded)); });
  });
}

// The id is a list position, which chat_operation resolves. The row menu closes first, even if the
// id matches no chat.
void archive_chat(const app::Ui& ui, std::uint64_t id, bool archived) {
  ui.menu.set(std::nullopt);
  chat_operation(ui, id, "memory chat archive", "Could not archive conversation: ", "Chat archive task failed",
                 [archived](const vovi_memory_runtime::MemoryRuntime& runtime, const ChatRef& chat,
                            const platform::async::CancellationToken& token) {
                   return runtime.archive_chat(chat, archived, token);
                 });
}

void pin_chat(const app::Ui& ui, std::uint64_t id, bool pinned) {
  ui.menu.set(std::nullopt);
  chat_operation(ui, id, "memory chat pin", "Could not pin conversation: ", "Chat pin task failed",
                 [pinned](const vovi_memory_runtime::MemoryRuntime& runtime, const ChatRef& chat,
                          const platform::async::CancellationToken& token) {
                   return runtime.pin_chat(chat, pinned, token);
                 });
}

void rename_chat(const app::Ui& ui, std::uint64_t id, std::string title) {
  ui.dismiss();
  chat_operation(ui, id, "memory chat rename", "Could not rename conversation: ", "Chat rename task failed",
                 [title = std::move(title)](const vovi_memory_runtime::MemoryRuntime& runtime, const ChatRef& chat,
                                            const platform::async::CancellationToken& token) {
                   return runtime.rename_chat(chat, title, token);
                 });
}

// Does not use chat_operation, because a deleted chat cannot be reloaded; the list is changed here
// instead, and only after the runtime has deleted the chat.
void delete_chat(const app::Ui& ui, std::uint64_t id) {
  ui.dismiss();
  auto chat = chat_for_id(ui, id);
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  platform::reactive::Scope* scope = root(ui);
  if (!chat || !connection || scope == nullptr) return;
  scope->spawn("memory chat delete", [task = ChatTask{ui, std::move(*chat), connection->runtime}](TaskLink& link) {
    auto deleted = guarded("Chat delete task failed", [&] { return task.runtime->delete_chat(task.chat, link.token()); });
    if (!deleted) {
      notify(link, task.ui, "Could not delete conversation: " + deleted.error());
      return;
    }
    link.post([ui = task.ui, chat = task.chat] {
      if (!ui.memory_state.peek().loaded()) return;
      ui.memory_state.update([&](MemoryUiState& s) {
        // Matched by reference and not by the row that was clicked, as the list may have changed
        // since. If the chat is no longer listed, nothing is erased.
        std::erase_if(s.chats, [&](const std::shared_ptr<const ChatView>& view) { return ref_of(*view) == chat; });
        // A selection that named the deleted chat falls back to the new chat; another selection
        // stays.
        if (s.selected == chat) s.selected.reset();
      });
      project(ui);
      ui.notice.set(std::string(kDeletedNotice));
    });
  });
}

}  // namespace ostrel_vovi::memory_ui::execution
