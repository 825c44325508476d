#pragma once
// A memory's folder and the store through which its files are read and
// written:
//   meta.json     MemoryMeta, pretty-printed          (atomic replacement)
//   queue.json    [QueueItem], compact                 (atomic replacement)
//   queue/<id>.json  the queued Transcript, compact    (atomic replacement)
//   state.json    MemoryState, compact                 (atomic replacement)
//   events.jsonl  one Event per line                   (plain append)
//   dag.jsonl     one ledger Node per line             (synced append, atomic rewrite;
//                                                       some appends synced by the next)
//   snapshots.index.jsonl, snapshots.states            (the snapshot log)
//   wiki/         the rendered wiki                    (rebuilt on every state save)
// FORMAT.md describes the files.
//
// `MemoryStore` is shared between threads; every call blocks on file I/O on
// the caller's thread. Three locks serialise the writers of each file family
// (whole documents, events, ledger); no call holds two of them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/memory.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/transcript.hpp>

#include "memory_storage/error.hpp"
#include "memory_storage/files.hpp"

namespace memory_storage {

namespace snapshots {
class SnapshotLog;
}

using memory_domain::dag::node::Node;
using memory_domain::events::Event;
using memory_domain::memory::MemoryMeta;
using memory_domain::memory::QueueItem;
using memory_domain::memory::SnapshotRecord;
using memory_domain::state::MemoryState;
using memory_domain::transcript::Transcript;

// Gets the ledger's nodes and gives back the list to write in their place, or
// nothing to leave the file as it is. Runs under the ledger lock: it must not
// call the store.
using NodeMerge = std::function<std::optional<std::vector<Node>>(std::vector<Node>)>;

// One queued transcript to save under its item id.
struct TranscriptFile {
  std::string_view item_id;
  const Transcript* transcript = nullptr;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  virtual std::string_view id() const = 0;
  virtual std::string location() const = 0;
  virtual Result<MemoryMeta> load_meta() const = 0;
  virtual Result<void> save_meta(const MemoryMeta& meta) = 0;
  virtual Result<std::vector<QueueItem>> load_queue() const = 0;
  virtual Result<void> save_queue(const std::vector<QueueItem>& queue) = 0;
  // Nothing when `state.json` does not exist.
  virtual Result<std::optional<MemoryState>> load_state() const = 0;
  // Replaces `state.json`, then renders the wiki folder, under one lock; the
  // JSON text written to `state.json`.
  virtual Result<std::string> save_state(const MemoryState& state) = 0;
  virtual Result<std::vector<Event>> load_events() = 0;
  virtual Result<void> append_event(const Event& event) = 0;
  virtual Result<std::vector<Node>> load_nodes() = 0;
  // On stable storage when it returns, with every node appended before it.
  virtual Result<void> append_node(const Node& node) = 0;
  // Appends without a sync: the node is on stable storage once a later
  // `append_node` returns or the store is closed. A store that cannot tell
  // the two apart syncs every append.
  virtual Result<void> append_node_unsynced(const Node& node) { return append_node(node); }
  virtual Result<void> replace_nodes(const std::vector<Node>& nodes) = 0;
  // The non-blank lines of `events.jsonl`, counted without parsing.
  virtual Result<std::uint64_t> event_count() = 0;
  // Reads the nodes, hands them to `merge` and writes back what it returns,
  // all under one hold of the ledger lock.
  virtual Result<void> merge_nodes(const NodeMerge& merge) = 0;
  virtual std::vector<SnapshotRecord> snapshot_index() const = 0;
  virtual Result<SnapshotRecord> append_snapshot(SnapshotRecord record, std::optional<std::string_view> state) = 0;
  virtual Result<std::pair<MemoryState, std::uint64_t>> read_snapshot_state(std::uint64_t index) = 0;
  virtual Result<void> save_transcript(std::string_view item_id, const Transcript& transcript) = 0;
  // Saves the transcripts of one import, in order, stopping at the first
  // failure. On success every one is on stable storage under its name; after
  // a failure the ones before it may be saved, durably or not. This one saves
  // them one by one.
  virtual Result<void> save_transcripts(std::span<const TranscriptFile> files);
  virtual Result<Transcript> load_transcript(std::string_view item_id) const = 0;
};

}  // namespace memory_storage

namespace memory_storage::store {

namespace fs = std::filesystem;

// A memory id: not empty, not starting with ".", without "/", "\\" or NUL.
Result<void> check_name(std::string_view name);

class FsMemoryStore final : public MemoryStore {
 public:
  // Opens an existing memory: checks the layout, repairs the log tails, opens
  // the snapshot log and moves inline queue transcripts to their own files.
  static Result<std::unique_ptr<FsMemoryStore>> open(const fs::path& folder);
  // Creates a memory in a folder that does not exist yet.
  static Result<std::unique_ptr<FsMemoryStore>> create(const fs::path& folder, const MemoryMeta& meta);
  // Creates a memory reserved beforehand: the folder may exist, holding
  // nothing but a (partial) `meta.json.tmp` of exactly this metadata.
  static Result<std::unique_ptr<FsMemoryStore>> create_reserved(const fs::path& folder, const MemoryMeta& meta);

  ~FsMemoryStore() override;

  std::string_view id() const override { return id_; }
  std::string location() const override;
  Result<MemoryMeta> load_meta() const override;
  Result<void> save_meta(const MemoryMeta& meta) override;
  Result<std::vector<QueueItem>> load_queue() const override;
  Result<void> save_queue(const std::vector<QueueItem>& queue) override;
  Result<std::optional<MemoryState>> load_state() const override;
  Result<std::string> save_state(const MemoryState& state) override;
  Result<std::vector<Event>> load_events() override;
  Result<void> append_event(const Event& event) override;
  Result<std::vector<Node>> load_nodes() override;
  Result<void> append_node(const Node& node) override;
  Result<void> append_node_unsynced(const Node& node) override;
  Result<void> replace_nodes(const std::vector<Node>& nodes) override;
  Result<std::uint64_t> event_count() override;
  Result<void> merge_nodes(const NodeMerge& merge) override;
  std::vector<SnapshotRecord> snapshot_index() const override;
  Result<SnapshotRecord> append_snapshot(SnapshotRecord record, std::optional<std::string_view> state) override;
  Result<std::pair<MemoryState, std::uint64_t>> read_snapshot_state(std::uint64_t index) override;
  Result<void> save_transcript(std::string_view item_id, const Transcript& transcript) override;
  // The names are checked before any file is written, and the queue folder is
  // synced once for the whole batch.
  Result<void> save_transcripts(std::span<const TranscriptFile> files) override;
  Result<Transcript> load_transcript(std::string_view item_id) const override;

 private:
  FsMemoryStore(std::string id, fs::path dir, std::unique_ptr<snapshots::SnapshotLog> snapshots);

  static Result<std::unique_ptr<FsMemoryStore>> finish_create(const fs::path& folder, const MemoryMeta& meta);
  // The transcript queue's folder, made (and its parent synced) if missing.
  // The caller holds write_lock_.
  Result<fs::path> queue_folder();
  // `content`: the bytes of `queue.json`.
  Result<void> migrate_inline_queue(std::string_view content);
  Result<std::vector<Node>> read_nodes_locked();
  Result<void> write_nodes_locked(const std::vector<Node>& nodes);
  Result<void> append_node_with(const Node& node, files::Durability durability);
  // Syncs lines appended without a sync; a failure refuses later appends.
  Result<void> sync_nodes_locked();

  // Constant after construction.
  const std::string id_;
  const fs::path dir_;
  const std::unique_ptr<snapshots::SnapshotLog> snapshots_;

  // Serialises the whole-document writers (and the wiki rendering).
  std::mutex write_lock_;
  // Guards `events.jsonl`, events_log_ and events_tail_dirty_.
  std::mutex events_lock_;
  bool events_tail_dirty_ = false;  // a failed append may have left part of a line
  // The event log held open for appends (an event follows every message).
  files::OpenLog events_log_;
  // Guards `dag.jsonl`, dag_log_, dag_refusal_ and dag_unsynced_.
  std::mutex dag_lock_;
  // The ledger held open for appends.
  files::OpenLog dag_log_;
  // Set when a failed append could not be cut back (the partial line stays
  // until the memory is opened again, and no node may be appended after it),
  // or when a sync failed while lines appended without one were pending
  // (whether they reached the disk is unknown).
  std::optional<StorageError> dag_refusal_;
  // Lines were appended since the last sync of `dag.jsonl`.
  bool dag_unsynced_ = false;
};

}  // namespace memory_storage::store
