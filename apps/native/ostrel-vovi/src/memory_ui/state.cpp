#include "ostrel_vovi/memory_ui/state.hpp"

#include <exception>
#include <utility>

#include <brenvik_conversation/message_convert.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/citations.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_ui {

namespace {

const platform::log::Logger kStateLog{"ostrel_vovi::memory_ui"};

using brenvik_message::attempt_record::Phase;
using memory_service::memory::attempts::is_open;
using vovi_memory_runtime::commands::MemoryCatalogue;

// Number of the first conversation without a number of its own.
constexpr std::uint64_t kNextId = 1000000;

bool active(const ChatView& view) { return view.attempt && is_open(view.attempt->phase()); }

std::vector<state::Message> messages_of(const ChatView& view) {
  std::vector<state::Message> out;
  out.reserve(view.messages.size() + 1);
  for (std::size_t i = 0; i < view.messages.size(); ++i) {
    const auto& record = view.messages[i];
    std::string text;
    for (const auto& m : brenvik_conversation::message_convert::session_to_provider(record.message, record.parts)) {
      if (!text.empty()) text += "\n\n";
      text += m.text();
    }
    state::Message message;
    message.id = i + 1;
    message.user = record.message.user() != nullptr;
    message.sources = citations::from_parts(record.parts, text);
    message.media = citations::generated_media(record.parts);
    message.text = state::Text(std::move(text));
    out.push_back(std::move(message));
  }
  if (view.attempt && view.attempt->phase() != Phase::Completed && !view.attempt->state.partial.empty()) {
    state::Message partial;
    partial.id = view.messages.size() + 1;
    partial.text = state::Text(view.attempt->state.partial);
    out.push_back(std::move(partial));
  }
  return out;
}

std::string memory_name(const MemoryCatalogue& catalogue, std::string_view id) {
  for (const auto& meta : catalogue.memories) {
    if (meta.id == id) return meta.name;
  }
  return {};
}

// The working folder a chat's execution would use (as `selection::for_chat`
// picks it): the default, else the folder of the first view's attempt, else
// the chat key's chosen folder. `view` is the first view with the chat's
// reference, or null; the state is loaded and has a catalogue.
std::optional<std::string> folder_of(const MemoryUiState& s, const ChatView* view, const ChatKey& key,
                                     const std::optional<MemoryExecution>& defaults) {
  if (!defaults) return std::nullopt;
  std::optional<std::string> from_attempt;
  const std::optional<std::string>* folder = &defaults->folder;
  if (view != nullptr && view->attempt) {
    const auto& attempt = view->attempt->state.captured.attempt;
    if (attempt.folder) from_attempt = attempt.folder->string();
    folder = &from_attempt;
  }
  if (auto it = s.folders.find(key); it != s.folders.end()) folder = &it->second;
  if (!*folder) return std::nullopt;
  std::string out;
  platform::text::append_lossy_utf8(out, **folder);
  return out;
}

ChatKey open_key(const MemoryUiState& s) {
  return draft_key(s.catalogue ? std::string_view(s.catalogue->selected_memory) : std::string_view(), s.selected);
}

// Steps 2 to 5 of the load task: the memory made the selected one (else the
// runtime's selected memory), the catalogue, every chat and the debug map.
struct Fetched {
  std::string memory_id;
  MemoryCatalogue catalogue;
  std::vector<ChatView> chats;
  DebugMap debug;
};

tl::expected<Fetched, std::string> fetch(vovi_memory_runtime::MemoryRuntime& runtime, std::string memory_id,
                                         const platform::async::CancellationToken& token) {
  Fetched out;
  if (auto selected = runtime.select(memory_id, token); !selected) {
    kStateLog.warn("could not select the memory; showing the selected one", {{"error", selected.error()}});
    auto fallback = runtime.selected_id(token);
    if (!fallback) return tl::unexpected(std::move(fallback.error()));
    if (auto got = runtime.get(*fallback, token); !got) return tl::unexpected(std::move(got.error()));
    memory_id = std::move(*fallback);
  }
  auto catalogue = runtime.catalogue(token);
  if (!catalogue) return tl::unexpected(std::move(catalogue.error()));
  auto chats = runtime.all_chats(token);
  if (!chats) return tl::unexpected(std::move(chats.error()));
  if (auto debug = runtime.message_debug(memory_id, token)) out.debug = std::move(*debug);
  out.memory_id = std::move(memory_id);
  out.catalogue = std::move(*catalogue);
  out.chats = std::move(*chats);
  return out;
}

}  // namespace

const std::shared_ptr<const ChatView>* MemoryUiState::find(const ChatRef& ref) const {
  for (const auto& view : chats) {
    if (view->memory_id == ref.memory_id && view->conversation_id == ref.conversation_id) return &view;
  }
  return nullptr;
}

ChatKey draft_key(std::string_view memory_id, const std::optional<ChatRef>& chat) {
  return ChatKey{std::string(memory_id), chat ? std::optional<std::string>(chat->conversation_id) : std::nullopt};
}

void load(const app::Ui& ui, std::string memory_id, std::optional<ChatRef> chat) {
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  if (!connection || ui.reactor == nullptr) return;
  ui.memory_state.update([](MemoryUiState& s) { s.status = 0; });
  ui.busy.set(true);
  const std::uint64_t generation = ui.generation.peek() + 1;
  ui.generation.set(generation);
  ui.reactor->root().spawn(
      "memory load", [ui, memory_id = std::move(memory_id), chat = std::move(chat), runtime = connection->runtime,
                      generation](platform::reactive::TaskLink& link) mutable {
        auto current = link.call([&] { return ui.generation.peek() == generation; });
        if (!current || !*current) return;
        tl::expected<Fetched, std::string> fetched = tl::unexpected(std::string("Memory catalogue task failed"));
        try {
          fetched = fetch(*runtime, std::move(memory_id), link.token());
        } catch (const std::exception& e) {
          kStateLog.warn("memory load failed", {{"error", e.what()}});
        }
        if (link.token().is_cancelled()) return;
        link.post([ui, generation, chat = std::move(chat), fetched = std::move(fetched)]() mutable {
          if (ui.generation.peek() != generation) return;
          if (!fetched) {
            ui.notice.set(std::move(fetched.error()));
            ui.busy.set(false);
            return;
          }
          std::vector<std::shared_ptr<const ChatView>> chats;
          chats.reserve(fetched->chats.size());
          for (auto& view : fetched->chats) chats.push_back(std::make_shared<const ChatView>(std::move(view)));
          ui.memory_state.update([&](MemoryUiState& s) {
            s.catalogue = std::move(fetched->catalogue);
            s.chats = std::move(chats);
            s.selected = chat && s.find(*chat) != nullptr ? chat : std::nullopt;
            s.debug = std::make_shared<const DebugMap>(std::move(fetched->debug));
            s.status = 1;
          });
          project(ui);
        });
      });
}

void project(const app::Ui& ui) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.loaded() || !s.catalogue) return;
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  const std::string model = connection ? connection->config.responder.model : std::string();
  const std::optional<MemoryExecution> defaults =
      connection ? connection->execution : std::optional<MemoryExecution>();
  const MemoryCatalogue& catalogue = *s.catalogue;
  detail::Scratch& scratch = *s.scratch;

  auto draft_of = [&](const ChatKey& key) {
    auto it = s.drafts.find(key);
    return it != s.drafts.end() ? it->second : std::string();
  };

  std::vector<state::Conversation> conversations;
  conversations.reserve(s.chats.size() + 1);
  {
    state::Conversation fresh;
    fresh.id = 0;
    fresh.title = std::string(state::kNewTitle);
    fresh.draft = draft_of(draft_key(catalogue.selected_memory, std::nullopt));
    fresh.model = model;
    fresh.memory = memory_name(catalogue, catalogue.selected_memory);
    fresh.working_folder = folder_of(s, nullptr, draft_key(catalogue.selected_memory, std::nullopt), defaults);
    conversations.push_back(std::move(fresh));
  }
  std::map<const ChatView*, detail::Scratch::Projected> projected;
  // The first view of each reference, as `MemoryUiState::find` gives it.
  std::map<std::pair<std::string_view, std::string_view>, const ChatView*> first;
  // Conversations whose view is unchanged take their messages from the
  // workspace when it still holds them, else a copy of these.
  std::vector<const std::vector<state::Message>*> unchanged(s.chats.size() + 1, nullptr);
  std::uint64_t selected_number = 0;
  const ChatView* selected_view = nullptr;
  for (std::size_t i = 0; i < s.chats.size(); ++i) {
    const std::shared_ptr<const ChatView>& view = s.chats[i];
    const ChatRef ref = ref_of(*view);
    const ChatKey key = draft_key(view->memory_id, ref);
    const ChatView* first_view =
        first.try_emplace(std::pair<std::string_view, std::string_view>(view->memory_id, view->conversation_id),
                          view.get())
            .first->second;
    state::Conversation c;
    c.id = i + 1;
    c.title = view->title;
    c.draft = draft_of(key);
    c.pinned = view->pinned;
    c.archived = view->archived;
    c.model = model;
    c.memory = memory_name(catalogue, view->memory_id);
    c.working_folder = folder_of(s, first_view, key, defaults);
    auto kept = scratch.projected.find(view.get());
    if (kept != scratch.projected.end() && kept->second.view == view) {
      auto placed = projected.emplace(view.get(), std::move(kept->second)).first;
      unchanged[c.id] = &placed->second.messages;
    } else {
      c.messages = messages_of(*view);
      projected.emplace(view.get(), detail::Scratch::Projected{view, c.messages});
    }
    if (selected_number == 0 && s.selected && *s.selected == ref) {
      selected_number = c.id;
      selected_view = view.get();
    }
    conversations.push_back(std::move(c));
  }
  scratch.projected = std::move(projected);

  const std::string composer_text = conversations[selected_number].draft;
  bool busy = false;
  if (auto it = s.pending.find(catalogue.selected_memory); it != s.pending.end()) busy = it->second.chat == s.selected;
  std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown;
  if (selected_view != nullptr) {
    for (std::size_t p = 0; p < selected_view->messages.size(); ++p) {
      auto it = s.debug->find(selected_view->messages[p].message.id());
      if (it != s.debug->end()) shown.emplace(p + 1, it->second);
    }
  }
  const bool durable = selected_view != nullptr && active(*selected_view);

  ui.memory_state.update([&](MemoryUiState& state) { state.shown_debug = std::move(shown); });
  ui.workspace.update([&](state::Workspace& w) {
    w.active = selected_number;
    for (std::size_t n = 0; n < conversations.size(); ++n) {
      const std::vector<state::Message>* messages = unchanged[n];
      if (messages == nullptr) continue;
      if (n < w.chats.size() && w.chats[n].messages == *messages) {
        conversations[n].messages = std::move(w.chats[n].messages);
      } else {
        conversations[n].messages = *messages;
      }
    }
    w.chats = std::move(conversations);
    w.next_id = kNextId;
  });
  kStateLog.debug("memory view projected", {{"busy", busy}, {"durable", durable}});
  ui.busy.set(busy || durable);
  // Only a composer showing another chat or text is rewritten: keystrokes
  // still on their way would otherwise be lost and the caret moved.
  const ChatKey key = open_key(s);
  if (!scratch.composer || scratch.composer->first != key || scratch.composer->second != composer_text) {
    scratch.composer = std::make_pair(key, composer_text);
    if (ui.reactor != nullptr) bridge::set_composer(*ui.reactor, composer_text);
  }
}

void set_draft(const app::Ui& ui, std::string text) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.loaded() || !s.catalogue) return;
  const ChatKey key = open_key(s);
  s.scratch->composer = std::make_pair(key, text);
  ui.memory_state.update([&](MemoryUiState& state) { state.drafts.insert_or_assign(key, text); });
  ui.workspace.update([&](state::Workspace& w) {
    if (auto* open = w.open_conversation()) open->draft = std::move(text);
  });
}

void remember_draft(const app::Ui& ui) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.catalogue) return;
  const ChatKey key = open_key(s);
  const state::Conversation* open = ui.workspace.peek().open_conversation();
  std::string text = open != nullptr ? open->draft : std::string();
  ui.memory_state.update([&](MemoryUiState& state) { state.drafts.insert_or_assign(key, std::move(text)); });
}

bool ready(const app::Ui& ui) {
  const bool state_ready = ui.memory_state.with([](const MemoryUiState& s) {
    if (!s.loaded() || s.folder_check || !s.catalogue) return false;
    const std::string& memory = s.catalogue->selected_memory;
    for (const auto& view : s.chats) {
      if (view->memory_id == memory && active(*view)) return false;
    }
    return !s.pending.contains(memory);
  });
  if (!state_ready) return false;
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.get();
  return connection && connection->execution.has_value();
}

}  // namespace ostrel_vovi::memory_ui
