#pragma once
// Folding ledger nodes into the memory state, deterministically: the same
// nodes folded in the same order give the same state on every device, ids
// and times included, because while one node is folded new ids derive from
// the node's hash and "now" is the node's clock stamp. Folding never fails:
// payloads are validated before they are committed, and what a payload
// cannot apply is skipped.
//
// The attempt kinds fold through attempt_rules.hpp; the five consolidation
// kinds (observations, reflections, promotion, garden, split) are folded in
// consolidation.cpp and report memory events.
//
// The caller owns the state and holds its write lock; the seed context is
// the calling thread's.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>

#include "memory_domain/dag/node.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::fold {

namespace json = platform::json;

// What folding one node produced: memory events (kind, payload object) in
// order, and one value reporting the change (null when nothing to report).
struct Folded {
  std::vector<std::pair<std::string, json::Value>> events;
  json::Value value;

  friend bool operator==(const Folded&, const Folded&) = default;
};

// Lookups the fold and the validators make per record, kept beside the state
// so that folding and checking many messages stays linear: message positions
// by id and by conversation and id, the turn of each conversation's last
// message, and conversation, observation and reflection positions by id. Each
// lookup answers what the state's own linear lookup of the same record
// answers (the first match in list order). `apply` keeps it up to date,
// rebuilding it after a "base" or a removed conversation; a holder calls
// `catch_up` before checking a payload against the state.
class Index {
 public:
  explicit Index(const state::MemoryState& state);
  ~Index();
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;

  // The first message with `id` (in `conversation_id` when given), or null.
  const models::Message* message(const state::MemoryState& state, std::string_view id) const;
  const models::Message* message_in(const state::MemoryState& state, std::string_view conversation_id,
                                    std::string_view id) const;
  // Whether the conversation holds a user message with `id`.
  bool has_user_message(std::string_view conversation_id, std::string_view id) const;
  // The first conversation with `id`, or null.
  const models::Conversation* conversation(const state::MemoryState& state, std::string_view id) const;
  // The turn of the conversation's last message, when it has one.
  std::optional<std::uint64_t> last_turn(std::string_view conversation_id) const;
  // The positions of every observation with `id`, in list order (none: empty).
  const std::vector<std::size_t>& observations_with(std::string_view id) const;
  // The position of the first reflection with `id`, when there is one.
  std::optional<std::size_t> reflection_at(std::string_view id) const;

  // The input fingerprint (attempt::input_fingerprint) of `record` when it is
  // the record whose fingerprint was last remembered here, else null. Every
  // step of an answer attempt checks its user message again, and hashing the
  // message's JSON is most of that check.
  const std::string* remembered_fingerprint(const brenvik_message::session_record::MessageWithParts& record) const;
  void remember_fingerprint(const brenvik_message::session_record::MessageWithParts& record,
                            std::string fingerprint) const;

  void rebuild(const state::MemoryState& state);
  // Makes room for this many messages and conversations in all, so that
  // taking them in one by one does not move the lookups again and again.
  void reserve(std::size_t messages, std::size_t conversations);
  // Takes in the conversations, messages, observations and reflections
  // appended since the index last looked (rebuilding when a list has shrunk
  // or its last record seen is no longer where it was).
  void catch_up(const state::MemoryState& state);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The numbers of conversations, messages, observations and reflections.
struct Counts {
  std::size_t conversations = 0;
  std::size_t messages = 0;
  std::size_t observations = 0;
  std::size_t reflections = 0;
};
Counts counts(const state::MemoryState& state);

// Folds one node: its payload under the node's seed, the records it created
// and its kind's keys into node_of, dag_folded raised by one (saturating).
Folded apply(state::MemoryState& state, const node::Node& node);
Folded apply(state::MemoryState& state, const node::Node& node, Index& index);

// One payload's effect without the node bookkeeping or a seed of its own.
Folded apply_payload(state::MemoryState& state, const payload::Payload& payload, Index& index);

// Maps the records created since `before` (conversations, messages with their
// canonical identities, observations, reflections) to `node_id` in node_of.
void record_created(state::MemoryState& state, const Counts& before, const node::NodeId& node_id);

// The nodes a payload depends on, each once, first seen first: its
// provenance.
std::vector<node::NodeId> inputs(const state::MemoryState& state, const payload::Payload& payload);

// Folds the nodes after the first `dag_folded` of `nodes`; how many it folded.
std::uint64_t catch_up(state::MemoryState& state, const std::vector<node::Node>& nodes);

// A message record with its turn: a new turn raises the state's; otherwise
// the turn of the conversation's last message, or the state's. Its id is
// drawn now and its time is now unless `created_at` is given. Not appended.
models::Message new_message(state::MemoryState& state, const Index& index,
                            std::optional<std::string> conversation_id, models::Speaker role, std::string content,
                            std::optional<ids::Time> created_at, bool new_turn);

// ---------------------------------------------------------------------------
// Consolidation results

using Events = std::vector<std::pair<std::string, json::Value>>;
using IdSet = std::set<std::string, std::less<>>;

// What applying a list of wiki operations did: the "wiki.op_applied" and
// "wiki.op_rejected" events in operation order, how many the wiki accepted
// and refused, and the reflections cited by accepted operations.
struct OpsOutcome {
  Events events;
  std::uint64_t applied = 0;
  std::uint64_t rejected = 0;
  IdSet touched;
};

// Applies wiki operations in order at the state's turn. With `allowed`, an
// operation cites only reflections in it. A create_entity the wiki stores
// under another slug, or refuses because the entity's page exists, makes the
// later operations naming its proposed slug act on that page. An accepted
// delete_claim redacts the texts of the claim's sources.
OpsOutcome apply_ops(state::MemoryState& state, std::vector<models::WikiOp> ops, const IdSet* allowed = nullptr);

// Sets the first reflection with `id` to `status` (promoted or rejected) with
// `reason`, and appends "reflection.status" {"id","status","reason"} whether
// or not one was found.
void set_reflection_status(std::vector<models::Reflection>& reflections, std::string_view id,
                           models::ReflectionStatus status, const std::string& reason, Events& events);

// The folds of the five consolidation kinds; other kinds give nothing.
Folded apply_consolidation(state::MemoryState& state, const payload::Payload& payload, Index& index);

}  // namespace memory_domain::dag::fold
