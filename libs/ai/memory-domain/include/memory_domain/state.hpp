#pragma once
// The folded state of one memory: what its ledger adds up to, its JSON form,
// its read-only queries and size statistics, and the three changes the
// ledger's fold makes through it (forgetting a conversation, wiping a claim's
// sources) besides appending records. Claim tracing reads it only.
//
// A plain value: deep copies; equality compares the lists in order and the
// maps by content (two equal states may write different bytes). The state
// checks nothing itself: ids are not unique and references need not resolve;
// lookups find the first record in list order and skip what does not resolve.
//
// Query results point into the state: valid while it is held unchanged
// (inside `SharedState::read`, on a snapshot, inside the ledger's commit).
// Lookups are linear scans; a caller looking up per record across the whole
// state keeps its own index.
//
// Not synchronised; see shared.hpp for the live state of an open memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

#include "memory_domain/audience.hpp"
#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/node_id.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/forget.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain::state {

namespace json = platform::json;

// One layer: entries, characters (Unicode scalar values) and the token
// estimate (characters / 4, rounded up). All three keys are required.
struct LayerStats {
  std::uint64_t items = 0;
  std::uint64_t chars = 0;
  std::uint64_t tokens = 0;

  friend bool operator==(const LayerStats&, const LayerStats&) = default;
};

struct CompactionStats {
  std::uint64_t turn = 0;
  LayerStats transcript;
  LayerStats unobserved;
  LayerStats open_observations;
  LayerStats pending_reflections;
  LayerStats wiki;
  std::optional<LayerStats> context;  // written as null when absent; may end the array form

  friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

// The nesting limit for every text that holds a whole state (the state file,
// snapshots, ledger nodes). A state nests free JSON (part metadata, tool
// inputs) about eight levels below where a session record holds it, and a
// session record may legally nest 128 deep; the default limit would refuse a
// state written from a legal message.
inline constexpr std::size_t kReadDepth = 256;

// Message id to conversation id, for `observation_conversation`. Views into
// the state it was built from.
using MessageIndex = std::unordered_map<std::string_view, std::string_view>;

struct MemoryState {
  std::uint64_t turn = 0;
  std::uint64_t dag_folded = 0;
  json::OrderedMap<dag::node::NodeId> node_of;  // record id → ledger node that made it
  std::vector<models::Conversation> conversations;
  std::vector<models::Message> messages;
  std::vector<models::Observation> observations;
  std::vector<models::Reflection> reflections;
  wiki::Wiki wiki;
  json::OrderedMap<std::string> turn_summaries;  // turn key (its first message id) → summary
  std::optional<std::string> memory_id;
  std::optional<brenvik_message::attempt_record::Binding> memory_binding;
  json::OrderedMap<dag::attempt::AttemptState> attempts;
  json::OrderedMap<dag::stage_work::StageWorkState> stage_work;
  std::vector<audience::ViewerNote> viewer_notes;

  // ---- lookups: the first record with exactly this id ---------------------
  // Nothing without an id, even when a conversation has an empty one.
  const models::Conversation* conversation(std::optional<std::string_view> id) const;
  const models::Message* message(std::string_view id) const;
  const models::Observation* observation(std::string_view id) const;
  const models::Reflection* reflection(std::string_view id) const;

  // Approved notes whose handle names the same viewer as one of the scope's
  // handles; none when the scope has no list.
  std::vector<const audience::ViewerNote*> notes_for(const audience::Scope& scope) const;

  // ---- what the consolidation stages still have to do -----------------------
  // Unobserved messages; with an id only those of that conversation.
  std::vector<const models::Message*> unobserved_in(std::optional<std::string_view> conversation_id) const;
  // Open observations; with an id those drawn from that conversation.
  std::vector<const models::Observation*> open_observations_in(
      std::optional<std::string_view> conversation_id) const;
  // Pending reflections; with an id those citing an observation (of any
  // status) drawn from that conversation.
  std::vector<const models::Reflection*> pending_reflections_in(
      std::optional<std::string_view> conversation_id) const;

  // The messages' conversations, in list order (a later duplicate id wins;
  // messages without a conversation left out).
  MessageIndex message_index() const;
  // The conversation of the first source message the index knows.
  static std::optional<std::string_view> observation_conversation(const models::Observation& observation,
                                                                  const MessageIndex& index);

  // Layer sizes; "context" only when a context size is given.
  CompactionStats stats(std::optional<std::uint64_t> context_chars = std::nullopt) const;

  // ---- changes made by the ledger's fold -------------------------------------
  // Removes the first conversation with `conversation_id` and its messages
  // (with their turn summaries); with `forget` also wipes what was learnt only
  // from them. None, and nothing changed, when no conversation has the id.
  // Defined in forget.cpp.
  std::optional<forget::Removed> remove_conversation(std::string_view conversation_id, forget::Mode mode);

  // Wipes the text of the first reflection with each id and of the first
  // observation with each of its observation ids; the ids wiped, in order,
  // repeats kept. Statuses, sources and claims stay.
  std::vector<std::string> redact_sources(const std::vector<std::string>& reflection_ids);

  // Where a claim comes from: {"page","claim","replaces","reflections",
  // "observations","messages"}; none when no page holds the claim.
  std::optional<json::Value> trace_claim(std::string_view claim_id) const;

  friend bool operator==(const MemoryState&, const MemoryState&) = default;
};

// A state from JSON text (nesting up to kReadDepth) or from a Value. On failure
// the codec's error (with line and column for text) and no state.
tl::expected<MemoryState, json::Error> read_text(std::string_view text);
tl::expected<MemoryState, json::Error> read_value(const json::Value& value);
// Compact text, or the same members as a Value. Fails only when an answer
// attempt holds a folder that is not UTF-8; nothing is written then.
tl::expected<std::string, json::Error> write_text(const MemoryState& state);
tl::expected<json::Value, json::Error> write_value(const MemoryState& state);

const json::Record<LayerStats>& describe(json::Tag<LayerStats>);
const json::Record<CompactionStats>& describe(json::Tag<CompactionStats>);
const json::Record<MemoryState, json::kWritesCanFail>& describe(json::Tag<MemoryState>);

}  // namespace memory_domain::state
