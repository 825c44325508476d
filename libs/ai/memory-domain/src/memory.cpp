/*
 * Turns transcripts into queue entries, puts the queue in order, and gives the JSON field tables
 * for memory metadata, snapshot records and queue entries. A transcript enters through
 * QueueItem::of, sort_queue places the entry by conversation, priority and start time, and
 * summary() renders it as a JSON object. Sorting is a separate step, so a change to
 * conversation_id, priority or started_at shows in the order after the next sort_queue call.
 */
#include "memory_domain/memory.hpp"

#include <algorithm>
#include <limits>

namespace memory_domain::memory {

std::string queue_id() { return ids::new_id("q"); }

MemoryMeta MemoryMeta::create(std::string_view id, std::string_view name, config::MemoryConfig config) {
  MemoryMeta m;
  m.id = std::string(id);
  m.name = std::string(name);
  m.created_at = ids::now();
  m.config = std::move(config);
  return m;
}

// Draws a new id on each call, so the same transcript queued twice gives two distinct entries.
// Cursor, priority, skipped and conversation_id keep their member defaults.
QueueItem QueueItem::of(const transcript::Transcript& transcript) {
  QueueItem item;
  item.id = queue_id();
  item.title = transcript.title;
  item.source = transcript.source;
  item.path = transcript.path;
  item.turns = transcript.turn_count();
  // Takes the earliest timestamp, not that of the first message, because messages need not be in
  // time order. Timestamps of none, 30 and 10 give 10; with no timestamps at all, started_at stays
  // empty.
  for (const auto& m : transcript.messages)
    if (m.timestamp && (!item.started_at || *m.timestamp < *item.started_at)) item.started_at = m.timestamp;
  return item;
}

// Absent optionals are written as null, so the object has the same keys for every entry. The path
// is left out.
json::Value QueueItem::summary() const {
  json::Object o;
  o.insert_or_assign("id", json::Value(id));
  o.insert_or_assign("title", json::Value(title));
  o.insert_or_assign("source", json::Value(source));
  o.insert_or_assign("turns", json::Value(turns));
  o.insert_or_assign("cursor", json::Value(cursor));
  o.insert_or_assign("conversation_id", conversation_id ? json::Value(*conversation_id) : json::Value());
  o.insert_or_assign("priority", json::Value(priority));
  o.insert_or_assign("skipped", json::Value(skipped));
  o.insert_or_assign("started_at", started_at ? json::Value(ids::isoformat(*started_at)) : json::Value());
  return json::Value(std::move(o));
}

namespace {

// -priority without overflow: −(−2^63) stays 2^63 − 1, the same key as
// −(−2^63 + 1).
std::int64_t negated(std::int64_t priority) {
  return priority == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                              : -priority;
}

}  // namespace

// Entries that have a conversation go first and keep their relative order; the rest follow by
// descending priority, then start time.
void sort_queue(std::vector<QueueItem>& queue) {
  // The returned iterator marks the first entry without a conversation, which is where the sort
  // below begins.
  auto waiting = std::stable_partition(queue.begin(), queue.end(),
                                       [](const QueueItem& q) { return q.conversation_id.has_value(); });
  std::stable_sort(waiting, queue.end(), [](const QueueItem& a, const QueueItem& b) {
    // Priorities 5 and 0 become -5 and 0, so an ascending sort puts 5 first.
    const std::int64_t ka = negated(a.priority), kb = negated(b.priority);
    if (ka != kb) return ka < kb;
    // On equal priority the earlier start wins, and a dated entry precedes an undated one. Two
    // undated entries compare equal and stay in queue order.
    if (a.started_at && b.started_at) return *a.started_at < *b.started_at;
    return a.started_at.has_value() && !b.started_at.has_value();
  });
}

const json::Record<MemoryMeta>& describe(json::Tag<MemoryMeta>) {
  using R = MemoryMeta;
  // Built once, on the first call, so the reference stays valid. The clock is passed as a callable
  // because a plain value would fix one time in the table.
  static const json::Record<R> r{
      "MemoryMeta",
      {
          json::field("id", &R::id),
          json::field("name", &R::name),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("config", &R::config, json::defaulted_by([] { return config::MemoryConfig{}; })),
          json::field("replay_running", &R::replay_running, json::defaulted),
          json::field("replay_prioritised_only", &R::replay_prioritised_only, json::defaulted),
          json::field("replay_lanes", &R::replay_lanes, json::defaulted_by([] { return std::uint64_t{1}; })),
      }};
  return r;
}

const json::Record<SnapshotRecord>& describe(json::Tag<SnapshotRecord>) {
  using R = SnapshotRecord;
  static const json::Record<R> r{
      "SnapshotRecord",
      {
          json::field("index", &R::index),
          json::field("seq", &R::seq),
          json::field("label", &R::label),
          json::field("stats", &R::stats),
          json::field("offset", &R::offset, json::null_when_absent, json::may_end_array),
          json::field("length", &R::length, json::null_when_absent, json::may_end_array),
      }};
  return r;
}

const json::Record<QueueItem>& describe(json::Tag<QueueItem>) {
  using R = QueueItem;
  static const json::Record<R> r{
      "QueueItem",
      {
          json::field("id", &R::id, json::defaulted_by([] { return queue_id(); })),
          json::field("title", &R::title),
          json::field("source", &R::source),
          json::field("path", &R::path, json::null_when_absent, json::may_end_array),
          json::field("turns", &R::turns),
          json::field("started_at", &R::started_at, json::null_when_absent, json::may_end_array),
          json::field("cursor", &R::cursor, json::defaulted),
          json::field("conversation_id", &R::conversation_id, json::null_when_absent, json::may_end_array),
          json::field("priority", &R::priority, json::defaulted),
          json::field("skipped", &R::skipped, json::defaulted),
      }};
  return r;
}

}  // namespace memory_domain::memory
