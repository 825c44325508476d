#include "memory_domain/dag/ledger.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "ledger_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"
#include "memory_domain/dag/viewer_notes.hpp"

namespace memory_domain::dag::ledger {

namespace {

constexpr std::string_view kInvalidCausal = "Canonical change has invalid causal references";

tl::expected<void, DagError> as_invalid(tl::expected<void, std::string> checked) {
  if (!checked) return tl::unexpected(DagError::invalid(std::move(checked.error())));
  return {};
}

}  // namespace

std::string DagError::message() const {
  switch (kind_) {
    case Kind::kInvalid: return "invalid memory change: " + reason_;
    case Kind::kPersist: return "could not save a memory change: " + reason_;
    case Kind::kClosed: return "memory " + reason_ + " is shut down";
  }
  return reason_;
}

Ledger::Ledger(shared::SharedState state, std::shared_ptr<NodeStore> store, std::string author,
               const platform::async::Clock& clock)
    : author_(std::move(author)),
      state_(std::move(state)),
      store_(std::move(store)),
      clock_(&clock),
      // Empty: the first commit's catch_up takes the whole state in, so a
      // memory that is opened and only read never builds it.
      index_(state::MemoryState{}) {}

Ledger::~Ledger() = default;

std::shared_ptr<Ledger> Ledger::create(shared::SharedState state, std::shared_ptr<NodeStore> store,
                                       std::string author, const std::vector<Node>& nodes,
                                       const platform::async::Clock& clock) {
  std::vector<summary::NodeSummary> summaries;
  summaries.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) summaries.push_back(summary::NodeSummary::of(nodes[i], i));
  return create(std::move(state), std::move(store), std::move(author), nodes, std::move(summaries), clock);
}

std::shared_ptr<Ledger> Ledger::create(shared::SharedState state, std::shared_ptr<NodeStore> store,
                                       std::string author, const std::vector<Node>& nodes,
                                       std::vector<summary::NodeSummary> summaries,
                                       const platform::async::Clock& clock) {
  std::shared_ptr<Ledger> ledger(new Ledger(std::move(state), std::move(store), std::move(author), clock));
  Tip& tip = ledger->tip_;
  tip.heads = ledger_rules::heads_of(nodes);
  if (!nodes.empty()) tip.last = nodes.front().time;  // stamps may lie before the epoch
  tip.known.reserve(nodes.size());
  for (const Node& n : nodes) {
    tip.last = std::max(tip.last, n.time);
    tip.known.insert(n.id);
  }
  tip.summaries = std::move(summaries);
  return ledger;
}

std::vector<NodeId> Ledger::heads() const {
  const std::lock_guard lock(commit_lock_);
  return tip_.heads;
}

std::vector<summary::NodeSummary> Ledger::summaries() const {
  const std::lock_guard lock(commit_lock_);
  return tip_.summaries;
}

std::vector<std::string> Ledger::node_ids() const {
  const std::lock_guard lock(commit_lock_);
  std::vector<std::string> ids;
  ids.reserve(tip_.summaries.size());
  for (const summary::NodeSummary& summary : tip_.summaries) ids.push_back(summary.id);
  return ids;
}

tl::expected<fold::Folded, DagError> Ledger::commit(payload::Payload payload) {
  return commit_derived(std::move(payload), {});
}

tl::expected<fold::Folded, DagError> Ledger::commit_derived(payload::Payload payload,
                                                            std::vector<NodeId> provenance) {
  const std::lock_guard lock(commit_lock_);
  return commit_locked(std::move(payload), std::move(provenance));
}

tl::expected<void, DagError> Ledger::exclusive(const std::function<void()>& fn) {
  const std::lock_guard lock(commit_lock_);
  if (auto open = check_open(); !open) return open;
  fn();
  return {};
}

void Ledger::close(std::string memory_id) {
  const std::lock_guard lock(commit_lock_);
  if (!closed_for_) closed_for_ = std::move(memory_id);
}

bool Ledger::closed() const {
  const std::lock_guard lock(commit_lock_);
  return closed_for_.has_value();
}

tl::expected<void, DagError> Ledger::check_open() const {
  if (closed_for_) return tl::unexpected(DagError::closed(*closed_for_));
  return {};
}

Hlc Ledger::next_stamp() const {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Whole microseconds, rounded towards minus infinity (before the epoch too).
  const auto since = clock_->system_now().time_since_epoch();
  auto now = duration_cast<microseconds>(since);
  if (now > since) now -= microseconds(1);
  const std::int64_t micros = now.count();
  if (micros > tip_.last.micros) return {micros, 0};
  const std::uint32_t counter = tip_.last.counter == std::numeric_limits<std::uint32_t>::max()
                                    ? tip_.last.counter
                                    : tip_.last.counter + 1;
  return {tip_.last.micros, counter};
}

tl::expected<fold::Folded, DagError> Ledger::commit_locked(payload::Payload payload, std::vector<NodeId> provenance) {
  if (auto open = check_open(); !open) return tl::unexpected(std::move(open.error()));

  // 1. The frontier the node will be made on.
  if (auto ok = as_invalid(ledger_rules::attempt_parents(payload, tip_.heads)); !ok)
    return tl::unexpected(std::move(ok.error()));

  // 2. The payload's families, under one hold of the read lock.
  // The index is the ledger's own (under the commit lock): it is brought up
  // to date with the state read here and the checks look records up in it.
  auto checked = state_.read([&](const state::MemoryState& s) -> tl::expected<void, std::string> {
    index_.catch_up(s);
    if (auto r = canonical_message::validate_payload(s, payload, &index_); !r) return r;
    if (auto r = ledger_rules::attempt_rules(s, payload, &index_); !r) return r;
    if (auto r = stage_work::validate(s, payload); !r) return r;
    return viewer_notes::validate(s, payload, &index_);
  });
  if (auto ok = as_invalid(std::move(checked)); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = as_invalid(ledger_rules::finite_numbers(payload)); !ok) return tl::unexpected(std::move(ok.error()));

  // 3. Provenance: the caller's, else the payload's durable inputs.
  if (provenance.empty())
    provenance = state_.read([&](const state::MemoryState& s) { return fold::inputs(s, payload); });

  // 4. Every durable input must be named.
  auto inputs = state_.read(
      [&](const state::MemoryState& s) { return canonical_message::validate_inputs(s, payload, provenance); });
  if (auto ok = as_invalid(std::move(inputs)); !ok) return tl::unexpected(std::move(ok.error()));

  // 5. Causality: no change of schema above 1 on an empty ledger, and each
  // provenance entry a distinct known node. The entries and the place of a
  // Genesis are checked at every schema level: the integrity check refuses a
  // stored list that breaks them, so such a node would keep the memory from
  // ever opening again.
  {
    // Genesis is of schema 1: on an empty ledger it is the one payload allowed.
    const bool genesis = std::holds_alternative<payload::Genesis>(payload);
    bool sound = tip_.heads.empty() ? genesis : !genesis;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; sound && i < provenance.size(); ++i)
      sound = seen.insert(provenance[i].text()).second && tip_.known.contains(provenance[i]);
    if (!sound) return tl::unexpected(DagError::invalid(std::string(kInvalidCausal)));
  }

  // 6–8. Stamp, node, store.
  const Hlc stamp = next_stamp();
  Node node = Node::create(tip_.heads, author_, stamp, std::move(provenance), std::move(payload));
  if (auto stored = store_->persist(node); !stored) return tl::unexpected(DagError::persist(std::move(stored.error())));

  // 9. The tip. Nothing below can fail.
  tip_.known.insert(node.id);
  tip_.heads.assign(1, node.id);
  tip_.last = stamp;
  tip_.summaries.push_back(summary::NodeSummary::of(node, tip_.summaries.size()));

  // 10. The fold.
  return state_.commit([&](state::MemoryState& s) {
    index_.catch_up(s);
    return fold::apply(s, node, index_);
  });
}

}  // namespace memory_domain::dag::ledger

namespace memory_domain::dag::canonical_message {

Check validate_inputs(const state::MemoryState& state, const payload::Payload& payload,
                      const std::vector<node::NodeId>& provenance) {
  if (!std::holds_alternative<payload::CanonicalMessage>(payload) && payload::schema(payload) <= 2) return {};
  for (const node::NodeId& input : fold::inputs(state, payload))
    if (std::find(provenance.begin(), provenance.end(), input) == provenance.end())
      return tl::unexpected(std::string("Canonical message provenance omits a durable input"));
  return {};
}

}  // namespace memory_domain::dag::canonical_message
