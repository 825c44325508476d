#pragma once
// The records that consolidation stages and reply bookkeeping hand to the
// ledger inside payloads: observation and reflection drafts, promotion
// decisions, per-message notes with their token charges, and turn summaries;
// and the readers of the observer's and reflector's model answers, which
// parse straight into the drafts. Plain values; any thread.
//
// JSON, compact, keys in declaration order. Every member is always written and
// required, except the three optional members of a MessageNote, which are left
// out when absent (never null) and read as absent when missing or null; an
// empty "lookups" list is present. Floats are written in their shortest form
// with ".0" on whole values and read from any JSON number; counts are u64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_protocol/approval.hpp>
#include <platform/json/value.hpp>

#include "memory_domain/config.hpp"
#include "memory_domain/dag/boxed.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/dag/tool_record.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/wiki/op.hpp"
#include "memory_domain/wiki/split.hpp"

namespace memory_domain::dag::payload {

namespace json = platform::json;

struct ObservationDraft {
  std::string text;
  models::ObservationKind kind = models::ObservationKind::kFact;
  models::Speaker speaker = models::Speaker::kUser;
  double certainty = 0;
  std::vector<std::string> source_message_ids;

  friend bool operator==(const ObservationDraft&, const ObservationDraft&) = default;
};

struct ReflectionDraft {
  std::string text;
  models::ObservationKind kind = models::ObservationKind::kFact;
  std::vector<std::string> observation_ids;
  double confidence = 0;
  bool promote = false;
  std::string reason;

  friend bool operator==(const ReflectionDraft&, const ReflectionDraft&) = default;
};

struct PolicyDecision {
  std::string id;  // the reflection decided on
  bool promote = false;
  std::string reason;

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

struct NoteCharge {
  std::string stage;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t calls = 0;

  friend bool operator==(const NoteCharge&, const NoteCharge&) = default;
};

struct MessageNote {
  std::string message_id;
  std::optional<NoteCharge> charge;
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::vector<std::string>> lookups;  // absent and empty differ

  friend bool operator==(const MessageNote&, const MessageNote&) = default;
};

struct TurnSummary {
  std::string key;  // the id of the turn's first message
  std::string summary;

  friend bool operator==(const TurnSummary&, const TurnSummary&) = default;
};

const json::Record<ObservationDraft>& describe(json::Tag<ObservationDraft>);
const json::Record<ReflectionDraft>& describe(json::Tag<ReflectionDraft>);
const json::Record<PolicyDecision>& describe(json::Tag<PolicyDecision>);
const json::Record<NoteCharge>& describe(json::Tag<NoteCharge>);
const json::Record<MessageNote>& describe(json::Tag<MessageNote>);
const json::Record<TurnSummary>& describe(json::Tag<TurnSummary>);

// The observer's answer: {"observations":[ObservationDraft…]}, other members
// ignored. The error is the reader's text with its position in the answer.
tl::expected<std::vector<ObservationDraft>, json::Error> read_observer_answer(std::string_view text);

// The reflector's answer: {"reflections":[ReflectionDraft…],
// "discard_observation_ids":[text…]}, other members ignored.
struct ReflectorAnswer {
  std::vector<ReflectionDraft> reflections;
  std::vector<std::string> discard_observation_ids;

  friend bool operator==(const ReflectorAnswer&, const ReflectorAnswer&) = default;
};
const json::Record<ReflectorAnswer>& describe(json::Tag<ReflectorAnswer>);
tl::expected<ReflectorAnswer, json::Error> read_reflector_answer(std::string_view text);


// ---------------------------------------------------------------------------
// The payload of one ledger node: one change of a memory, in 29 kinds.
//
// JSON: an object whose first key "kind" holds the kind's tag, then the kind's
// members in declaration order (key table in FORMAT.md). Every member is
// required and always written, except: "result" and "error" of
// stage_work_changed, always written, null when absent; nine optional members
// left out when absent (viewer_note_suggested.source, conversation_started
// .path and .created_at, conversation_changed .title .archived .pinned
// .status, message.created_at, attempt_started.user), which read a missing
// key or null as absent; and message.new_turn, which reads a missing key as
// false and refuses null. No list has a default. Reading finds "kind"
// anywhere in the object, refuses it missing or twice and lists the 29 tags
// for an unknown one; unknown members are dropped.

using brenvik_message::attempt_record::Phase;
using brenvik_message::session_record::MessageWithParts;

struct StageWorkCaptured {
  Boxed<stage_work::CapturedStageWork> captured;
  friend bool operator==(const StageWorkCaptured&, const StageWorkCaptured&) = default;
};
struct StageWorkChanged {
  std::string work_id;
  std::uint64_t expected_revision = 0;
  Phase phase = Phase::Queued;
  std::optional<json::Value> result;  // a result that is JSON null reads back as absent
  std::optional<std::string> error;
  friend bool operator==(const StageWorkChanged&, const StageWorkChanged&) = default;
};
struct Genesis {
  std::string name;
  Boxed<config::MemoryConfig> config;
  friend bool operator==(const Genesis&, const Genesis&) = default;
};
struct Base {
  Boxed<state::MemoryState> state;
  friend bool operator==(const Base&, const Base&) = default;
};
struct Config {
  Boxed<config::MemoryConfig> config;
  friend bool operator==(const Config&, const Config&) = default;
};
struct Renamed {
  std::string name;
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
struct ViewerNoteSuggested {
  std::string note_id;
  std::string handle;
  std::string text;
  std::optional<std::string> source;
  friend bool operator==(const ViewerNoteSuggested&, const ViewerNoteSuggested&) = default;
};
struct ViewerNoteDecided {
  std::string note_id;
  bool approve = false;
  friend bool operator==(const ViewerNoteDecided&, const ViewerNoteDecided&) = default;
};
struct ConversationStarted {
  std::string title;
  std::string source;
  std::optional<std::string> path;
  std::optional<ids::Time> created_at;
  friend bool operator==(const ConversationStarted&, const ConversationStarted&) = default;
};
struct ConversationChanged {
  std::string conversation_id;
  std::optional<std::string> title;
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<models::ConversationStatus> status;
  friend bool operator==(const ConversationChanged&, const ConversationChanged&) = default;
};
struct ConversationRemoved {
  std::string conversation_id;
  bool forget = false;
  friend bool operator==(const ConversationRemoved&, const ConversationRemoved&) = default;
};
struct Message {
  std::string conversation_id;
  models::Speaker role = models::Speaker::kUser;
  std::string content;
  std::optional<ids::Time> created_at;
  bool new_turn = false;
  friend bool operator==(const Message&, const Message&) = default;
};
struct CanonicalMessage {
  std::string conversation_id;
  Boxed<MessageWithParts> record;
  bool new_turn = false;
  friend bool operator==(const CanonicalMessage&, const CanonicalMessage&) = default;
};
struct AttemptStarted {
  Boxed<brenvik_message::attempt_record::CapturedAttempt> captured;
  std::optional<Boxed<MessageWithParts>> user;
  friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
};
struct AttemptExecutionStarted {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  Boxed<config::MemoryConfig> config;
  std::vector<std::string> heads;  // node ids as text, unchecked
  friend bool operator==(const AttemptExecutionStarted&, const AttemptExecutionStarted&) = default;
};
struct AttemptApprovalUpdated {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  Boxed<brenvik_protocol::approval::ToolApproval> record;
  friend bool operator==(const AttemptApprovalUpdated&, const AttemptApprovalUpdated&) = default;
};
struct AttemptToolUpdated {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  Boxed<tool_record::ToolRecord> record;
  friend bool operator==(const AttemptToolUpdated&, const AttemptToolUpdated&) = default;
};
struct AttemptFailed {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  std::string error;
  friend bool operator==(const AttemptFailed&, const AttemptFailed&) = default;
};
struct AttemptChanged {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  Phase phase = Phase::Queued;
  friend bool operator==(const AttemptChanged&, const AttemptChanged&) = default;
};
struct AttemptProgress {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  std::uint64_t offset = 0;  // bytes streamed before `delta`
  std::string delta;
  friend bool operator==(const AttemptProgress&, const AttemptProgress&) = default;
};
struct AttemptRestarted {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const AttemptRestarted&, const AttemptRestarted&) = default;
};
struct AttemptCompleted {
  std::string attempt_id;
  std::uint64_t expected_revision = 0;
  Boxed<MessageWithParts> record;
  brenvik_message::attempt_record::Usage usage;
  friend bool operator==(const AttemptCompleted&, const AttemptCompleted&) = default;
};
struct MessageNotes {
  std::vector<MessageNote> notes;
  friend bool operator==(const MessageNotes&, const MessageNotes&) = default;
};
struct Observations {
  std::vector<std::string> batch;
  std::vector<ObservationDraft> drafts;
  friend bool operator==(const Observations&, const Observations&) = default;
};
struct Reflections {
  std::vector<std::string> batch;
  std::vector<ReflectionDraft> drafts;
  std::vector<std::string> discard;
  friend bool operator==(const Reflections&, const Reflections&) = default;
};
struct Promotion {
  std::vector<PolicyDecision> decisions;
  std::vector<models::WikiOp> ops;
  friend bool operator==(const Promotion&, const Promotion&) = default;
};
// Two page slugs; JSON an array of exactly two strings.
struct SlugPair {
  std::string first;
  std::string second;
  friend bool operator==(const SlugPair&, const SlugPair&) = default;
};
struct Garden {
  std::vector<models::WikiOp> ops;
  std::vector<SlugPair> pairs;
  std::vector<std::string> mentions;
  friend bool operator==(const Garden&, const Garden&) = default;
};
struct Split {
  std::string slug;
  std::vector<wiki::split::PartPlan> parts;
  std::string by;  // "model" or "sections"
  friend bool operator==(const Split&, const Split&) = default;
};
struct TurnSummaries {
  std::vector<TurnSummary> summaries;
  friend bool operator==(const TurnSummaries&, const TurnSummaries&) = default;
};

// Equality: the same kind, then every member (`result` as JSON values,
// times as instants). The large members of the rarer kinds are boxed, so a
// payload (and a node) stays small whatever kind it holds.
//
// Payload is this variant in all but name: std::visit, std::get, std::get_if,
// std::holds_alternative and index() take it as they take the variant, and it
// is made from a kind's value as the variant is. It is a class so that its
// copies, moves, destruction and equality, each a visitation over 29 kinds
// that is slow to compile, are compiled once in the library rather than in
// every file that handles a payload or a node.
using PayloadVariant = std::variant<StageWorkCaptured, StageWorkChanged, Genesis, Base, Config, Renamed,
                                    ViewerNoteSuggested, ViewerNoteDecided, ConversationStarted,
                                    ConversationChanged, ConversationRemoved, Message, CanonicalMessage,
                                    AttemptStarted, AttemptExecutionStarted, AttemptApprovalUpdated,
                                    AttemptToolUpdated, AttemptFailed, AttemptChanged, AttemptProgress,
                                    AttemptRestarted, AttemptCompleted, MessageNotes, Observations, Reflections,
                                    Promotion, Garden, Split, TurnSummaries>;

class Payload : public PayloadVariant {
 public:
  using PayloadVariant::PayloadVariant;
  // From one kind's value; defined in the library, since a constructor
  // defined here would compile the variant's destructor wherever it is used.
  Payload(StageWorkCaptured value);
  Payload(StageWorkChanged value);
  Payload(Genesis value);
  Payload(Base value);
  Payload(Config value);
  Payload(Renamed value);
  Payload(ViewerNoteSuggested value);
  Payload(ViewerNoteDecided value);
  Payload(ConversationStarted value);
  Payload(ConversationChanged value);
  Payload(ConversationRemoved value);
  Payload(Message value);
  Payload(CanonicalMessage value);
  Payload(AttemptStarted value);
  Payload(AttemptExecutionStarted value);
  Payload(AttemptApprovalUpdated value);
  Payload(AttemptToolUpdated value);
  Payload(AttemptFailed value);
  Payload(AttemptChanged value);
  Payload(AttemptProgress value);
  Payload(AttemptRestarted value);
  Payload(AttemptCompleted value);
  Payload(MessageNotes value);
  Payload(Observations value);
  Payload(Reflections value);
  Payload(Promotion value);
  Payload(Garden value);
  Payload(Split value);
  Payload(TurnSummaries value);

  Payload();  // a default stage_work_captured, as the variant makes
  Payload(const Payload& other);
  Payload(Payload&& other) noexcept;
  Payload& operator=(const Payload& other);
  Payload& operator=(Payload&& other) noexcept;
  ~Payload();

  friend bool operator==(const Payload& a, const Payload& b);
};

inline constexpr std::size_t kKinds = std::variant_size_v<PayloadVariant>;

// The tag of a payload's kind ("stage_work_captured" … "turn_summaries").
std::string_view kind(const Payload& payload);

// The schema level, 1 to 11: fixed by kind, except attempt_completed (7 with
// a tool part, else 3) and base (from what its state holds; never 4 or 10).
std::uint16_t schema(const Payload& payload);

// Compact JSON text, or the same members as a Value. Fails only when a payload
// holds a path that is not UTF-8 (a captured attempt's folder); nothing is
// written then.
tl::expected<std::string, json::Error> write_text(const Payload& payload);
tl::expected<json::Value, json::Error> write_value(const Payload& payload);
// A payload from JSON text (nesting up to state::kReadDepth) or from a Value.
tl::expected<Payload, json::Error> read_text(std::string_view text);
tl::expected<Payload, json::Error> read_value(const json::Value& value);

#define MEMORY_DOMAIN_PAYLOAD_RECORD(T) const json::Record<T>& describe(json::Tag<T>);
#define MEMORY_DOMAIN_PAYLOAD_RECORD_CAN_FAIL(T) \
  const json::Record<T, json::kWritesCanFail>& describe(json::Tag<T>);
MEMORY_DOMAIN_PAYLOAD_RECORD(StageWorkChanged)
MEMORY_DOMAIN_PAYLOAD_RECORD(Genesis)
MEMORY_DOMAIN_PAYLOAD_RECORD(Config)
MEMORY_DOMAIN_PAYLOAD_RECORD(Renamed)
MEMORY_DOMAIN_PAYLOAD_RECORD(ViewerNoteSuggested)
MEMORY_DOMAIN_PAYLOAD_RECORD(ViewerNoteDecided)
MEMORY_DOMAIN_PAYLOAD_RECORD(ConversationStarted)
MEMORY_DOMAIN_PAYLOAD_RECORD(ConversationChanged)
MEMORY_DOMAIN_PAYLOAD_RECORD(ConversationRemoved)
MEMORY_DOMAIN_PAYLOAD_RECORD(Message)
MEMORY_DOMAIN_PAYLOAD_RECORD(CanonicalMessage)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptExecutionStarted)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptApprovalUpdated)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptToolUpdated)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptFailed)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptChanged)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptProgress)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptRestarted)
MEMORY_DOMAIN_PAYLOAD_RECORD(AttemptCompleted)
MEMORY_DOMAIN_PAYLOAD_RECORD(MessageNotes)
MEMORY_DOMAIN_PAYLOAD_RECORD(Observations)
MEMORY_DOMAIN_PAYLOAD_RECORD(Reflections)
MEMORY_DOMAIN_PAYLOAD_RECORD(Promotion)
MEMORY_DOMAIN_PAYLOAD_RECORD(Garden)
MEMORY_DOMAIN_PAYLOAD_RECORD(Split)
MEMORY_DOMAIN_PAYLOAD_RECORD(TurnSummaries)
MEMORY_DOMAIN_PAYLOAD_RECORD(StageWorkCaptured)
MEMORY_DOMAIN_PAYLOAD_RECORD_CAN_FAIL(Base)
MEMORY_DOMAIN_PAYLOAD_RECORD_CAN_FAIL(AttemptStarted)
#undef MEMORY_DOMAIN_PAYLOAD_RECORD
#undef MEMORY_DOMAIN_PAYLOAD_RECORD_CAN_FAIL
const json::Union<Payload, json::kWritesCanFail>& describe(json::Tag<Payload>);

}  // namespace memory_domain::dag::payload

template <>
struct platform::json::Codec<memory_domain::dag::payload::SlugPair> {
  static bool read(memory_domain::dag::payload::SlugPair& out, Node in, ReadContext& cx);
  static bool write(const memory_domain::dag::payload::SlugPair& in, Sink& out);
};
