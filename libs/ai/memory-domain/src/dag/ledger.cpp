#include "memory_domain/dag/ledger.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <platform/error/disk_full.hpp>

#include "id_hash.hpp"
#include "ledger_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"
#include "memory_domain/dag/viewer_notes.hpp"
#include "summary_detail.hpp"
#include "text_table.hpp"

namespace memory_domain::dag::ledger {

namespace {

constexpr std::string_view kInvalidCausal = "Canonical change has invalid causal references";

tl::expected<void, DagError> as_invalid(tl::expected<void, std::string> checked) {
  if (!checked) return tl::unexpected(DagError::invalid(std::move(checked.error())));
  return {};
}

}  // namespace

// The ledger's tip: heads, the known ids (the keys of `known`, each naming its
// node's entry) and the summaries in their compact form, in ledger order.
// Opening a large memory makes one entry per node, so nothing here is
// allocated per node but the title made on the way.
struct Tip {
  // One node's summary as the tip keeps it: texts in the arena, links as views
  // of `Tip::links`. The short id and the time text are made from the id and
  // the stamp when a summary is handed out.
  struct Entry {
    std::string_view id;
    std::string_view author;
    std::string_view kind;
    std::string_view title;
    std::string_view conversation;
    bool has_conversation = false;
    Hlc time;
    std::uint32_t links_at = 0;  // parents, then provenance, in Tip::links
    std::uint32_t parents = 0;
    std::uint32_t derived = 0;
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
  };

  std::vector<NodeId> heads;
  dag::detail::TextArena texts;  // kept as long as the ledger
  std::vector<Entry> entries;
  std::vector<std::string_view> links;
  IdTable known;  // id text → position in entries
  Hlc last;       // the greatest stamp; (0, 0) when empty
  // The ids of entries[0, id_places.size()) back to back, with the place of
  // each: made on the first `node_id_text` and extended by later ones, since
  // every sync pass asks for the ids of every memory and a memory gains a
  // few nodes between two passes.
  std::string id_text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> id_places;

  explicit Tip(std::size_t expected) : known(expected) {}

  // A kept copy of `text`: the known id's own text when it is one. Most links
  // name the node just before, so that one is tried ahead of the table.
  std::string_view link(std::string_view text) {
    if (!entries.empty() && entries.back().id == text) return entries.back().id;
    const std::size_t at = known.find(text);
    return at == IdTable::kNone ? texts.keep(text) : entries[at].id;
  }

  // `bytes`: the length of the node's line.
  void add(const Node& n, std::uint64_t bytes) {
    Entry e;
    e.id = texts.keep(n.id.text());
    e.author = !entries.empty() && entries.back().author == n.author ? entries.back().author : texts.keep(n.author);
    e.kind = payload::kind(n.payload);
    summary::detail::Described d = summary::detail::describe(n.payload);
    e.title = texts.keep(d.title);
    if (d.conversation) {
      e.has_conversation = true;
      e.conversation = texts.keep(*d.conversation);
    }
    e.items = d.items;
    e.bytes = bytes;
    e.time = n.time;
    e.links_at = static_cast<std::uint32_t>(links.size());
    e.parents = static_cast<std::uint32_t>(n.parents.size());
    e.derived = static_cast<std::uint32_t>(n.derived_from.size());
    for (const NodeId& parent : n.parents) links.push_back(link(parent.text()));
    for (const NodeId& input : n.derived_from) links.push_back(link(input.text()));
    known.insert(e.id, entries.size());
    entries.push_back(e);
  }

  bool knows(const NodeId& id) const { return known.contains(id.text()); }

  summary::NodeSummary summary(std::size_t at) const {
    const Entry& e = entries[at];
    summary::NodeSummary s;
    s.index = at;
    s.id = std::string(e.id);
    s.short_id = node::short_id(e.id);
    s.time = ids::format_time(e.time.time());
    s.author = std::string(e.author);
    s.parents.reserve(e.parents);
    for (std::uint32_t i = 0; i < e.parents; ++i) s.parents.emplace_back(std::string(links[e.links_at + i]));
    s.derived_from.reserve(e.derived);
    for (std::uint32_t i = 0; i < e.derived; ++i)
      s.derived_from.emplace_back(std::string(links[e.links_at + e.parents + i]));
    s.kind = e.kind;
    s.title = std::string(e.title);
    if (e.has_conversation) s.conversation = std::string(e.conversation);
    s.items = e.items;
    s.bytes = e.bytes;
    return s;
  }
};

std::string DagError::message() const {
  switch (kind_) {
    case Kind::kInvalid: return "invalid memory change: " + reason_;
    case Kind::kPersist: {
      std::string text = "could not save a memory change: " + reason_;
      return no_room_ ? platform::with_disk_full_advice(std::move(text)) : text;
    }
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
  return create(std::move(state), std::move(store), std::move(author), nodes, ledger_rules::heads_of(nodes), {},
                clock);
}

std::shared_ptr<Ledger> Ledger::create(shared::SharedState state, std::shared_ptr<NodeStore> store,
                                       std::string author, const std::vector<Node>& nodes,
                                       std::vector<NodeId> heads, const std::vector<std::uint64_t>& line_bytes,
                                       const platform::async::Clock& clock) {
  std::shared_ptr<Ledger> ledger(new Ledger(std::move(state), std::move(store), std::move(author), clock));
  ledger->tip_ = std::make_unique<Tip>(nodes.size());
  Tip& tip = *ledger->tip_;
  tip.heads = std::move(heads);
  if (!nodes.empty()) tip.last = nodes.front().time;  // stamps may lie before the epoch
  tip.entries.reserve(nodes.size());
  tip.links.reserve(nodes.size());
  const bool measured = line_bytes.size() == nodes.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    prefetch_ids(tip.known, nodes, i);
    tip.last = std::max(tip.last, n.time);
    tip.add(n, measured ? line_bytes[i] : summary::detail::line_bytes(n));
  }
  return ledger;
}

const std::vector<NodeId>& Ledger::tip_heads() const { return tip_->heads; }

std::vector<NodeId> Ledger::heads() const {
  const std::lock_guard lock(commit_lock_);
  return tip_->heads;
}

std::vector<summary::NodeSummary> Ledger::summaries() const {
  const std::lock_guard lock(commit_lock_);
  std::vector<summary::NodeSummary> out;
  out.reserve(tip_->entries.size());
  for (std::size_t i = 0; i < tip_->entries.size(); ++i) out.push_back(tip_->summary(i));
  return out;
}

std::vector<std::string> Ledger::node_ids() const {
  const std::lock_guard lock(commit_lock_);
  std::vector<std::string> ids;
  ids.reserve(tip_->entries.size());
  for (const Tip::Entry& e : tip_->entries) ids.emplace_back(e.id);
  return ids;
}

std::pair<std::string, Ledger::IdPlaces> Ledger::node_id_text() const {
  const std::lock_guard lock(commit_lock_);
  Tip& tip = *tip_;
  const std::size_t kept = tip.id_places.size();
  if (kept < tip.entries.size()) {
    std::size_t bytes = tip.id_text.size();
    for (std::size_t i = kept; i < tip.entries.size(); ++i) bytes += tip.entries[i].id.size();
    tip.id_text.reserve(bytes);
    tip.id_places.reserve(tip.entries.size());
    for (std::size_t i = kept; i < tip.entries.size(); ++i) {
      const std::string_view id = tip.entries[i].id;
      tip.id_places.emplace_back(static_cast<std::uint32_t>(tip.id_text.size()), static_cast<std::uint32_t>(id.size()));
      tip.id_text += id;
    }
  }
  return {tip.id_text, tip.id_places};
}

std::vector<std::optional<std::uint64_t>> Ledger::positions(const std::vector<std::string_view>& ids) const {
  std::vector<std::optional<std::uint64_t>> out(ids.size());
  const std::lock_guard lock(commit_lock_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::size_t at = tip_->known.find(ids[i]);
    if (at != IdTable::kNone) out[i] = at;
  }
  return out;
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
  const Hlc& last = tip_->last;
  if (micros > last.micros) return {micros, 0};
  const std::uint32_t counter =
      last.counter == std::numeric_limits<std::uint32_t>::max() ? last.counter : last.counter + 1;
  return {last.micros, counter};
}

tl::expected<fold::Folded, DagError> Ledger::commit_locked(payload::Payload payload, std::vector<NodeId> provenance,
                                                           Durability durability) {
  if (auto open = check_open(); !open) return tl::unexpected(std::move(open.error()));

  // 1. The frontier the node will be made on.
  Tip& tip = *tip_;
  if (auto ok = as_invalid(ledger_rules::attempt_parents(payload, tip.heads)); !ok)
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
    bool sound = tip.heads.empty() ? genesis : !genesis;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; sound && i < provenance.size(); ++i)
      sound = seen.insert(provenance[i].text()).second && tip.knows(provenance[i]);
    if (!sound) return tl::unexpected(DagError::invalid(std::string(kInvalidCausal)));
  }

  // 6–8. Stamp, node, store.
  const Hlc stamp = next_stamp();
  Node node = Node::create(tip.heads, author_, stamp, std::move(provenance), std::move(payload));
  auto stored = durability == Durability::kSynced ? store_->persist(node) : store_->persist_unsynced(node);
  if (!stored) return tl::unexpected(DagError::persist(std::move(stored.error())));

  // 9. The tip (known, heads, last, summary). Nothing below can fail.
  tip.add(node, summary::detail::line_bytes(node));
  tip.heads.assign(1, node.id);
  tip.last = stamp;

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
