#include "ostrel_vovi/memory_ui/state.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <brenvik_conversation/message_convert.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/citations.hpp"
#include "ostrel_vovi/memory_tool_cards.hpp"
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

using vovi_memory_runtime::commands::EndedAttempt;
namespace record = brenvik_message::session_record;

// A chat's transcript: its stored records in order, and after each user
// message what its attempts that gave no answer left (what they streamed,
// their tool calls, how they ended). The latest attempt, while it runs or
// once it ended unanswered, is placed the same way; without its message
// among the records it comes last. Records keep their 1-based positions as
// numbers; the other entries are numbered after the last record, in order.
struct Transcript {
  struct Entry {
    std::uint64_t number = 0;
    const record::MessageWithParts* record = nullptr;
    const EndedAttempt* attempt = nullptr;
  };
  // The latest attempt's, when it is placed.
  std::optional<EndedAttempt> latest;
  std::vector<Entry> entries;
};

// An ended attempt always shows (at least how it ended); a running one only
// once it has text or a tool call.
bool shows(const EndedAttempt& attempt) {
  return !is_open(attempt.phase) || !attempt.partial.empty() || !attempt.tools.empty();
}

Transcript transcript_of(const ChatView& view) {
  Transcript out;
  if (view.attempt && view.attempt->phase() != Phase::Completed) out.latest = vovi_memory_runtime::commands::ended_of(*view.attempt);
  std::vector<const EndedAttempt*> attempts;
  attempts.reserve(view.ended.size() + 1);
  for (const EndedAttempt& ended : view.ended) attempts.push_back(&ended);
  if (out.latest) attempts.push_back(&*out.latest);
  std::vector<bool> placed(attempts.size(), false);
  std::uint64_t next = view.messages.size() + 1;
  out.entries.reserve(view.messages.size() + attempts.size());
  for (std::size_t i = 0; i < view.messages.size(); ++i) {
    const auto& held = *view.messages[i];
    out.entries.push_back({i + 1, &held, nullptr});
    if (held.message.user() == nullptr) continue;
    for (std::size_t k = 0; k < attempts.size(); ++k) {
      if (placed[k] || attempts[k]->user_message_id != held.message.id()) continue;
      placed[k] = true;
      if (shows(*attempts[k])) out.entries.push_back({next++, nullptr, attempts[k]});
    }
  }
  if (out.latest && !placed.back() && shows(*out.latest)) out.entries.push_back({next++, nullptr, &*out.latest});
  return out;
}

// A record's message in the workspace: its text, sources and media.
state::Message converted(const record::MessageWithParts& held, std::uint64_t number) {
  state::Message message;
  message.id = number;
  std::string text = brenvik_conversation::message_convert::session_text(held.message, held.parts);
  message.user = held.message.user() != nullptr;
  message.sources = citations::from_parts(held.parts, text);
  message.media = citations::generated_media(held.parts);
  message.text = state::Text(std::move(text));
  return message;
}

// The chat's messages. `before`, when given, is what an earlier view of the
// same chat gave: a record it shares with this view at the same place is the
// same stored value, so its message is taken as it was, not converted again
// (a running answer changes only its own entry, turn after turn).
std::vector<state::Message> messages_of(const ChatView& view, const detail::Scratch::Projected* before = nullptr) {
  const Transcript transcript = transcript_of(view);
  // The earlier view's message of each of its records, by record index.
  std::vector<const state::Message*> earlier;
  if (before != nullptr && before->view) {
    const std::size_t shared = std::min(before->view->messages.size(), view.messages.size());
    earlier.assign(shared, nullptr);
    for (const state::Message& message : before->messages) {
      if (message.id >= 1 && message.id <= shared) earlier[message.id - 1] = &message;
    }
  }
  std::vector<state::Message> out;
  out.reserve(transcript.entries.size());
  for (const Transcript::Entry& entry : transcript.entries) {
    if (entry.record == nullptr) {
      state::Message message;
      message.id = entry.number;
      message.text = state::Text(entry.attempt->partial);
      out.push_back(std::move(message));
      continue;
    }
    const std::size_t index = entry.number - 1;
    if (index < earlier.size() && earlier[index] != nullptr &&
        before->view->messages[index].get() == view.messages[index].get()) {
      out.push_back(*earlier[index]);
      continue;
    }
    out.push_back(converted(*entry.record, entry.number));
  }
  return out;
}

std::optional<Ending> ending_of(const MemoryUiState& s, const EndedAttempt& attempt) {
  if (is_open(attempt.phase)) return std::nullopt;
  Ending ending;
  switch (attempt.phase) {
    case Phase::Stopped: ending.kind = Ending::Kind::kStopped; break;
    case Phase::Interrupted: ending.kind = Ending::Kind::kInterrupted; break;
    default:
      ending.kind = attempt.denied ? Ending::Kind::kDenied : Ending::Kind::kFailed;
      if (auto it = s.failures.find(attempt.attempt_id); it != s.failures.end()) ending.detail = it->second;
      break;
  }
  return ending;
}

// The selected chat's tool calls and endings by message number.
std::map<std::uint64_t, ShownTurn> turns_of(const MemoryUiState& s, const ChatView* selected_view) {
  std::map<std::uint64_t, ShownTurn> shown;
  if (selected_view == nullptr) return shown;
  const Transcript transcript = transcript_of(*selected_view);
  std::optional<std::filesystem::path> folder;
  if (selected_view->attempt) folder = selected_view->attempt->state.captured.attempt.folder;
  for (const Transcript::Entry& entry : transcript.entries) {
    ShownTurn turn;
    turn.folder = folder;
    if (entry.record != nullptr) {
      for (const auto& part : entry.record->parts) {
        if (const auto* tool = part.get_if<record::ToolPart>()) turn.tools.push_back(*tool);
      }
    } else {
      turn.tools = entry.attempt->tools;
      turn.ending = ending_of(s, *entry.attempt);
    }
    if (!turn.tools.empty() || turn.ending) shown.emplace(entry.number, std::move(turn));
  }
  return shown;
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

// What every chat's conversation is made from besides its view.
struct Projecting {
  const MemoryUiState& s;
  std::string model;
  std::optional<MemoryExecution> defaults;

  std::string draft_of(const ChatKey& key) const {
    auto it = s.drafts.find(key);
    return it != s.drafts.end() ? it->second : std::string();
  }
};

Projecting projecting(const app::Ui& ui) {
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  return Projecting{ui.memory_state.peek(), connection ? connection->config.responder.model : std::string(),
                    connection ? connection->execution : std::optional<MemoryExecution>()};
}

// The name of memory `id` in the catalogue; empty when it has none.
const std::string& memory_name_ref(const MemoryCatalogue& catalogue, std::string_view id) {
  static const std::string kUnnamed;
  for (const auto& meta : catalogue.memories) {
    if (meta.id == id) return meta.name;
  }
  return kUnnamed;
}

// Chat number `i` + 1 as the workspace shows it, without its messages.
// `first` is the first view with the view's reference (null without default
// settings); `key` is refilled with the chat's key, its strings keeping
// their room; `name` is the name of the view's memory.
state::Conversation chat_conversation(const Projecting& p, std::size_t i, const ChatView& view,
                                      const ChatView* first, ChatKey& key, const std::string& name) {
  key.first.assign(view.memory_id);
  if (!key.second) key.second.emplace();
  key.second->assign(view.conversation_id);
  state::Conversation c;
  c.id = i + 1;
  c.title = view.title;
  c.draft = p.draft_of(key);
  c.pinned = view.pinned;
  c.archived = view.archived;
  c.model = p.model;
  c.memory = name;
  c.working_folder = folder_of(p.s, first, key, p.defaults);
  return c;
}

// The selected chat's debug records by message number.
std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown_of(const MemoryUiState& s,
                                                                                const ChatView* selected_view) {
  std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown;
  if (selected_view == nullptr) return shown;
  for (std::size_t p = 0; p < selected_view->messages.size(); ++p) {
    auto it = s.debug->find(selected_view->messages[p]->message.id());
    if (it != s.debug->end()) shown.emplace(p + 1, it->second);
  }
  return shown;
}

// The busy flag and the composer, once the workspace is written.
void finish(const app::Ui& ui, const MemoryUiState& s, const ChatView* selected_view,
            const std::string& composer_text) {
  const MemoryCatalogue& catalogue = *s.catalogue;
  detail::Scratch& scratch = *s.scratch;
  bool busy = false;
  if (auto it = s.pending.find(catalogue.selected_memory); it != s.pending.end()) busy = it->second.chat == s.selected;
  const bool durable =
      selected_view != nullptr && active(*selected_view) && !s.ended.contains(selected_view->attempt->id());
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

}  // namespace

std::string ending_text(const Ending& ending) {
  switch (ending.kind) {
    case Ending::Kind::kStopped: return "Answer stopped.";
    case Ending::Kind::kInterrupted: return "Answer interrupted: the app closed before it finished.";
    case Ending::Kind::kDenied: return "Answer ended: you denied a tool call.";
    case Ending::Kind::kFailed: break;
  }
  // A failure can name a file of the profile's; the page shows its name only.
  return ending.detail.empty() ? std::string("Answer failed.")
                               : "Answer failed: " + memory_tool_cards::path_free(ending.detail, std::nullopt);
}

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
  const Projecting p = projecting(ui);
  const MemoryCatalogue& catalogue = *s.catalogue;
  detail::Scratch& scratch = *s.scratch;
  scratch.last.reset();
  detail::Scratch::Last last;
  last.connection = ui.memory.revision();
  last.unique = true;

  std::vector<state::Conversation> conversations;
  conversations.reserve(s.chats.size() + 1);
  {
    state::Conversation fresh;
    fresh.id = 0;
    fresh.title = std::string(state::kNewTitle);
    fresh.draft = p.draft_of(draft_key(catalogue.selected_memory, std::nullopt));
    fresh.model = p.model;
    fresh.memory = memory_name_ref(catalogue, catalogue.selected_memory);
    fresh.working_folder = folder_of(s, nullptr, draft_key(catalogue.selected_memory, std::nullopt), p.defaults);
    conversations.push_back(std::move(fresh));
  }
  // The first view of each reference, as `MemoryUiState::find` gives it:
  // only the working folder reads it, and only with default settings.
  std::vector<const ChatView*> first(s.chats.size(), nullptr);
  if (p.defaults) {
    std::vector<std::size_t> order(s.chats.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Grouped by reference, earliest first; conversation ids first, as
    // they differ where memory ids are mostly the same.
    auto ref_less = [&](std::size_t a, std::size_t b) {
      const ChatView& x = *s.chats[a];
      const ChatView& y = *s.chats[b];
      if (const int c = x.conversation_id.compare(y.conversation_id); c != 0) return c < 0;
      if (const int c = x.memory_id.compare(y.memory_id); c != 0) return c < 0;
      return a < b;
    };
    std::sort(order.begin(), order.end(), ref_less);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const ChatView& view = *s.chats[order[k]];
      const ChatView* before = k == 0 ? nullptr : s.chats[order[k - 1]].get();
      const bool starts = before == nullptr || before->memory_id != view.memory_id ||
                          before->conversation_id != view.conversation_id;
      if (!starts) last.unique = false;
      first[order[k]] = starts ? &view : first[order[k - 1]];
    }
  }
  // Conversations whose view is unchanged take their messages from the
  // workspace when it still holds them, else a copy of these.
  std::vector<const std::vector<state::Message>*> unchanged(s.chats.size() + 1, nullptr);
  std::uint64_t selected_number = 0;
  const ChatView* selected_view = nullptr;
  // One key, refilled for each chat: its strings keep their room.
  ChatKey chat_key;
  // The views projected now, to drop the others' messages afterwards.
  std::vector<const ChatView*> seen;
  seen.reserve(s.chats.size());
  const std::string* name = nullptr;
  std::string_view named;
  // The kept projections by chat reference, gathered once a view has changed:
  // the one a changed view replaces lends it the messages of shared records.
  using Ref = std::pair<std::string_view, std::string_view>;
  std::optional<std::map<Ref, const detail::Scratch::Projected*>> kept_by_ref;
  for (std::size_t i = 0; i < s.chats.size(); ++i) {
    const std::shared_ptr<const ChatView>& view = s.chats[i];
    if (name == nullptr || named != view->memory_id) {
      named = view->memory_id;
      name = &memory_name_ref(catalogue, named);
    }
    state::Conversation c = chat_conversation(p, i, *view, first[i], chat_key, *name);
    // An unchanged view keeps its messages; a new or changed one is projected.
    auto [kept, added] = scratch.projected.try_emplace(view.get());
    if (!added && kept->second.view == view) {
      unchanged[c.id] = &kept->second.messages;
    } else {
      if (!kept_by_ref) {
        kept_by_ref.emplace();
        for (const auto& [address, projected] : scratch.projected) {
          if (!projected.view) continue;
          kept_by_ref->try_emplace(Ref(projected.view->memory_id, projected.view->conversation_id), &projected);
        }
      }
      const auto previous = kept_by_ref->find(Ref(view->memory_id, view->conversation_id));
      const bool lends = previous != kept_by_ref->end() && previous->second->view != view;
      c.messages = messages_of(*view, lends ? previous->second : nullptr);
      kept->second = detail::Scratch::Projected{view, c.messages};
    }
    seen.push_back(view.get());
    if (selected_number == 0 && s.selected && s.selected->memory_id == view->memory_id &&
        s.selected->conversation_id == view->conversation_id) {
      selected_number = c.id;
      selected_view = view.get();
    }
    conversations.push_back(std::move(c));
  }
  // Views no longer listed: their messages go.
  std::sort(seen.begin(), seen.end());
  std::erase_if(scratch.projected,
                [&](const auto& entry) { return !std::binary_search(seen.begin(), seen.end(), entry.first); });

  const std::string composer_text = conversations[selected_number].draft;
  std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown = shown_of(s, selected_view);
  std::map<std::uint64_t, ShownTurn> turns = turns_of(s, selected_view);
  ui.memory_state.update([&](MemoryUiState& state) {
    last.state = ui.memory_state.revision();
    state.shown_debug = std::move(shown);
    state.shown_turns = std::move(turns);
  });
  ui.workspace.update([&](state::Workspace& w) {
    last.workspace = ui.workspace.revision();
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
  last.selected_number = selected_number;
  finish(ui, s, selected_view, composer_text);
  scratch.last = last;
}

bool project_chat(const app::Ui& ui, std::size_t index, const ChatView* replaced, std::uint64_t revision) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.loaded() || !s.catalogue || index >= s.chats.size()) return false;
  detail::Scratch& scratch = *s.scratch;
  if (!scratch.last) return false;
  detail::Scratch::Last last = *scratch.last;
  // The workspace must be the last projection's, and the state that one's
  // with this chat's view alone replaced since.
  const state::Workspace& workspace = ui.workspace.peek();
  if (ui.memory_state.revision() != revision || revision != last.state + 1 ||
      ui.workspace.revision() != last.workspace || ui.memory.revision() != last.connection || !last.unique ||
      workspace.chats.size() != s.chats.size() + 1 || workspace.active != last.selected_number) {
    return false;
  }
  scratch.last.reset();
  const Projecting p = projecting(ui);
  const std::shared_ptr<const ChatView>& view = s.chats[index];
  ChatKey chat_key;
  // Refs are unique: the view is the first with its reference.
  state::Conversation c = chat_conversation(p, index, *view, p.defaults ? view.get() : nullptr, chat_key,
                                            memory_name_ref(*s.catalogue, view->memory_id));
  if (auto previous = scratch.projected.find(replaced); previous != scratch.projected.end()) {
    c.messages = messages_of(*view, &previous->second);
  } else {
    c.messages = messages_of(*view);
  }
  scratch.projected.erase(replaced);
  scratch.projected.insert_or_assign(view.get(), detail::Scratch::Projected{view, c.messages});

  const ChatView* selected_view = last.selected_number != 0 ? s.chats[last.selected_number - 1].get() : nullptr;
  last.state = revision;
  if (last.selected_number == c.id) {
    std::map<std::uint64_t, vovi_memory_runtime::commands::MessageDebug> shown = shown_of(s, selected_view);
    std::map<std::uint64_t, ShownTurn> turns = turns_of(s, selected_view);
    ui.memory_state.update([&](MemoryUiState& state) {
      last.state = ui.memory_state.revision();
      state.shown_debug = std::move(shown);
      state.shown_turns = std::move(turns);
    });
  }
  if (ui.workspace.revision() != last.workspace) {
    // Written while the state was told: the whole projection puts it right.
    project(ui);
    return true;
  }
  std::string composer_text;
  ui.workspace.update([&](state::Workspace& w) {
    last.workspace = ui.workspace.revision();
    w.chats[c.id] = std::move(c);
    w.next_id = kNextId;
    composer_text = w.chats[last.selected_number].draft;
  });
  finish(ui, s, selected_view, composer_text);
  scratch.last = last;
  return true;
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
