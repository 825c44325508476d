#pragma once
// One open memory. `Memory` is a cheap handle: copies share one inner record
// (src/memory/inner.hpp) that lives until the last handle, the registry's and
// every background task's, is gone.
//
// A memory is loaded from its store (metadata reconciled with the ledger, the
// ledger refolded, memories from before the ledger migrated), or created in a
// new store; it commits changes through its ledger, records events, writes
// its state, metadata and queue back, takes turn snapshots and changes its
// configuration. Its two device-sync operations export the stored nodes and
// merge nodes from other devices into a store.
//
// Every operation blocks on the calling thread, file work included; the
// callers run them on blocking-pool threads or on a task of their own. Any
// thread. Write-backs (state, metadata, queue, charges, snapshots, events)
// never fail their caller: they log the memory id, a fixed text and the error.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_domain/config.hpp>
#include <memory_domain/dag/fold.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/dag/summary.hpp>
#include <memory_domain/dag/tool_record.hpp>
#include <brenvik_protocol/approval.hpp>
#include <memory_domain/ids.hpp>
#include <memory_domain/memory.hpp>
#include <brenvik_message/attempt_record.hpp>
#include <platform/async/future.hpp>
#include <platform/async/unique_function.hpp>
#include <memory_domain/models.hpp>
#include <memory_domain/shared.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/transcript.hpp>
#include <memory_llm/memory_llm.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

#include "memory_service/error.hpp"
#include "memory_service/event_log.hpp"

namespace memory_storage {
class MemoryStore;
}
namespace memory_pipeline::runner {
class PipelineRunner;
}
namespace memory_pipeline::responder {
class Responder;
struct Reply;
}
namespace brenvik_message::session_record {
struct MessageWithParts;
}
namespace memory_service::memory::attempts {
struct AttemptView;
}
namespace memory_service::memory::attempt_observer {
class AttemptObserver;
struct AttemptOutputNotice;
}
namespace memory_service::memory::attempt_tools {
class AttemptToolOwner;
}
namespace memory_pipeline::stage {
class StageContext;
}
namespace memory_retrieval::navigation {
class Toolbox;
}
namespace memory_retrieval::tool_loop {
struct ToolLoopResult;
}

namespace memory_service::memory {

using error::Result;
using error::ServiceError;
using memory_domain::config::MemoryConfig;
using memory_domain::dag::node::Node;
using memory_domain::memory::MemoryMeta;
using memory_domain::memory::QueueItem;
using memory_domain::memory::SnapshotRecord;
using memory_domain::state::MemoryState;

struct Inner;

enum class MemoryActivity { kIdle, kResponding, kReplaying, kError };
// "idle", "responding", "replaying", "error".
std::string_view activity_name(MemoryActivity activity);

struct MemoryStatus {
  MemoryActivity activity = MemoryActivity::kIdle;
  std::optional<std::string> last_error;  // the last background failure
};

// The JSON bytes of one ledger node, as its line in `dag.jsonl`.
using NodeBlob = std::string;

// What a memory is assembled with besides its store and model provider: the
// consolidation stage list (null until one is given) and the runtime its
// background tasks are spawned on (none: no background work).
struct Assembly {
  std::shared_ptr<const memory_pipeline::runner::PipelineRunner> runner;
  std::optional<platform::async::RuntimeHandle> runtime;
};

// The author of this device's ledger nodes: the first of MEMORY_POC_DEVICE,
// HOSTNAME and COMPUTERNAME that is set, valid UTF-8 and not blank after
// trimming (used untrimmed), else "local".
std::string device_name();

// Brings a cached state up to date with `nodes`: a state ahead of the list is
// dropped for an empty one (with a warning), then the nodes it has not folded
// are folded.
MemoryState fold_nodes(MemoryState state, const std::vector<Node>& nodes);

// The ledger's node store: appends each node to the memory's `dag.jsonl`.
class StoreNodes final : public memory_domain::dag::ledger::NodeStore {
 public:
  explicit StoreNodes(std::shared_ptr<memory_storage::MemoryStore> store) : store_(std::move(store)) {}
  memory_domain::dag::ledger::Persisted persist(const Node& node) override;
  memory_domain::dag::ledger::Persisted persist_unsynced(const Node& node) override;

 private:
  std::shared_ptr<memory_storage::MemoryStore> store_;
};

class Memory {
 public:
  // Rebuilds a memory from its store. An error at any step ends the load.
  static Result<Memory> load(std::shared_ptr<memory_storage::MemoryStore> store,
                             memory_llm::LlmProviderHandle provider, Assembly assembly = {});
  // Makes a new memory in a store just created for `meta`: a genesis node, an
  // empty state and queue. Writes no metadata.
  static Result<Memory> create(std::shared_ptr<memory_storage::MemoryStore> store,
                               memory_llm::LlmProviderHandle provider, MemoryMeta meta, Assembly assembly = {});
  // The inner record from loaded parts; `event_count` events are in the store.
  static Memory assemble(std::shared_ptr<memory_storage::MemoryStore> store, memory_llm::LlmProviderHandle provider,
                         MemoryMeta meta, MemoryState state, const std::vector<Node>& nodes,
                         std::vector<QueueItem> queue, std::uint64_t event_count,
                         std::vector<SnapshotRecord> snapshots, Assembly assembly = {});
  // Attaches an owner kept alive as long as the memory; only while `memory`
  // is the one handle ("Cannot attach ownership after memory publication").
  static Result<Memory> with_lifetime_owner(Memory memory, std::shared_ptr<const void> owner);

  // ---- ledger ----------------------------------------------------------------
  // Commits one change; a ledger error becomes `Internal` with its text.
  Result<memory_domain::dag::fold::Folded> commit(memory_domain::dag::payload::Payload payload) const;
  // True when every stored node is a genesis, config or renamed change.
  Result<bool> is_blank() const;
  std::vector<std::string> dag_heads() const;
  std::vector<memory_domain::dag::summary::NodeSummary> dag_summaries() const;
  // The ledger position of each node (its summary's index), none for one the
  // ledger does not hold.
  std::vector<std::optional<std::uint64_t>> dag_positions(const std::vector<std::string_view>& node_ids) const;
  // The ledger's node ids in stored order, without reading the store, as
  // one text and the (offset, length) of each id in it.
  std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces> dag_node_ids() const;
  // The stored nodes as (id, JSON line) in stored order.
  Result<std::vector<std::pair<std::string, NodeBlob>>> node_blobs() const;
  // Merges nodes from other devices into `store`'s ledger and state; true when
  // the set of stored nodes changed. Works on the store, not an open memory.
  static Result<bool> ingest_node_blobs(memory_storage::MemoryStore& store, const std::vector<NodeBlob>& blobs);
  // `ingest_node_blobs` of nodes already read from their JSON lines.
  static Result<bool> ingest_nodes(memory_storage::MemoryStore& store, const std::vector<Node>& incoming);

  // ---- reads -----------------------------------------------------------------
  std::string id() const;
  MemoryMeta meta() const;
  MemoryConfig config() const;
  MemoryStatus status() const;

  // Renames the memory: commits a "renamed" change, swaps the name in the
  // metadata, saves it (a failure there is only logged) and announces
  // "memory.renamed" {"before", "after"}. A commit error changes nothing.
  Result<void> rename(std::string name) const;

  // Records an event; a non-object value becomes {"value": v}.
  void emit(std::string kind, platform::json::Value value) const;

  // ---- write-backs -----------------------------------------------------------
  // Writes the current state (and the wiki) and gives back its JSON text, or
  // nothing when the write failed (logged). Saves of one memory run one after
  // another; a copy older than the last one written is not written again.
  std::optional<std::string> save_state(
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  void save_meta() const;
  void save_queue() const;
  // Books the charges as one `message_notes` change.
  void apply_charges(std::vector<event_log::Charge> charges) const;
  // A replay item's transcript through a cache of at most five.
  Result<memory_domain::transcript::Transcript> transcript_of(std::string_view item_id) const;
  // (turns replayed, turns in all) over the items not skipped.
  std::pair<std::uint64_t, std::uint64_t> replay_progress() const;
  bool is_replaying() const;

  // Records a turn snapshot: statistics, the saved state and an index record,
  // announced with "turn.snapshot" even when a step failed.
  void snapshot(std::optional<std::uint64_t> context_chars, std::string label,
                const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  // Replaces the configuration: validated, provider unchanged, committed as a
  // "config" change, written to `meta.json`, announced with "config.changed".
  Result<void> update_config(MemoryConfig config,
                             const platform::async::CancellationToken& token =
                                 platform::async::CancellationToken::none(),
                             platform::async::Deadline deadline = {}) const;

  // Moves every stage work left "Running" (by a process that stopped, or a
  // response with no JSON form) to "Interrupted", in record order; the first
  // commit error ends it, earlier moves stay. The caller's thread.
  Result<void> recover_stage_work() const;

  // ---- answer attempts (src/memory/attempt_*.cpp) ------------------------------
  // Every attempt operation blocks on the calling thread, its ledger work
  // included, and returns the attempt's view as its change left it. Admission
  // and stop are serialised by the attempt gate; see attempt_runner.hpp.
  using AttemptResult = Result<attempts::AttemptView>;
  using OutputListener = std::function<void(attempt_observer::AttemptOutputNotice)>;
  // Called once with the attempt's observer and stop token; its future gives
  // the tools the attempt's run owns.
  using ToolOwnerFactory = platform::async::UniqueFunction<platform::async::Future<
      Result<attempt_tools::AttemptToolOwner>>(attempt_observer::AttemptObserver, platform::async::CancellationToken)>;

  // The saved view ("Attempt not found", "Attempt has no durable cursor").
  AttemptResult attempt(std::string_view attempt_id) const;
  // Commits one attempt change, reads its view back under the commit lock and
  // announces "attempt.changed". With `kWithNextCommit` the change is durable
  // only with the next synced commit (ledger.hpp).
  AttemptResult write_attempt(
      std::string attempt_id, memory_domain::dag::payload::Payload payload,
      memory_domain::dag::ledger::Durability durability = memory_domain::dag::ledger::Durability::kSynced) const;
  // The same for a change made on `view`, the attempt's saved view at the
  // change's expected revision, without the copy: the read-back brings `view`
  // up to date in place, copying only what the change touched (the whole view
  // when `view` does not line up with the saved attempt). On failure `view`
  // is left as it was.
  Result<void> update_attempt(
      attempts::AttemptView& view, memory_domain::dag::payload::Payload payload,
      memory_domain::dag::ledger::Durability durability = memory_domain::dag::ledger::Durability::kSynced) const;
  AttemptResult change_attempt(std::string attempt_id, std::uint64_t expected_revision,
                               brenvik_message::attempt_record::Phase phase) const;
  // The earlier admission of the same request, none for a new one, or
  // "Request identity conflicts with saved admission".
  Result<std::optional<attempts::AttemptView>> same_admission(
      const brenvik_message::attempt_record::CapturedAttempt& captured,
      const brenvik_message::session_record::MessageWithParts* input) const;
  AttemptResult publish_attempt(std::string_view attempt_id) const;
  void emit_attempt(const attempts::AttemptView& view) const;
  // The durable start of an attempt ("attempt_started"), or its earlier one.
  AttemptResult admit_attempt(const brenvik_message::attempt_record::CapturedAttempt& captured,
                              const brenvik_message::session_record::MessageWithParts* input) const;

  // Records "Stopped" (unless the attempt already ended), then cancels the
  // running attempt's stop token.
  AttemptResult stop_attempt(std::string attempt_id) const;
  // Records "Failed" with "Response execution did not complete" unless the
  // attempt already ended.
  AttemptResult fail_active_attempt(std::string attempt_id) const;

  // The observer of a running attempt (bad request "Attempt no longer admits
  // output" when it does not run).
  Result<attempt_observer::AttemptObserver> observe_attempt(std::string_view attempt_id,
                                                            OutputListener listener = {}) const;

  // Completes the attempt with the reply: the answer's record, the usage,
  // the pipeline and summary requests, the answer's note.
  AttemptResult finish_attempt_reply(const attempts::AttemptView& view, const memory_pipeline::responder::Reply& reply,
                                     std::string finish) const;

  // Answers one captured user message end to end: admission, execution
  // start, the responder under the attempt's observer, completion, stop or
  // failure. A stopped or earlier-finished attempt is a success with its view.
  AttemptResult run_attempt_with_owned_tools(brenvik_message::attempt_record::CapturedAttempt captured,
                                             std::optional<brenvik_message::session_record::MessageWithParts> input,
                                             platform::async::CancellationToken cancel,
                                             OutputListener downstream = {},
                                             ToolOwnerFactory tool_factory = {}) const;

  // Moves every open attempt (left by an earlier process) to "Interrupted".
  Result<void> interrupt_unfinished_attempts() const;

  // Late settlement (src/memory/attempt_settlement.cpp): a tool fact or a
  // review decision that arrives after its attempt ended is written only
  // against the exact saved revision of a terminal attempt. The read's
  // failure is returned; otherwise bad request "Late settlement needs an
  // exact terminal attempt" (for a review: "Late approval settlement needs an
  // exact terminal attempt") unless the revision is `expected_revision` and
  // the phase terminal. The write is `write_attempt`'s.
  AttemptResult settle_attempt_tool(std::string attempt_id, std::uint64_t expected_revision,
                                    memory_domain::dag::tool_record::ToolRecord record) const;
  AttemptResult settle_attempt_approval(std::string attempt_id, std::uint64_t expected_revision,
                                        brenvik_protocol::approval::ToolApproval record) const;
  // ---- end of answer attempts ------------------------------------------------

  // ---- subagent runs (src/memory/subagent.cpp) --------------------------------
  // Runs one delegated task of the running attempt `observer` answers: a
  // "responder" request on the attempt's model with the configured responder
  // effort, through the bounded tool loop on this memory's provider, its
  // tool-call ids prefixed "s" + `run` + "_". Refused (`Rejected`) without a
  // captured attempt ("Missing captured execution"), for another memory's
  // attempt ("Subagent belongs to another memory") or when the configuration
  // cannot run model stages. The loop's result or error, unchanged.
  tl::expected<memory_retrieval::tool_loop::ToolLoopResult, memory_llm::LlmError> run_subagent(
      std::string instructions, std::string task, memory_retrieval::navigation::Toolbox& toolbox,
      memory_llm::stream_observer::StreamObserver& observer, std::uint64_t run,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // ---- end of subagent runs ----------------------------------------------------


  // ---- consolidation (src/memory/pipeline.cpp) ---------------------------------
  // Asks for a background consolidation run; a flush makes it a forced
  // "consolidation" run. Dropped silently when the configuration cannot run
  // model stages, without a runtime, or after `shutdown`. Never waits.
  void schedule_pipeline(bool flush) const;
  // One run under the pipeline lock: a pass and, when a stage ran, one turn
  // snapshot. The stage outcomes as {"stage", "ran", "summary"}.
  Result<std::vector<platform::json::Value>> run_pipeline(
      std::optional<std::string> trigger, std::optional<std::string> label, bool force,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // One pass of the stage list; the caller holds the pipeline lock.
  Result<std::vector<platform::json::Value>> tick(
      std::optional<std::string> trigger, bool force,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // The context a model-driven stage of this memory runs with.
  // `scope` limits the stages to one conversation.
  memory_pipeline::stage::StageContext stage_context(
      std::shared_ptr<memory_domain::shared::EventSink> sink,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
      std::optional<std::string> scope = std::nullopt) const;
  // The id of the last message in fold order; none without messages.
  std::optional<std::string> latest_message_id() const;
  // Whether parallel replay lanes are running.
  bool parallel_running() const;
  // Ends every active conversation but `keep` (one commit each, then one
  // "conversation.ended" each) and consolidates when the configuration asks:
  // inline and waited for with `consolidate_now`, else as a flush request.
  Result<void> end_active(std::optional<std::string> keep, bool consolidate_now,
                          const platform::async::CancellationToken& token =
                              platform::async::CancellationToken::none()) const;

  // ---- conversations (src/memory/chat.cpp) ------------------------------------
  // Begins a live conversation titled as given when not blank (untrimmed),
  // else "Chat " + the number of live conversations + 1.
  Result<memory_domain::models::Conversation> start_conversation(
      std::optional<std::string> title,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // Ends the active conversations, then commits and announces a new one.
  Result<memory_domain::models::Conversation> begin_conversation(
      std::string title, std::string source, std::optional<std::string> path,
      std::optional<memory_domain::ids::Time> created_at, bool consolidate_now,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // Commits one message and announces it; checks nothing itself.
  Result<memory_domain::models::Message> add_message(std::string conversation_id, memory_domain::models::Speaker role,
                                                     std::string content,
                                                     std::optional<memory_domain::ids::Time> created_at,
                                                     bool new_turn) const;
  // Commits a change of an existing conversation; no event, no save.
  Result<memory_domain::models::Conversation> change_conversation(std::string conversation_id,
                                                                  std::optional<std::string> title,
                                                                  std::optional<bool> archived,
                                                                  std::optional<bool> pinned) const;
  // Renames to the trimmed title, announces it and saves the state.
  Result<memory_domain::models::Conversation> rename_conversation(std::string conversation_id,
                                                                  std::string_view title) const;
  // Removes a conversation (and, with `forget`, what was learnt only from
  // it) under the pipeline lock; {"deleted", "forget", "removed"}.
  Result<platform::json::Value> delete_conversation(
      std::string conversation_id, bool forget,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  Result<memory_domain::models::Conversation> archive_conversation(std::string conversation_id, bool archived) const;
  Result<memory_domain::models::Conversation> pin_conversation(std::string conversation_id, bool pinned) const;
  // Answers one message from the memory outside every conversation;
  // {"answer", "context", "latency_ms"}. Commits nothing.
  Result<platform::json::Value> probe(
      std::string_view message,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  // ---- turn summaries (src/memory/summaries.cpp) -------------------------------
  // Queues the conversation for summarising and makes sure a task runs.
  void schedule_turn_summaries(std::string conversation_id) const;
  // Summarises the conversation's finished turns now; the turn numbers.
  Result<std::vector<std::uint64_t>> summarise_turns(
      std::string_view conversation_id,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  // ---- status (src/memory/status.cpp) -----------------------------------------
  // The metadata's keys, then "status", "last_error", "turn",
  // "conversations", "active_conversation", "queue", "replay_cursor",
  // "replay_total", "events", "snapshots", "replaying", "processing". Never
  // waits for a pipeline run.
  platform::json::Object summary() const;

  // ---- import replay (src/memory/replay.cpp) ----------------------------------
  // Queues the transcripts that have messages (stored apart, the queue
  // sorted and written, "replay.loaded"); starts no replay.
  Result<void> enqueue(std::vector<memory_domain::transcript::Transcript> transcripts) const;
  // The first item not finished, not skipped and, when prioritised only,
  // with a priority of at least 1 or already bound.
  std::optional<QueueItem> next_eligible(bool prioritised_only) const;
  // Binds the item to its conversation; the caller writes the queue.
  void update_item(std::string_view item_id, std::string conversation_id) const;
  // Starts the sequential replay task unless one runs, the configuration
  // cannot run model stages or the memory is shut down.
  void start_replay(bool prioritised_only) const;
  // Every conversation's user and assistant messages (a bound queue item's
  // unreplayed turns after them), then each waiting unbound item whole.
  Result<std::vector<memory_domain::transcript::Transcript>> as_transcripts() const;
  // Replays up to `turns` turns, one pass after each; the turns replayed.
  Result<std::uint64_t> replay_step(
      std::uint64_t turns, bool prioritised_only,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  // ---- parallel replay lanes (src/memory/parallel.cpp) -------------------------
  // Starts the replay in `lanes` lanes (clamped to 1..16, recorded as
  // `replay_lanes`): each lane replays one whole transcript into its own
  // conversation with the observer and reflector after each turn, and a
  // coordinator commits the lanes' conversations in queue order, promoting
  // each under the pipeline lock. One lane is the sequential replay. Nothing
  // happens when the configuration cannot run model stages or a replay runs.
  void start_replay_lanes(bool prioritised_only, unsigned lanes) const;
  // The named stages of the stage list, in its order, over `scope` (the whole
  // memory when none), their charges booked; {"stage", "ran", "summary"} each.
  Result<std::vector<platform::json::Value>> run_stages(
      const std::vector<std::string>& names, std::optional<std::string> scope, bool force,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;
  // Waits until the replay is told to stop or `failed` is set (woken at once
  // by either, rechecked every 100 ms), or the token is cancelled.
  void stopped(const std::atomic<bool>& failed, const platform::async::CancellationToken& token) const;
  // Removes (with forget) the conversations of bound items not yet replayed
  // (cursor 0, or below their turns when `partly_replayed`), unbinding those
  // items; the number of items found.
  std::size_t discard_unfinished(bool partly_replayed) const;
  void set_replay_flag(bool value) const;
  // Records a failed replay: the error as status, "stage.failed" "replay".
  void fail_replay(const ServiceError& error) const;
  // Replays the eligible items in `lanes` lanes; the conversations committed.
  Result<std::uint64_t> run_lanes(bool prioritised_only, unsigned lanes,
                                  const platform::async::CancellationToken& token) const;

  // ---- lifecycle (src/memory/pipeline.cpp) -------------------------------------
  // Stops the memory for good: no background task starts after it, every
  // later commit is refused ("memory " + id + " is shut down"), the replay is
  // told to stop, running attempts are cancelled, and the consolidation,
  // summary and replay tasks are aborted and waited for. Idempotent.
  void shutdown() const;
  bool is_shut_down() const;
  // Tells a running import replay to stop after its current step (a
  // parallel one at its next wait).
  void request_stop_replay() const;

  // ---- parts -----------------------------------------------------------------
  const std::shared_ptr<memory_storage::MemoryStore>& store() const;
  const memory_domain::shared::SharedState& state() const;
  const std::shared_ptr<memory_domain::dag::ledger::Ledger>& ledger() const;
  const std::shared_ptr<event_log::EventLog>& events() const;
  const memory_llm::LlmProviderHandle& provider() const;
  const memory_pipeline::responder::Responder& responder() const;
  // Null until a stage list is given.
  const std::shared_ptr<const memory_pipeline::runner::PipelineRunner>& runner() const;
  std::vector<SnapshotRecord> snapshots() const;
  std::vector<QueueItem> queue() const;
  // The inner record, for the memory's own operations in other sources.
  Inner& inner() const { return *inner_; }

  // Whether both handles share one inner record.
  bool same_as(const Memory& other) const { return inner_ == other.inner_; }
  long use_count() const { return inner_.use_count(); }

 private:
  explicit Memory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // `assemble` with the heads and line lengths of `nodes` given when the
  // integrity check has worked them out (none: the ledger works them out).
  static Memory assemble(std::shared_ptr<memory_storage::MemoryStore> store, memory_llm::LlmProviderHandle provider,
                         MemoryMeta meta, MemoryState state, const std::vector<Node>& nodes,
                         std::optional<std::vector<memory_domain::dag::node::NodeId>> heads,
                         const std::vector<std::uint64_t>& line_bytes, std::vector<QueueItem> queue,
                         std::uint64_t event_count, std::vector<SnapshotRecord> snapshots, Assembly assembly);
  std::shared_ptr<Inner> inner_;
};

}  // namespace memory_service::memory
