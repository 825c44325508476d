// A memory's status summary: each part read under its own lock, one at a
// time, never waiting for the pipeline lock.
#include <platform/json/codec.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

// Starts from the metadata as a JSON object and writes the live values over it, so a metadata
// member with one of these names is replaced. The parts are read one after another and may belong
// to slightly different moments.
platform::json::Object Memory::summary() const {
  namespace json = platform::json;
  const auto [replay_cursor, replay_total] = replay_progress();
  const MemoryStatus status_copy = status();
  struct StateCounts {
    std::uint64_t turn = 0;
    std::uint64_t conversations = 0;
    std::optional<std::string> active;
  };
  const StateCounts counts = inner_->state.read([](const MemoryState& state) {
    StateCounts found{state.turn, state.conversations.size(), std::nullopt};
    // Walks backwards, so if several conversations are active the last in the list is reported.
    for (auto it = state.conversations.rbegin(); it != state.conversations.rend(); ++it) {
      if (it->status == memory_domain::models::ConversationStatus::kActive) {
        found.active = it->id;
        break;
      }
    }
    return found;
  });
  json::Value meta_json = json::write_value(meta());
  json::Object base;
  // If the metadata does not come out as an object, base stays empty and the live values are still
  // returned.
  if (json::Object* members = meta_json.if_object()) base = std::move(*members);

  json::Array items;
  {
    const std::lock_guard lock(inner_->queue_mutex);
    for (const QueueItem& item : inner_->queue) items.push_back(item.summary());
  }
  const std::uint64_t events = inner_->events->len();
  std::uint64_t snapshot_count = 0;
  {
    const std::lock_guard lock(inner_->snapshots_mutex);
    snapshot_count = inner_->snapshots.size();
  }
  const bool replaying = is_replaying();
  // Failing to get the lock means something holds it, which is reported as processing. A lock that
  // is obtained is released at the end of this statement.
  const bool processing = !inner_->pipeline_lock.try_lock().has_value();

  base.insert_or_assign("status", std::string(activity_name(status_copy.activity)));
  // The key is present either way, with an empty value when there is no error.
  base.insert_or_assign("last_error", status_copy.last_error ? json::Value(*status_copy.last_error) : json::Value());
  base.insert_or_assign("turn", counts.turn);
  base.insert_or_assign("conversations", counts.conversations);
  base.insert_or_assign("active_conversation", counts.active ? json::Value(*counts.active) : json::Value());
  base.insert_or_assign("queue", std::move(items));
  base.insert_or_assign("replay_cursor", replay_cursor);
  base.insert_or_assign("replay_total", replay_total);
  base.insert_or_assign("events", events);
  base.insert_or_assign("snapshots", snapshot_count);
  base.insert_or_assign("replaying", replaying);
  base.insert_or_assign("processing", processing);
  return base;
}

}  // namespace memory_service::memory
