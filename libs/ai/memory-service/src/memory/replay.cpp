// Import replay: the queue of imported transcripts, and the sequential
// replay that adds each transcript's turns to a conversation of its own, one
// pipeline pass after each turn, keeping its progress in the queue.
#include <memory_domain/dag/payload.hpp>
#include <memory_pipeline/context.hpp>
#include <memory_pipeline/stage.hpp>
#include <memory_storage/store.hpp>
#include <platform/json/value.hpp>
#include <platform/log/span.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
namespace json = platform::json;
using memory_domain::transcript::ImportedMessage;
using memory_domain::transcript::ImportedRole;
using memory_domain::transcript::Transcript;
using platform::async::CancellationToken;

// The prioritised form also accepts an item that already has a conversation, so a transcript once
// begun is carried on whatever its priority. With cursor 3 of 10 turns and priority 0, a bound
// item is eligible and an unbound one is not.
bool eligible(const QueueItem& item, bool prioritised_only) {
  if (item.cursor >= item.turns || item.skipped) return false;
  return !prioritised_only || item.priority >= 1 || item.conversation_id.has_value();
}

models::Speaker speaker_of(ImportedRole role) {
  return role == ImportedRole::kAssistant ? models::Speaker::kAssistant : models::Speaker::kUser;
}

// The user and assistant messages of a conversation, in state order.
std::vector<std::pair<models::Speaker, std::string>> said_in(const MemoryState& state, std::string_view conversation) {
  std::vector<std::pair<models::Speaker, std::string>> said;
  for (const models::Message& message : state.messages) {
    if (message.conversation_id != conversation) continue;
    if (message.role != models::Speaker::kUser && message.role != models::Speaker::kAssistant) continue;
    said.emplace_back(message.role, message.content);
  }
  return said;
}

// Calls replay_step for one turn at a time until it returns zero, fails or is told to stop. Going
// by single turns lets the stop flag and the token be looked at between turns. The activity ends
// as idle, or as error with the message kept in last_error.
void replay_loop(const Memory& memory, bool prioritised_only, const CancellationToken& token) {
  Inner& inner = memory.inner();
  {
    const std::lock_guard lock(inner.status_mutex);
    inner.status.activity = MemoryActivity::kReplaying;
    inner.status.last_error.reset();
  }
  // Saves the metadata only when this call is the one that cleared the flag. The stop and cancel
  // exits do not call it, so they leave replay_running as it is.
  const auto finish_meta = [&] {
    bool was_running = false;
    {
      const std::lock_guard lock(inner.meta_mutex);
      was_running = std::exchange(inner.meta.replay_running, false);
    }
    if (was_running) memory.save_meta();
  };
  const auto set_activity = [&](MemoryActivity activity) {
    const std::lock_guard lock(inner.status_mutex);
    inner.status.activity = activity;
  };
  for (;;) {
    if (inner.stop_replay.load() || token.is_cancelled()) {
      set_activity(MemoryActivity::kIdle);
      return;
    }
    // The lambda limits the span to a single step, so the loop does not keep one span open across
    // turns.
    Result<std::uint64_t> step = [&] {
      const platform::log::Span span = platform::log::Span::open(
          platform::log::Level::kInfo, "memory_service::memory::replay", "replay.step",
          {"turns", "prioritised_only", "memory.id"},
          {{"turns", std::uint64_t{1}}, {"prioritised_only", prioritised_only}, {"memory.id", memory.id()}});
      const platform::log::Span::Entered entered = span.enter();
      return memory.replay_step(1, prioritised_only, token);
    }();
    // A positive count means more turns may be waiting. Zero means replay_step found no eligible
    // item left, which is the normal end of the loop.
    if (step && *step > 0) continue;
    if (step) {
      finish_meta();
      set_activity(MemoryActivity::kIdle);
      return;
    }
    // A step that fails while the token is cancelled counts as a stop: last_error stays empty and
    // no stage.failed event goes out.
    if (token.is_cancelled()) {
      set_activity(MemoryActivity::kIdle);
      return;
    }
    const std::string text = step.error().message();
    {
      const std::lock_guard lock(inner.status_mutex);
      inner.status.activity = MemoryActivity::kError;
      inner.status.last_error = text;
    }
    finish_meta();
    json::Object failed;
    failed.insert_or_assign("stage", "replay");
    failed.insert_or_assign("error", text);
    memory.emit("stage.failed", std::move(failed));
    return;
  }
}

}  // namespace

// Drops transcripts without messages, saves the rest, then queues one item for each. An import in
// which nothing is left is refused as a bad request before anything is stored.
Result<void> Memory::enqueue(std::vector<Transcript> transcripts) const {
  std::erase_if(transcripts, [](const Transcript& transcript) { return transcript.messages.empty(); });
  if (transcripts.empty()) return error::fail(ServiceError::bad_request("nothing to import (the conversations are empty)"));
  std::vector<QueueItem> items;
  items.reserve(transcripts.size());
  for (const Transcript& transcript : transcripts) items.push_back(QueueItem::of(transcript));
  std::vector<memory_storage::TranscriptFile> files;
  files.reserve(items.size());
  // Each entry points into transcripts, so that vector must not change before save_transcripts has
  // returned.
  for (std::size_t i = 0; i < items.size(); ++i) files.push_back({items[i].id, &transcripts[i]});
  // The files are saved before the items are queued. On a storage failure the queue is unchanged,
  // so no item names a transcript that could not be saved.
  if (auto saved = inner_->store->save_transcripts(files); !saved)
    return error::fail(ServiceError::storage(std::move(saved.error())));
  {
    const std::lock_guard lock(inner_->queue_mutex);
    for (QueueItem& item : items) inner_->queue.push_back(std::move(item));
    // next_eligible takes the first match, so this order decides which transcript is replayed
    // next.
    memory_domain::memory::sort_queue(inner_->queue);
  }
  save_queue();
  // Built from transcripts because the items were moved into the queue above.
  json::Array loaded;
  for (const Transcript& transcript : transcripts) {
    json::Object entry;
    entry.insert_or_assign("title", transcript.title);
    entry.insert_or_assign("source", transcript.source);
    entry.insert_or_assign("turns", transcript.turn_count());
    loaded.push_back(std::move(entry));
  }
  json::Object event;
  event.insert_or_assign("conversations", std::move(loaded));
  emit("replay.loaded", std::move(event));
  return {};
}

// Returns a copy, so the caller can work on the item without holding queue_mutex. The copy does
// not follow later changes to the queue; code that needs the current cursor must read it there
// again.
std::optional<QueueItem> Memory::next_eligible(bool prioritised_only) const {
  const std::lock_guard lock(inner_->queue_mutex);
  for (const QueueItem& item : inner_->queue)
    if (eligible(item, prioritised_only)) return item;
  return std::nullopt;
}

// Changes the queue in memory only, and the caller saves it. An id that is not in the queue
// changes nothing.
void Memory::update_item(std::string_view item_id, std::string conversation_id) const {
  const std::lock_guard lock(inner_->queue_mutex);
  for (QueueItem& item : inner_->queue) {
    if (item.id != item_id) continue;
    item.conversation_id = std::move(conversation_id);
    return;
  }
}

// Gives back the memory's contents as transcripts: first the held conversations, each followed by
// the turns its queue item has yet to replay, then the unbound items that are not skipped, in
// full. One transcript that cannot be read fails the whole call.
Result<std::vector<Transcript>> Memory::as_transcripts() const {
  const std::vector<QueueItem> items = queue();
  struct Held {
    models::Conversation conversation;
    std::vector<ImportedMessage> messages;
  };
  // The messages are copied out here, so the transcripts below are read after the state read has
  // ended.
  const std::vector<Held> held = inner_->state.read([](const MemoryState& state) {
    std::vector<Held> found;
    for (const models::Conversation& conversation : state.conversations) {
      Held entry{conversation, {}};
      for (const models::Message& message : state.messages) {
        if (message.conversation_id != conversation.id) continue;
        if (message.role != models::Speaker::kUser && message.role != models::Speaker::kAssistant) continue;
        entry.messages.push_back({message.role == models::Speaker::kUser ? ImportedRole::kUser : ImportedRole::kAssistant,
                                  message.content, message.created_at});
      }
      found.push_back(std::move(entry));
    }
    return found;
  });

  std::vector<Transcript> out;
  for (const Held& entry : held) {
    std::vector<ImportedMessage> messages = entry.messages;
    for (const QueueItem& item : items) {
      if (item.conversation_id != entry.conversation.id) continue;
      auto transcript = transcript_of(item.id);
      if (!transcript) return error::fail(std::move(transcript.error()));
      const auto turns = transcript->turns();
      // The cursor counts turns already replayed, and those are in the held messages. With 5 turns
      // and cursor 2, the turns at indexes 2, 3 and 4 are appended.
      for (std::size_t t = item.cursor; t < turns.size(); ++t)
        messages.insert(messages.end(), turns[t].begin(), turns[t].end());
      break;
    }
    if (messages.empty()) continue;
    out.push_back(Transcript{entry.conversation.title, entry.conversation.source, entry.conversation.path,
                             std::move(messages)});
  }
  for (const QueueItem& item : items) {
    if (item.conversation_id || item.skipped) continue;
    auto transcript = transcript_of(item.id);
    if (!transcript) return error::fail(std::move(transcript.error()));
    out.push_back(std::move(*transcript));
  }
  return out;
}

// Starts the replay task unless the memory is stopping, has no runtime, has no usable inference
// setting or still has a replay running. It returns without reporting which of these held it back.
void Memory::start_replay(bool prioritised_only) const {
  Inner& in = *inner_;
  if (in.stopping.load() || !in.runtime) return;
  if (config().require_inference()) return;
  const std::lock_guard lock(in.replay_mutex);
  // Looked at again because stopping may have been set while this call waited for replay_mutex.
  if (in.stopping.load()) return;
  if (in.replay_task && !in.replay_task->is_finished()) return;
  // Must be cleared before the spawn; a flag left from an earlier stop would end the new loop at
  // its first check.
  in.stop_replay.store(false);
  {
    const std::lock_guard queue(in.queue_mutex);
    // Emptying the list makes replay_step compare each bound item with its conversation again on
    // the item's first step of this run.
    in.replay_checked.clear();
  }
  {
    const std::lock_guard meta_lock(in.meta_mutex);
    // Set before the task exists, because the task clears the flag when it ends. Setting it
    // afterwards could mark a finished replay as running.
    in.meta.replay_running = true;
    in.meta.replay_prioritised_only = prioritised_only;
  }
  save_meta();
  platform::async::RuntimeHandle runtime = *in.runtime;
  in.replay_task = runtime.spawn("memory.replay", [memory = *this, prioritised_only](const CancellationToken& token) {
    replay_loop(memory, prioritised_only, token);
  });
}

// Replays up to the given number of turns and returns how many it did. Each round picks an item,
// ties it to a conversation, lines up the cursor, adds the turn's messages and runs a pipeline
// pass. An error returns at once, and what earlier rounds committed stays.
Result<std::uint64_t> Memory::replay_step(std::uint64_t turns, bool prioritised_only,
                                          const CancellationToken& token) const {
  if (auto refusal = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refusal)));
  std::uint64_t replayed = 0;
  bool caught_up = false;  // an item found whole in its conversation was finished
  while (replayed < turns) {
    std::optional<QueueItem> item = next_eligible(prioritised_only);
    if (!item) break;
    auto transcript = transcript_of(item->id);
    if (!transcript) return error::fail(std::move(transcript.error()));

    std::optional<std::string> conversation;
    // The bound conversation may no longer be in the state; the item then gets a new one below.
    if (item->conversation_id) {
      const bool held = inner_->state.read(
          [&](const MemoryState& state) { return state.conversation(*item->conversation_id) != nullptr; });
      if (held) conversation = item->conversation_id;
    }
    if (!conversation) {
      // The first message that carries a timestamp dates the conversation. When none does,
      // created_at stays empty.
      std::optional<memory_domain::ids::Time> created_at;
      for (const ImportedMessage& message : transcript->messages)
        if (message.timestamp) {
          created_at = message.timestamp;
          break;
        }
      auto begun = begin_conversation(transcript->title, transcript->source, transcript->path, created_at, true, token);
      if (!begun) return error::fail(std::move(begun.error()));
      conversation = begun->id;
      // The binding is saved before any message is added, so a later start finds the partly filled
      // conversation instead of beginning another.
      update_item(item->id, begun->id);
      save_queue();
      const std::lock_guard lock(inner_->queue_mutex);
      // A conversation begun just now holds none of the transcript's messages, so marking the item
      // as checked skips the comparison below.
      inner_->replay_checked.push_back(item->id);
    }

    const std::vector<memory_domain::transcript::Turn> grouped = transcript->turns();
    // Writes to the queue entry only. The local item is a copy, and its cursor has to be set
    // separately.
    const auto set_cursor = [&](std::uint64_t cursor) {
      const std::lock_guard lock(inner_->queue_mutex);
      for (QueueItem& queued : inner_->queue)
        if (queued.id == item->id) queued.cursor = cursor;
    };

    // The first step of a bound item since the start: a kill between a turn's
    // commits and its queue write leaves the cursor behind what the
    // conversation holds, so the cursor follows the conversation when the
    // conversation holds the transcript's first messages.
    std::size_t already = 0;  // messages of the current turn already in the conversation
    bool first_look = false;
    {
      const std::lock_guard lock(inner_->queue_mutex);
      auto& checked = inner_->replay_checked;
      if (std::find(checked.begin(), checked.end(), item->id) == checked.end()) {
        checked.push_back(item->id);
        first_look = true;
      }
    }
    std::optional<std::uint64_t> resumed_turn;  // the turn number of a partly held turn
    if (first_look) {
      struct Held {
        std::vector<std::pair<models::Speaker, std::string>> said;
        std::vector<std::uint64_t> turns;  // of each of those messages
      };
      // Both lists come from one read and use the same role filter as said_in, so an index names
      // the same message in each. Changing one filter alone would pair messages with wrong turn
      // numbers.
      const Held held = inner_->state.read([&](const MemoryState& state) {
        Held found{said_in(state, *conversation), {}};
        for (const models::Message& message : state.messages)
          if (message.conversation_id == *conversation &&
              (message.role == models::Speaker::kUser || message.role == models::Speaker::kAssistant))
            found.turns.push_back(message.turn);
        return found;
      });
      std::vector<std::pair<models::Speaker, std::string>> expected;
      for (const auto& turn : grouped)
        for (const ImportedMessage& message : turn) expected.emplace_back(speaker_of(message.role), message.content);
      // The messages that the saved cursor accounts for. The cursor is moved only when the
      // conversation holds more than this, so the check can never move it back.
      std::size_t before_cursor = 0;
      for (std::size_t t = 0; t < grouped.size() && t < item->cursor; ++t) before_cursor += grouped[t].size();
      // The size test comes first because std::equal with three iterators would otherwise read
      // past the end of expected.
      const bool prefix = held.said.size() <= expected.size() &&
                          std::equal(held.said.begin(), held.said.end(), expected.begin());
      if (!held.said.empty() && prefix && held.said.size() > before_cursor) {
        // Counts the turns held in full. For turns of 2, 2 and 3 messages with cursor 1 and 5
        // messages held, before_cursor is 2, whole becomes 2, covered 4 and already 1. Replay then
        // goes on at the second message of the third turn.
        std::uint64_t whole = 0;
        std::size_t covered = 0;
        while (whole < grouped.size() && covered + grouped[whole].size() <= held.said.size()) {
          covered += grouped[whole].size();
          ++whole;
        }
        already = held.said.size() - covered;
        // When already is above zero, covered is below the number of held messages, so the index
        // is in range. It names the first message of the partly held turn.
        if (already > 0) resumed_turn = held.turns[covered];
        item->cursor = whole;
        set_cursor(whole);
        save_queue();
      }
    }

    // Nothing is left to add. The cursor is set to item->turns, not grouped.size(), because
    // eligible() compares with that count; a smaller value would have the same item picked again
    // without end.
    if (item->cursor >= grouped.size()) {
      set_cursor(item->turns);
      save_queue();
      caught_up = true;
      continue;
    }

    const memory_domain::transcript::Turn& turn = grouped[item->cursor];
    std::optional<std::uint64_t> number = resumed_turn;
    for (std::size_t i = already; i < turn.size(); ++i) {
      const ImportedMessage& message = turn[i];
      // The last argument is true only for a turn's first message. A resumed turn starts past that
      // message, passes false throughout and keeps the number it already had.
      auto added = add_message(*conversation, speaker_of(message.role), message.content, message.timestamp, i == 0);
      if (!added) return error::fail(std::move(added.error()));
      if (!number) number = added->turn;
    }
    {
      const std::lock_guard lock(inner_->queue_mutex);
      // Moves only after the turn's messages are all added, so a failed add leaves the cursor on
      // this turn. The limit test keeps the counter from wrapping to zero.
      for (QueueItem& queued : inner_->queue)
        if (queued.id == item->id && queued.cursor < std::numeric_limits<std::uint64_t>::max()) ++queued.cursor;
    }

    const MemoryConfig copy = config();
    const std::string& first_text = turn.front().content;
    // Builds the context for the turn's first message just to measure it. The size goes into the
    // message note as tokens and into the snapshot as characters.
    const std::uint64_t chars = inner_->state.read([&](const MemoryState& state) {
      return inner_->responder.builder().build(state, first_text, copy, *conversation).total_chars();
    });
    const std::optional<std::string> latest = inner_->state.read([&](const MemoryState& state) -> std::optional<std::string> {
      for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it)
        if (it->conversation_id == *conversation) return it->id;
      return std::nullopt;
    });
    if (latest) {
      payload::MessageNote note;
      note.message_id = *latest;
      note.context_tokens = memory_pipeline::stage::tokens_of(chars);
      if (auto noted = commit(payload::MessageNotes{{std::move(note)}}); !noted) return error::fail(std::move(noted.error()));
    }

    {
      // The guard covers the pass alone. It is released at the end of the block, before end_active
      // and snapshot run.
      auto guard = inner_->pipeline_lock.lock(token);
      if (!guard)
        return error::fail(
            ServiceError::internal("pipeline lock: " + std::string(platform::async::describe(guard.error()))));
      auto pass = tick(std::nullopt, false, token);
      if (!pass) return error::fail(std::move(pass.error()));
    }

    // Read from the queue because the local copy still has the cursor from before this turn.
    bool finished = false;
    {
      const std::lock_guard lock(inner_->queue_mutex);
      for (const QueueItem& queued : inner_->queue)
        if (queued.id == item->id) finished = queued.cursor >= queued.turns;
    }
    if (finished) {
      if (auto ended = end_active(std::nullopt, true, token); !ended) return error::fail(std::move(ended.error()));
    }
    snapshot(chars, "turn " + std::to_string(number.value_or(0)) + " \u00b7 " + transcript->title, token);
    // The errors above return before this save, so after a failed pass the advanced cursor is in
    // memory but has not been written by this step.
    save_queue();
    const auto [cursor, total] = replay_progress();
    json::Object progress;
    progress.insert_or_assign("cursor", cursor);
    progress.insert_or_assign("total", total);
    emit("replay.progress", std::move(progress));
    ++replayed;
  }

  // A resumed replay whose last turns were all added before a kill ends
  // here too, and is announced as finished.
  if (replayed == 0 && !caught_up) return replayed;
  bool unfinished = false;
  std::uint64_t total = 0;
  {
    const std::lock_guard lock(inner_->queue_mutex);
    // Looks at the whole queue apart from skipped items, even in a prioritised replay, so leftover
    // unprioritised turns hold back replay.finished. Items of 4 and 6 turns plus a skipped one of
    // 5 give a total of 10.
    for (const QueueItem& queued : inner_->queue) {
      if (queued.skipped) continue;
      total += queued.turns;
      if (queued.cursor < queued.turns) unfinished = true;
    }
  }
  if (!unfinished) {
    json::Object event;
    event.insert_or_assign("turns", total);
    emit("replay.finished", std::move(event));
  }
  return replayed;
}

}  // namespace memory_service::memory
