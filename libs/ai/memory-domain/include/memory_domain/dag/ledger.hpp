#pragma once
// The single append point of one memory's ledger. A commit checks a payload
// against the folded state, works out its provenance, checks causality,
// stamps it with the next clock stamp, builds its node, has the node store
// make it durable, moves the tip and folds the node into the shared state. A
// commit happens whole or not at all: any failure leaves the tip, the store
// (as far as the store keeps its contract) and the state as they were.
//
// The ledger keeps no nodes: the store holds them, the shared state holds
// their fold, and the tip holds what the next commit needs.
//
// Threads and locks. The ledger is shared by handle (`std::shared_ptr`); any
// thread may commit. A commit is a plain blocking call on its caller's thread
// (the memory service runs it on the blocking pool) and, once begun, runs to
// its end. The commit lock (a plain mutex) serialises commits and the reading
// of `heads` and `summaries`; it is always taken before the state's lock,
// never after. Validation takes the state's read lock, the store is called
// holding only the commit lock, the fold takes the write lock once. Readers
// and builders run under the commit lock and must neither commit to the same
// ledger nor take the state's write lock; if one throws, both locks are freed
// before the exception travels on (a commit already made stays).

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/async/clock.hpp>
#include <tl/expected.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/payload.hpp"
#include "memory_domain/dag/summary.hpp"
#include "memory_domain/shared.hpp"

namespace memory_domain::dag::ledger {

using node::Hlc;
using node::Node;
using node::NodeId;

// Where the ledger's nodes are kept (the memory store's `dag.jsonl`).
//
// The contract the ledger relies on: `persist` returns success only once the
// node's line, its line feed and, when the call created the file, the folder
// entry are durable, so that the node is among the stored nodes the next time
// the memory opens. A failure leaves nothing of the node behind (the file is
// cut back to where it was); when that cannot be done, every later call fails
// until the memory is reopened, so no later line is written after a partial
// one and no unacknowledged node returns on reopen to fork the heads.
//
// `persist_unsynced` relaxes the first part of that contract: the node's line
// is written but durable only once a later `persist` returns (or the store is
// closed); a failure of that later `persist` then refuses every call after it
// until the memory is reopened, as the unsynced lines' fate is unknown.
//
// Why a store did not take a node: its reason as one text, and whether the
// file system it writes to had no room left (the store knows it from the
// error number; the reason's words are never looked at).
struct PersistFailure {
  // Implicit: a store that knows nothing of room gives its reason alone.
  PersistFailure(std::string why) : reason(std::move(why)) {}
  PersistFailure(const char* why) : reason(why) {}
  static PersistFailure disk_full(std::string why) {
    PersistFailure failure(std::move(why));
    failure.no_room = true;
    return failure;
  }

  std::string reason;
  bool no_room = false;
};
using Persisted = tl::expected<void, PersistFailure>;

// Called by one commit at a time (under the ledger's commit lock).
class NodeStore {
 public:
  virtual ~NodeStore() = default;
  virtual Persisted persist(const Node& node) = 0;
  // The same, without a sync of its own; a store that cannot tell the two
  // apart persists.
  virtual Persisted persist_unsynced(const Node& node) { return persist(node); }
};

// When a commit's node is on stable storage: when the commit returns, or
// with the next commit that is (for a record that nothing outside the memory
// acts on before that next record, whose sync then covers both).
enum class Durability : std::uint8_t { kSynced, kWithNextCommit };

// The error of a commit.
class DagError {
 public:
  enum class Kind {
    kInvalid,  // a validator refused the payload, or the causal check failed
    kPersist,  // the node store could not store the node
    kClosed,   // the ledger was closed; nothing more is written
  };

  static DagError invalid(std::string reason) { return {Kind::kInvalid, std::move(reason)}; }
  static DagError persist(PersistFailure failure) {
    DagError error{Kind::kPersist, std::move(failure.reason)};
    error.no_room_ = failure.no_room;
    return error;
  }
  // Displayed as "memory " + memory_id + " is shut down".
  static DagError closed(std::string memory_id) { return {Kind::kClosed, std::move(memory_id)}; }

  Kind kind() const { return kind_; }
  // The validator's sentence, the store's message or the memory's id.
  const std::string& reason() const { return reason_; }
  // Whether a store failed because its file system was full.
  bool disk_full() const { return no_room_; }
  // "invalid memory change: " + reason, "could not save a memory change: " +
  // reason (then the advice to free space when the disk was full), or
  // "memory " + id + " is shut down".
  std::string message() const;

  friend bool operator==(const DagError&, const DagError&) = default;

 private:
  DagError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
  bool no_room_ = false;
};

// What the next commit needs (heads, the known ids, the greatest stamp, one
// summary per node), defined with the ledger. Guarded by the commit lock.
struct Tip;

// The state and heads as they were just before a commit, taken together
// under the commit lock.
struct LedgerSnapshot {
  state::MemoryState state;
  std::vector<NodeId> heads;
};

class Ledger {
 public:
  // A ledger over `nodes`, the memory's stored nodes in ledger order, which
  // must already have been checked (`integrity::validate_nodes`) and folded
  // into `state`. "now" is `clock.system_now()` in whole microseconds; the
  // clock must outlive the ledger.
  static std::shared_ptr<Ledger> create(shared::SharedState state, std::shared_ptr<NodeStore> store,
                                        std::string author, const std::vector<Node>& nodes,
                                        const platform::async::Clock& clock = platform::async::Clock::real());
  // The same with the heads and the line lengths given: those the integrity
  // check of `nodes` returned (`integrity::Checked`), so that they are not
  // worked out a second time. `line_bytes` holds one length per node, or
  // none: the ledger measures each line then.
  static std::shared_ptr<Ledger> create(shared::SharedState state, std::shared_ptr<NodeStore> store,
                                        std::string author, const std::vector<Node>& nodes,
                                        std::vector<NodeId> heads, const std::vector<std::uint64_t>& line_bytes,
                                        const platform::async::Clock& clock = platform::async::Clock::real());
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& author() const { return author_; }
  const shared::SharedState& state() const { return state_; }

  // Copies taken under the commit lock.
  std::vector<NodeId> heads() const;
  std::vector<summary::NodeSummary> summaries() const;
  // The node ids alone, in ledger order.
  std::vector<std::string> node_ids() const;
  // The same ids written one after another into one text, with the (offset,
  // length) of each: a memory's thousands of ids without a string apiece.
  using IdPlaces = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  std::pair<std::string, IdPlaces> node_id_text() const;
  // The ledger position of each node of `ids` (its summary's index), looked
  // up in the id index under one hold of the commit lock; none for an id no
  // stored node has.
  std::vector<std::optional<std::uint64_t>> positions(const std::vector<std::string_view>& ids) const;

  // Commits `payload` with the provenance the fold works out.
  tl::expected<fold::Folded, DagError> commit(payload::Payload payload);
  // Commits `payload` with `provenance` (empty: the fold's inputs).
  tl::expected<fold::Folded, DagError> commit_derived(payload::Payload payload, std::vector<NodeId> provenance);

  // Commits `payload`, then calls `reader(const MemoryState&)` once under the
  // state's read lock while still holding the commit lock, so it sees this
  // change and no later one. The fold's result is dropped. On a failed commit
  // the reader is not called. With `kWithNextCommit` the store appends the
  // node without a sync, leaving it to the next synced commit.
  template <class Reader>
  auto commit_and_read(payload::Payload payload, Reader&& reader, Durability durability = Durability::kSynced)
      -> tl::expected<std::remove_cvref_t<std::invoke_result_t<Reader&, const state::MemoryState&>>, DagError> {
    const std::lock_guard lock(commit_lock_);
    auto folded = commit_locked(std::move(payload), {}, durability);
    if (!folded) return tl::unexpected(std::move(folded.error()));
    return state_.read(reader);
  }

  // Takes a snapshot (state and heads) under the commit lock, calls
  // `builder(const LedgerSnapshot&)`, which returns the payload to commit or
  // a DagError (returned as is; nothing committed), and commits that payload.
  // Returns the fold's result with the snapshot of before the commit.
  template <class Builder>
  tl::expected<std::pair<fold::Folded, LedgerSnapshot>, DagError> commit_with_snapshot(Builder&& builder) {
    const std::lock_guard lock(commit_lock_);
    if (auto open = check_open(); !open) return tl::unexpected(std::move(open.error()));
    LedgerSnapshot snapshot{state_.snapshot(), tip_heads()};
    tl::expected<payload::Payload, DagError> built = builder(std::as_const(snapshot));
    if (!built) return tl::unexpected(std::move(built.error()));
    auto folded = commit_locked(std::move(*built), {});
    if (!folded) return tl::unexpected(std::move(folded.error()));
    return std::pair<fold::Folded, LedgerSnapshot>(std::move(*folded), std::move(snapshot));
  }

  // `commit_with_snapshot` for a builder that keeps nothing of what it reads:
  // `builder(const MemoryState&, const std::vector<NodeId>& heads)` runs under
  // the state's read lock while the commit lock is held, so it sees the state
  // the payload is committed on without a copy of it. The builder must not
  // take the state's lock itself. Returns the fold's result.
  template <class Builder>
  tl::expected<fold::Folded, DagError> commit_built(Builder&& builder) {
    const std::lock_guard lock(commit_lock_);
    if (auto open = check_open(); !open) return tl::unexpected(std::move(open.error()));
    tl::expected<payload::Payload, DagError> built = state_.read(
        [&](const state::MemoryState& state) -> tl::expected<payload::Payload, DagError> {
          return builder(state, std::as_const(tip_heads()));
        });
    if (!built) return tl::unexpected(std::move(built.error()));
    return commit_locked(std::move(*built), {});
  }

  // Runs `fn()` under the commit lock unless the ledger is closed: the way
  // any write to the memory's ledger file outside a commit goes, so that a
  // closed ledger refuses it with the same error.
  tl::expected<void, DagError> exclusive(const std::function<void()>& fn);

  // Closes the ledger: waits for a running commit, then refuses every later
  // commit and `exclusive` call with "memory " + memory_id + " is shut down".
  // Closing twice keeps the first id.
  void close(std::string memory_id);
  bool closed() const;

 private:
  Ledger(shared::SharedState state, std::shared_ptr<NodeStore> store, std::string author,
         const platform::async::Clock& clock);

  tl::expected<void, DagError> check_open() const;
  // The commit itself; the caller holds `commit_lock_`.
  tl::expected<fold::Folded, DagError> commit_locked(payload::Payload payload, std::vector<NodeId> provenance,
                                                     Durability durability = Durability::kSynced);
  Hlc next_stamp() const;
  // The heads; the caller holds `commit_lock_`.
  const std::vector<NodeId>& tip_heads() const;

  // Constant after construction.
  const std::string author_;
  const shared::SharedState state_;
  const std::shared_ptr<NodeStore> store_;
  const platform::async::Clock* const clock_;

  // Guarded by commit_lock_.
  mutable std::mutex commit_lock_;
  std::unique_ptr<Tip> tip_;
  fold::Index index_;  // the fold's lookups over state_, kept beside it
  std::optional<std::string> closed_for_;  // the memory id once closed
};

}  // namespace memory_domain::dag::ledger
