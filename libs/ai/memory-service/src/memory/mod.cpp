// Assembly, loading and creation of a memory, its ledger commits, reads,
// node export and the merge of synced nodes.
#include <cstdlib>
#include <set>

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/dag/sync.hpp>
#include <memory_pipeline/context.hpp>
#include <memory_retrieval/bm25.hpp>
#include <memory_storage/store.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "memory/inner.hpp"
#include "memory_service/stage_work.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;
namespace json = platform::json;

// Builds a memory from its store and keeps the stored files in step with the node ledger, which
// has the last word on content, configuration and name. Loading validates and folds the nodes and
// moves content from before the ledger onto it, while creation commits a genesis to an empty one.
// Both go through assemble, which wires ledger, state, event log and responder into the shared
// Inner record, and later changes go through commit. Nodes synced from elsewhere are merged
// directly in the store, without an Inner. The reads copy guarded fields under their mutex and
// return the constant ones by reference.
const platform::log::Logger kMemoryLog{"memory_service::memory"};

// The name the registry gives a memory it onboards before its genesis arrives.
constexpr std::string_view kPlaceholderName = "Synced memory";

// Plain comparisons instead of std::isspace: the result does not depend on the locale, and a
// negative char from a multi-byte sequence is simply not blank.
bool is_blank_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Empty text counts as blank, so device_name passes over a variable that is set to nothing.
bool blank_after_trim(std::string_view text) {
  for (char c : text)
    if (!is_blank_space(c)) return false;
  return true;
}

// These kinds carry only a name or a configuration. Both is_trivial_node and is_blank rest on this
// list, so a payload kind missing from it counts as content.
bool is_header_kind(const payload::Payload& p) {
  return std::holds_alternative<payload::Genesis>(p) || std::holds_alternative<payload::Config>(p) ||
         std::holds_alternative<payload::Renamed>(p);
}

// A lineage node that brings no content: a genesis, config or renamed change,
// or a base whose state holds nothing.
bool is_trivial_node(const Node& node) {
  if (is_header_kind(node.payload)) return true;
  const auto* base = std::get_if<payload::Base>(&node.payload);
  // Any kind that is neither a header nor a base counts as content, whatever it holds.
  if (base == nullptr) return false;
  // Only the collections are looked at; a turn number or fold count alone does not make a base
  // count as content.
  const MemoryState& s = base->state;
  return s.conversations.empty() && s.messages.empty() && s.observations.empty() && s.reflections.empty() &&
         s.wiki.pages.empty();
}

// Removes the lineages of placeholder geneses that hold no content, when some
// genesis is real or holds content. Only with two or more geneses.
void prune_placeholders(std::vector<Node>& merged) {
  // A set, because the merged list can hold the stored and the received copy of one node, and they
  // must count as one genesis.
  std::set<std::string, std::less<>> genesis_ids;
  for (const Node& node : merged)
    if (std::holds_alternative<payload::Genesis>(node.payload)) genesis_ids.insert(node.id.text());
  // A lone genesis stays even if it is an empty placeholder, since it is the root of everything
  // else.
  if (genesis_ids.size() < 2) return;

  std::set<std::string, std::less<>> seen_placeholders;
  std::set<std::string, std::less<>> trivial_geneses;
  std::set<std::string, std::less<>> doomed;
  for (const Node& node : merged) {
    const auto* genesis = std::get_if<payload::Genesis>(&node.payload);
    // The name only selects candidates. A memory that really bears this name is kept as soon as
    // its lineage holds content.
    if (genesis == nullptr || genesis->name != kPlaceholderName) continue;
    if (!seen_placeholders.insert(node.id.text()).second) continue;
    // Collects all descendants by repeated passes until one adds nothing, because the list is not
    // ordered yet and a child may stand before its parent. With C (parent B), B (parent A), A in
    // the list, the first pass adds B, the second C, and the third ends the loop.
    std::set<std::string, std::less<>> lineage{node.id.text()};
    for (bool added = true; added;) {
      added = false;
      for (const Node& candidate : merged) {
        if (lineage.contains(candidate.id.text())) continue;
        for (const auto& parent : candidate.parents) {
          // One parent is enough, so a node that joins this lineage with another belongs to it
          // too, and content in that node spares the placeholder.
          if (lineage.contains(parent.text())) {
            lineage.insert(candidate.id.text());
            added = true;
            break;
          }
        }
      }
    }
    bool trivial = true;
    // A single node with content keeps the whole lineage; a lineage is never removed in part.
    for (const Node& member : merged)
      if (lineage.contains(member.id.text()) && !is_trivial_node(member)) trivial = false;
    if (!trivial) continue;
    trivial_geneses.insert(node.id.text());
    doomed.insert(lineage.begin(), lineage.end());
  }
  // Two empty placeholders give 2 == 2 and both stay, as removing them would leave no genesis. One
  // placeholder beside a real genesis gives 1 against 2, and the placeholder's lineage goes.
  if (trivial_geneses.size() == genesis_ids.size()) return;  // every genesis is an empty placeholder
  std::erase_if(merged, [&](const Node& node) { return doomed.contains(node.id.text()); });
}

// Why received nodes could not be merged. One whose content does not match
// its id is refused as a synced node, like one that does not parse.
ServiceError merge_fault(const memory_domain::dag::integrity::DagIntegrityError& fault,
                         const std::vector<Node>& incoming) {
  if (fault.kind() == memory_domain::dag::integrity::DagIntegrityError::Kind::kHashMismatch) {
    // The fault carries only an id. Finding it among the received nodes separates a bad received
    // node from damage in the stored list, which is reported as an ordinary integrity error.
    for (const Node& node : incoming)
      if (node.id.text() == fault.node()) return ServiceError::internal("invalid synced node: " + fault.message());
  }
  return ServiceError::from(fault);
}

// Drops order and repeats, so comparing two of these sets asks only whether the same nodes are
// present.
std::set<std::string, std::less<>> id_set(const std::vector<Node>& nodes) {
  std::set<std::string, std::less<>> ids;
  for (const Node& node : nodes) ids.insert(node.id.text());
  return ids;
}

}  // namespace

std::string_view activity_name(MemoryActivity activity) {
  switch (activity) {
    case MemoryActivity::kIdle: return "idle";
    case MemoryActivity::kResponding: return "responding";
    case MemoryActivity::kReplaying: return "replaying";
    case MemoryActivity::kError: return "error";
  }
  // The switch has no default, so a compiler can warn about an activity without a case; this line
  // serves values outside the enumeration.
  return "idle";
}

// The first usable variable wins, in the order listed. One that is unset, blank or not valid UTF-8
// is passed over: with MEMORY_POC_DEVICE set to spaces and HOSTNAME to "desk", the result is
// "desk".
std::string device_name() {
  for (const char* name : {"MEMORY_POC_DEVICE", "HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (!platform::text::is_valid_utf8(text) || blank_after_trim(text)) continue;
    // Copied at once, because the buffer getenv returns can change with the environment. The value
    // is not trimmed; blanks around a name stay.
    return std::string(text);
  }
  return "local";
}

// Brings a cached state up to the node list. A state that counts more folded nodes than the list
// holds cannot belong to it: 7 folded against 5 nodes drops the state, and the 5 are folded into
// an empty one.
MemoryState fold_nodes(MemoryState state, const std::vector<Node>& nodes) {
  if (state.dag_folded > nodes.size()) {
    kMemoryLog.warn("state cache is ahead of the DAG; folding from scratch");
    state = MemoryState{};
  }
  const std::uint64_t applied = memory_domain::dag::fold::catch_up(state, nodes);
  if (applied > 0) kMemoryLog.info("folded " + std::to_string(applied) + " node(s) the state cache had not seen");
  return state;
}

namespace {

// The failure's text reaches the chat's notice, so it names the file and not
// the profile's folders; the log has the whole path.
memory_domain::dag::ledger::PersistFailure persist_failure(const memory_storage::error::StorageError& error) {
  kMemoryLog.warn("a memory change was not saved: " + error.message());
  // A full disk is passed on as its own kind of failure and not just as text, so the receiver can
  // tell it from other storage errors.
  if (error.disk_full()) return memory_domain::dag::ledger::PersistFailure::disk_full(error.brief());
  return error.brief();
}

}  // namespace

memory_domain::dag::ledger::Persisted StoreNodes::persist(const Node& node) {
  if (auto appended = store_->append_node(node); !appended) return tl::unexpected(persist_failure(appended.error()));
  return {};
}

memory_domain::dag::ledger::Persisted StoreNodes::persist_unsynced(const Node& node) {
  if (auto appended = store_->append_node_unsynced(node); !appended)
    return tl::unexpected(persist_failure(appended.error()));
  return {};
}

// ---- assembly, load, creation ------------------------------------------------

Memory Memory::assemble(std::shared_ptr<memory_storage::MemoryStore> store, memory_llm::LlmProviderHandle provider,
                        MemoryMeta meta, MemoryState state, const std::vector<Node>& nodes,
                        std::vector<QueueItem> queue, std::uint64_t event_count,
                        std::vector<SnapshotRecord> snapshots, Assembly assembly) {
  // Without heads the full overload creates the ledger from the nodes alone, and the empty line
  // sizes go unused.
  return assemble(std::move(store), std::move(provider), std::move(meta), std::move(state), nodes,
                  std::nullopt, {}, std::move(queue), event_count, std::move(snapshots),
                  std::move(assembly));
}

Memory Memory::assemble(std::shared_ptr<memory_storage::MemoryStore> store, memory_llm::LlmProviderHandle provider,
                        MemoryMeta meta, MemoryState state, const std::vector<Node>& nodes,
                        std::optional<std::vector<memory_domain::dag::node::NodeId>> heads,
                        const std::vector<std::uint64_t>& line_bytes, std::vector<QueueItem> queue,
                        std::uint64_t event_count, std::vector<SnapshotRecord> snapshots, Assembly assembly) {
  // The turn must be read here, before the state is moved into the shared state below. The store
  // and the provider are likewise moved only into Inner, after their other users have received
  // them.
  auto events = event_log::EventLog::create(store, event_count, state.turn);
  memory_pipeline::responder::Responder responder(
      provider, memory_pipeline::context::ContextBuilder(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(1.4, 0.75, 2)));
  memory_domain::shared::SharedState shared(std::move(state));
  auto node_store = std::make_shared<StoreNodes>(store);
  // The heads and line sizes belong together: load has both from its integrity check and passes
  // them on.
  auto ledger = heads ? memory_domain::dag::ledger::Ledger::create(shared, std::move(node_store), device_name(), nodes,
                                                                   std::move(*heads), line_bytes)
                      : memory_domain::dag::ledger::Ledger::create(shared, std::move(node_store), device_name(), nodes);
  auto inner = std::make_shared<Inner>(std::move(assembly.runner), std::move(store), std::move(shared),
                                       std::move(ledger), std::move(events), std::move(provider),
                                       std::move(responder), std::move(meta), std::move(queue),
                                       std::move(snapshots), std::move(assembly.runtime));
  return Memory(std::move(inner));
}

// Opening a memory can write to its store: the metadata is saved when the ledger disagrees with
// it, and older content is committed as nodes. The checks on metadata and nodes come before the
// first write.
Result<Memory> Memory::load(std::shared_ptr<memory_storage::MemoryStore> store,
                            memory_llm::LlmProviderHandle provider, Assembly assembly) {
  auto meta = store->load_meta();
  if (!meta) return error::fail(ServiceError::storage(std::move(meta.error())));
  auto nodes = store->load_nodes();
  if (!nodes) return error::fail(ServiceError::storage(std::move(nodes.error())));
  // The check folds the whole list once; an ordinary open keeps that fold.
  auto checked = memory_domain::dag::integrity::validate_and_fold(*nodes);
  if (!checked) return error::fail(ServiceError::from(checked.error()));

  // The state file is read only where it may be moved onto the ledger (no
  // nodes, or a lone genesis); any other open keeps the check's fold.
  MemoryState cached;
  if (nodes->size() < 2) {
    auto loaded = store->load_state();
    if (!loaded) return error::fail(ServiceError::storage(std::move(loaded.error())));
    // A store without a state file is no error; the cached state then stays empty.
    if (*loaded) cached = std::move(**loaded);
  }

  // The ledger decides the configuration and the name (never a genesis name).
  // The last node of each kind decides, so the list is read from its end.
  MemoryMeta reconciled = *meta;
  bool have_config = false, have_name = false;
  // For a genesis with configuration A, a change to B and a rename, in that order, the walk takes
  // the name from the rename, B from the change, and stops before the genesis. With no rename it
  // runs to the front and the name from the metadata file stands.
  for (auto it = nodes->rbegin(); it != nodes->rend() && !(have_config && have_name); ++it) {
    const payload::Payload& change = it->payload;
    if (!have_config) {
      if (const auto* genesis = std::get_if<payload::Genesis>(&change)) {
        reconciled.config = genesis->config;
        have_config = true;
      } else if (const auto* config = std::get_if<payload::Config>(&change)) {
        reconciled.config = config->config;
        have_config = true;
      }
    }
    if (const auto* renamed = std::get_if<payload::Renamed>(&change); renamed && !have_name) {
      reconciled.name = renamed->name;
      have_name = true;
    }
  }
  // An ordinary open leaves the file alone. The two differ, for example, after a configuration
  // change whose ledger commit succeeded but whose metadata save failed.
  if (reconciled.config != meta->config || reconciled.name != meta->name) {
    if (auto saved = store->save_meta(reconciled); !saved) return error::fail(ServiceError::storage(std::move(saved.error())));
  }

  auto queue = store->load_queue();
  if (!queue) return error::fail(ServiceError::storage(std::move(queue.error())));
  // Counted, not read: the events are telemetry and a damaged line must not
  // keep the memory shut.
  auto event_count = store->event_count();
  if (!event_count) return error::fail(ServiceError::storage(std::move(event_count.error())));
  std::vector<SnapshotRecord> snapshots = store->snapshot_index();

  bool migrate = false;
  MemoryState chosen;
  if (nodes->empty()) {
    // With no nodes the state file is the only source of content. It serves as the starting state
    // and is put on the ledger below.
    chosen = cached;
    migrate = true;
  } else if (cached.dag_folded == 0 && nodes->size() == 1 &&
             std::holds_alternative<payload::Genesis>(nodes->front().payload)) {
    // A migration cut off after its genesis leaves this shape, since the state file is rewritten
    // only after the base is committed. This branch lets the next load finish it.
    chosen = fold_nodes(cached, *nodes);
    migrate = true;
  } else {
    // The fold from the integrity check is used as it is, so the nodes are not folded a second
    // time.
    chosen = std::move(checked->state);
  }
  const bool had_nodes = !nodes->empty();

  Memory memory = assemble(store, std::move(provider), std::move(reconciled), std::move(chosen), *nodes,
                           std::move(checked->heads), checked->line_bytes, std::move(*queue), *event_count,
                           std::move(snapshots), std::move(assembly));

  if (migrate) {
    // Content from before the ledger: a base change reproduces it.
    MemoryState base = std::move(cached);
    // The payload is to carry content only. The count and the map record how a state was folded
    // from nodes, which has no meaning inside a node.
    base.dag_folded = 0;
    base.node_of.clear();
    // A genesis already stored must not be followed by a second one, so then only the base is
    // committed.
    if (!had_nodes) {
      // Read back from the memory, because the reconciled metadata was moved into it.
      const MemoryMeta current = memory.meta();
      if (auto r = memory.commit(payload::Genesis{current.name, current.config}); !r) return error::fail(std::move(r.error()));
    }
    if (auto r = memory.commit(payload::Base{std::move(base)}); !r) return error::fail(std::move(r.error()));
    // Saved last, so a failure before this point leaves the old content in place for another try.
    // If this save itself fails, the next load finds two or more nodes and relies on their fold
    // instead of the file.
    if (auto saved = store->save_state(memory.state().snapshot()); !saved)
      return error::fail(ServiceError::storage(std::move(saved.error())));
  }

  // Comes after any migration, as it works through the assembled memory and its settled ledger.
  if (auto recovered = memory.recover_stage_work(); !recovered) return error::fail(std::move(recovered.error()));
  return memory;
}

// Starts from an empty state and lets the genesis commit do the first fold, then writes the state
// and queue files. It saves no metadata itself, although load begins by reading it.
Result<Memory> Memory::create(std::shared_ptr<memory_storage::MemoryStore> store,
                              memory_llm::LlmProviderHandle provider, MemoryMeta meta, Assembly assembly) {
  Memory memory = assemble(store, std::move(provider), std::move(meta), MemoryState{}, {}, {}, 0, {},
                           std::move(assembly));
  const MemoryMeta current = memory.meta();
  if (auto r = memory.commit(payload::Genesis{current.name, current.config}); !r) return error::fail(std::move(r.error()));
  if (auto saved = store->save_state(memory.state().snapshot()); !saved)
    return error::fail(ServiceError::storage(std::move(saved.error())));
  if (auto saved = store->save_queue({}); !saved) return error::fail(ServiceError::storage(std::move(saved.error())));
  return memory;
}

// The memory comes in by value, so the caller has to move it in: a copy kept outside shares the
// inner record, makes the count 2 and is refused.
Result<Memory> Memory::with_lifetime_owner(Memory memory, std::shared_ptr<const void> owner) {
  // No weak handle of the inner record is ever made, so one strong handle
  // means the memory has not been shared.
  if (memory.inner_.use_count() != 1)
    return error::fail(ServiceError::internal("Cannot attach ownership after memory publication"));
  // Written without a lock, which is sound only because the check above found no other handle.
  memory.inner_->lifetime_owner = std::move(owner);
  return memory;
}

// ---- ledger ------------------------------------------------------------------

Result<memory_domain::dag::fold::Folded> Memory::commit(payload::Payload change) const {
  // The migration, configuration changes and replay lanes all commit through here, so a ledger
  // fault reaches them in one form, as a ServiceError.
  auto folded = inner_->ledger->commit(std::move(change));
  if (!folded) return error::fail(ServiceError::from(folded.error()));
  return std::move(*folded);
}

// Judges the stored nodes, not the folded state. A base counts as content here even if its state
// is empty, unlike in is_trivial_node; a store with no nodes is blank.
Result<bool> Memory::is_blank() const {
  auto nodes = inner_->store->load_nodes();
  if (!nodes) return error::fail(ServiceError::storage(std::move(nodes.error())));
  for (const Node& node : *nodes)
    if (!is_header_kind(node.payload)) return false;
  return true;
}

std::vector<std::string> Memory::dag_heads() const {
  std::vector<std::string> heads;
  for (const auto& head : inner_->ledger->heads()) heads.push_back(head.text());
  return heads;
}

std::vector<memory_domain::dag::summary::NodeSummary> Memory::dag_summaries() const {
  return inner_->ledger->summaries();
}

std::vector<std::optional<std::uint64_t>> Memory::dag_positions(const std::vector<std::string_view>& node_ids) const {
  return inner_->ledger->positions(node_ids);
}

std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces> Memory::dag_node_ids() const {
  return inner_->ledger->node_id_text();
}

// Exports the stored nodes in their stored order, each as its id and the line that
// ingest_node_blobs can parse again. One node that cannot be written fails the whole export.
Result<std::vector<std::pair<std::string, NodeBlob>>> Memory::node_blobs() const {
  auto nodes = inner_->store->load_nodes();
  if (!nodes) return error::fail(ServiceError::storage(std::move(nodes.error())));
  std::vector<std::pair<std::string, NodeBlob>> blobs;
  blobs.reserve(nodes->size());
  for (const Node& node : *nodes) {
    auto line = memory_domain::dag::node::write_line(node);
    if (!line) return error::fail(ServiceError::internal(line.error().message()));
    blobs.emplace_back(node.id.text(), std::move(*line));
  }
  return blobs;
}

// Every blob is parsed before the store is touched, so one bad line refuses the whole batch and
// changes nothing.
Result<bool> Memory::ingest_node_blobs(memory_storage::MemoryStore& store, const std::vector<NodeBlob>& blobs) {
  std::vector<Node> incoming;
  incoming.reserve(blobs.size());
  for (const NodeBlob& blob : blobs) {
    auto node = memory_domain::dag::node::read_line(blob);
    if (!node) return error::fail(ServiceError::internal("invalid synced node: " + node.error().message()));
    incoming.push_back(std::move(*node));
  }
  return ingest_nodes(store, incoming);
}

// Returns true when the stored set of nodes changed and false when there was nothing new. It works
// on the store alone and updates no Inner record.
Result<bool> Memory::ingest_nodes(memory_storage::MemoryStore& store, const std::vector<Node>& incoming) {
  // Read, merge and replace under one hold of the ledger file's lock, so a
  // commit cannot land in between and be lost.
  std::optional<ServiceError> failure;
  // The callback returns nullopt both for a refused merge and for nothing new; this and the
  // failure value tell the two apart afterwards.
  std::optional<std::vector<Node>> written;
  auto merged = store.merge_nodes([&](std::vector<Node> stored) -> std::optional<std::vector<Node>> {
    // Taken before the stored list is moved from on the next line.
    const auto before = id_set(stored);
    std::vector<Node> all = std::move(stored);
    all.insert(all.end(), incoming.begin(), incoming.end());
    prune_placeholders(all);
    auto ordered = memory_domain::dag::sync::canonical_order(std::move(all));
    if (!ordered) {
      failure = merge_fault(ordered.error(), incoming);
      return std::nullopt;
    }
    // Compared after pruning. Stored {A, B} with B received is equal, so the file is not
    // rewritten. A stored empty placeholder P with a real genesis G received becomes {G}, which
    // differs and replaces it; receiving P again later is pruned back to {G} and changes nothing.
    if (id_set(*ordered) == before) return std::nullopt;
    // A copy, because the store takes the ordered list itself and the state below is folded from
    // the same nodes.
    written = *ordered;
    return std::move(*ordered);
  });
  // Must be tested before the written list is used, which is already filled when the store fails
  // to replace the file.
  if (!merged) return error::fail(ServiceError::storage(std::move(merged.error())));
  if (failure) return error::fail(std::move(*failure));
  if (!written) return false;

  // Rebuilt whole and not caught up: received nodes may sort between older ones, so the previous
  // state need not match the beginning of the new list.
  if (auto saved = store.save_state(memory_domain::dag::sync::merged_state(*written)); !saved)
    return error::fail(ServiceError::storage(std::move(saved.error())));
  return true;
}

// ---- reads -------------------------------------------------------------------

std::string Memory::id() const {
  // The mutex is not recursive, so code that holds it, such as the save in update_config, must not
  // call this, meta() or config().
  const std::lock_guard lock(inner_->meta_mutex);
  return inner_->meta.id;
}

// One hold copies the whole record. Use it when several fields must agree, since a change can land
// between separate calls of id() and config().
MemoryMeta Memory::meta() const {
  const std::lock_guard lock(inner_->meta_mutex);
  return inner_->meta;
}

MemoryConfig Memory::config() const {
  const std::lock_guard lock(inner_->meta_mutex);
  return inner_->meta.config;
}

MemoryStatus Memory::status() const {
  const std::lock_guard lock(inner_->status_mutex);
  return inner_->status;
}

// The outcome is dropped on purpose: a change already committed stands even if its event could not
// be recorded.
void Memory::emit(std::string kind, json::Value value) const {
  (void)inner_->events->emit(std::move(kind), memory_domain::events::payload(std::move(value)));
}

// These fields are constant after assembly and need no lock here. The references last as long as
// some handle keeps the inner record alive.
const std::shared_ptr<memory_storage::MemoryStore>& Memory::store() const { return inner_->store; }
const memory_domain::shared::SharedState& Memory::state() const { return inner_->state; }
const std::shared_ptr<memory_domain::dag::ledger::Ledger>& Memory::ledger() const { return inner_->ledger; }
const std::shared_ptr<event_log::EventLog>& Memory::events() const { return inner_->events; }
const memory_llm::LlmProviderHandle& Memory::provider() const { return inner_->provider; }
const memory_pipeline::responder::Responder& Memory::responder() const { return inner_->responder; }
// The pointer may be null; run_stages tests it and then chooses no stages.
const std::shared_ptr<const memory_pipeline::runner::PipelineRunner>& Memory::runner() const {
  return inner_->runner;
}

std::vector<SnapshotRecord> Memory::snapshots() const {
  const std::lock_guard lock(inner_->snapshots_mutex);
  return inner_->snapshots;
}

// A copy, so edits to it do not reach the queue, and an item's cursor may have moved on by the
// time it is read.
std::vector<QueueItem> Memory::queue() const {
  const std::lock_guard lock(inner_->queue_mutex);
  return inner_->queue;
}


}  // namespace memory_service::memory
