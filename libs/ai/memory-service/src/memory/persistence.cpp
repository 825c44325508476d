// Write-backs of a memory (state, metadata, queue, token charges), the
// transcript cache, replay progress and turn snapshots.
#include <memory_domain/dag/payload.hpp>
#include <memory_storage/store.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace {

// Writes a memory's state, metadata, queue and token charges through the shared store, and keeps
// the loaded transcripts and the list of snapshots in memory. Each kind of data has its own mutex
// in the shared inner object, so a slow state write does not hold up a transcript lookup. A
// snapshot ties the parts together: it takes its own lock, saves the state, appends a record that
// carries the saved text, and then emits an event. Most write failures end up in the log rather
// than with the caller; loading a transcript is the exception and returns its error.
const platform::log::Logger kPersistLog{"memory_service::memory"};

// Upper bound on cached transcripts. Reaching it empties the whole cache instead of evicting one
// entry, so no usage order has to be tracked.
constexpr std::size_t kTranscriptCacheSize = 5;

}  // namespace

// Returns the serialised text of the state it copied, or nullopt after logging when cancelled or
// when serialising or writing fails. The token is looked at on entry only, so a cancel that
// arrives later does not stop the write.
std::optional<std::string> Memory::save_state(const platform::async::CancellationToken& token) const {
  if (token.is_cancelled()) {
    kPersistLog.error(id() + ": state save task failed: cancelled");
    return std::nullopt;
  }
  // The state as of the call; commits made while it is written are not in it.
  MemoryState copy = inner_->state.snapshot();
  const std::lock_guard lock(inner_->save_lock);
  // The copy was taken before the lock, so callers can arrive here out of order. With 42 on disk,
  // a copy at 40 is only turned into text, while another copy at 42 is written again. Before the
  // first successful save there is no mark and the copy is written.
  if (inner_->saved_folded && copy.dag_folded < *inner_->saved_folded) {
    // A newer state is already on disk: this older copy is not written over it.
    auto text = memory_domain::state::write_text(copy);
    if (!text) {
      kPersistLog.error(id() + ": could not save state: " +
                        memory_storage::StorageError::serialise("memory state", text.error()).message());
      return std::nullopt;
    }
    // The caller still gets the text of its own copy, not of the newer state on disk, so a
    // snapshot can store what it saw.
    return std::move(*text);
  }
  auto text = inner_->store->save_state(copy);
  if (!text) {
    kPersistLog.error(id() + ": could not save state: " + text.error().message());
    return std::nullopt;
  }
  // Moved forward only after a successful write. Setting it earlier would let a failed write block
  // older copies although nothing newer had reached the disk.
  inner_->saved_folded = copy.dag_folded;
  return std::move(*text);
}

// A failed write is logged and not returned, so a caller cannot tell from this call whether the
// metadata reached the store.
void Memory::save_meta() const {
  const MemoryMeta copy = meta();
  if (auto saved = inner_->store->save_meta(copy); !saved)
    kPersistLog.error(copy.id + ": could not save meta: " + saved.error().message());
}

void Memory::save_queue() const {
  // Copy and write under one hold: replay lanes save concurrently, and an
  // older copy written last would lose a newer binding.
  const std::lock_guard saving(inner_->queue_save_lock);
  const std::vector<QueueItem> copy = queue();
  if (auto saved = inner_->store->save_queue(copy); !saved)
    kPersistLog.error(id() + ": could not save queue: " + saved.error().message());
}

// Turns the charges into message notes and commits them as one payload, so a run with five charges
// makes one commit. With no charges it returns early and commits nothing.
void Memory::apply_charges(std::vector<event_log::Charge> charges) const {
  if (charges.empty()) return;
  namespace payload = memory_domain::dag::payload;
  payload::MessageNotes notes;
  notes.notes.reserve(charges.size());
  for (event_log::Charge& charge : charges) {
    payload::MessageNote note;
    note.message_id = std::move(charge.message_id);
    note.charge = payload::NoteCharge{std::move(charge.stage), charge.input_tokens, charge.output_tokens, charge.rounds};
    notes.notes.push_back(std::move(note));
  }
  if (auto committed = commit(std::move(notes)); !committed)
    kPersistLog.error(id() + ": could not record token charges: " + committed.error().message());
}

// Looks in the cache first and loads from the store on a miss. The lock is released during the
// load, so two callers may load the same item at once; the later insert then replaces the earlier
// one. A failed load is returned and not cached.
Result<memory_domain::transcript::Transcript> Memory::transcript_of(std::string_view item_id) const {
  {
    const std::lock_guard lock(inner_->transcripts_mutex);
    // The copy into the result is made while the lock is still held, since another caller may
    // clear the map and destroy the entry.
    if (auto found = inner_->transcripts.find(item_id); found != inner_->transcripts.end()) return found->second;
  }
  auto transcript = inner_->store->load_transcript(item_id);
  if (!transcript) return error::fail(ServiceError::storage(std::move(transcript.error())));
  const std::lock_guard lock(inner_->transcripts_mutex);
  // With five entries present, the next insert first clears them all and leaves one. The check
  // runs before the insert, so the map does not grow past the limit.
  if (inner_->transcripts.size() >= kTranscriptCacheSize) inner_->transcripts.clear();
  inner_->transcripts.insert_or_assign(std::string(item_id), *transcript);
  return std::move(*transcript);
}

// Sums cursors and turns over the queue in one hold of the mutex, so both numbers describe the
// same moment. Items at 3 of 10 and 5 of 5 plus a skipped one give {8, 15}; an empty queue gives
// {0, 0}.
std::pair<std::uint64_t, std::uint64_t> Memory::replay_progress() const {
  const std::lock_guard lock(inner_->queue_mutex);
  std::uint64_t replayed = 0;
  std::uint64_t total = 0;
  for (const QueueItem& item : inner_->queue) {
    if (item.skipped) continue;
    replayed += item.cursor;
    total += item.turns;
  }
  return {replayed, total};
}

bool Memory::is_replaying() const {
  const std::lock_guard lock(inner_->replay_mutex);
  // The handle can outlive the task's work, so its presence alone does not prove that a replay is
  // running. Shutdown takes the handle out, after which this returns false.
  return inner_->replay_task.has_value() && !inner_->replay_task->is_finished();
}

void Memory::snapshot(std::optional<std::uint64_t> context_chars, std::string label,
                      const platform::async::CancellationToken& token) const {
  const std::string memory_id = id();
  const platform::log::Span span = platform::log::Span::open(
      platform::log::Level::kDebug, "memory_service::memory", "memory.snapshot", {"label", "memory.id"},
      {{"label", label}, {"memory.id", memory_id}});
  const platform::log::Span::Entered entered = span.enter();

  std::uint64_t index = 0;
  memory_domain::state::CompactionStats stats;
  {
    // One snapshot at a time from reading the index to pushing the record.
    const std::lock_guard lock(inner_->snapshot_lock);
    stats = inner_->state.read([&](const MemoryState& state) { return state.stats(context_chars); });
    std::optional<std::string> text = save_state(token);
    {
      const std::lock_guard list(inner_->snapshots_mutex);
      // The index is the list's length before the push: with three records stored, the new one
      // gets 3. The outer snapshot lock keeps a second snapshot from reading the same length
      // before this one is pushed. If nothing is pushed, the next snapshot reads the same index
      // again.
      index = inner_->snapshots.size();
    }
    if (token.is_cancelled()) {
      kPersistLog.error(memory_id + ": snapshot task failed: cancelled");
    } else {
      // The label is copied here, not moved, because the event below still needs it.
      SnapshotRecord record{index, inner_->events->len() + 1, label, stats, std::nullopt, std::nullopt};
      std::optional<std::string_view> state_text;
      // The view points into the local text, which has to stay alive until the append returns.
      // When the state could not be saved, the record is still appended, without state text.
      if (text) state_text = *text;
      auto stored = inner_->store->append_snapshot(std::move(record), state_text);
      if (stored) {
        const std::lock_guard list(inner_->snapshots_mutex);
        inner_->snapshots.push_back(std::move(*stored));
      } else {
        kPersistLog.error(memory_id + ": could not append snapshot: " + stored.error().message());
      }
    }
  }

  platform::json::Object payload;
  payload.insert_or_assign("index", index);
  payload.insert_or_assign("label", std::move(label));
  payload.insert_or_assign("stats", platform::json::write_value(stats));
  emit("turn.snapshot", std::move(payload));
}

}  // namespace memory_service::memory
