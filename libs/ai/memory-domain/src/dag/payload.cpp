/*
 * Gives each kind of ledger payload its JSON form, its tag and its schema number. A `describe`
 * function lists the fields of one record, the union near the end joins the kinds under the member
 * `kind`, and the read and write functions work on that union. The tags, the union's names and the
 * variant's alternatives must stay in one order, since an alternative's index picks its tag.
 * Node::create stores the schema number and it selects the text a node's id is hashed from, so the
 * field names listed here, and for schema 1 their order too, bear on the ids.
 */
#include "memory_domain/dag/payload.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

namespace memory_domain::dag::payload {

// The `describe` functions here share one pattern: the record is a function-local static, built on
// the first call, which the language makes safe between threads, and the returned reference stays
// valid while the program runs. Building it on demand also means that no other static initializer
// can reach it too early.
const json::Record<ObservationDraft>& describe(json::Tag<ObservationDraft>) {
  using R = ObservationDraft;
  static const json::Record<R> r{"ObservationDraft",
                                 {
                                     json::field("text", &R::text),
                                     json::field("kind", &R::kind),
                                     json::field("speaker", &R::speaker),
                                     json::field("certainty", &R::certainty),
                                     json::field("source_message_ids", &R::source_message_ids),
                                 }};
  return r;
}

const json::Record<ReflectionDraft>& describe(json::Tag<ReflectionDraft>) {
  using R = ReflectionDraft;
  static const json::Record<R> r{"ReflectionDraft",
                                 {
                                     json::field("text", &R::text),
                                     json::field("kind", &R::kind),
                                     json::field("observation_ids", &R::observation_ids),
                                     json::field("confidence", &R::confidence),
                                     json::field("promote", &R::promote),
                                     json::field("reason", &R::reason),
                                 }};
  return r;
}

const json::Record<PolicyDecision>& describe(json::Tag<PolicyDecision>) {
  using R = PolicyDecision;
  static const json::Record<R> r{"PolicyDecision",
                                 {
                                     json::field("id", &R::id),
                                     json::field("promote", &R::promote),
                                     json::field("reason", &R::reason),
                                 }};
  return r;
}

const json::Record<NoteCharge>& describe(json::Tag<NoteCharge>) {
  using R = NoteCharge;
  static const json::Record<R> r{"NoteCharge",
                                 {
                                     json::field("stage", &R::stage),
                                     json::field("input_tokens", &R::input_tokens),
                                     json::field("output_tokens", &R::output_tokens),
                                     json::field("calls", &R::calls),
                                 }};
  return r;
}

const json::Record<MessageNote>& describe(json::Tag<MessageNote>) {
  using R = MessageNote;
  static const json::Record<R> r{"MessageNote",
                                 {
                                     json::field("message_id", &R::message_id),
                                     json::field("charge", &R::charge, json::may_end_array),
                                     json::field("context_tokens", &R::context_tokens, json::may_end_array),
                                     json::field("lookups", &R::lookups, json::may_end_array),
                                 }};
  return r;
}

const json::Record<TurnSummary>& describe(json::Tag<TurnSummary>) {
  using R = TurnSummary;
  static const json::Record<R> r{"TurnSummary",
                                 {
                                     json::field("key", &R::key),
                                     json::field("summary", &R::summary),
                                 }};
  return r;
}

namespace {

// Exists only to read the outer object around the drafts; `read_observer_answer` takes the list
// out and the wrapper goes no further.
struct ObserverAnswer {
  std::vector<ObservationDraft> observations;
};

const json::Record<ObserverAnswer>& describe(json::Tag<ObserverAnswer>) {
  static const json::Record<ObserverAnswer> r{"ObserverOutput",
                                              {json::field("observations", &ObserverAnswer::observations)}};
  return r;
}

}  // namespace

const json::Record<ReflectorAnswer>& describe(json::Tag<ReflectorAnswer>) {
  using R = ReflectorAnswer;
  static const json::Record<R> r{"ReflectorOutput",
                                 {
                                     json::field("reflections", &R::reflections),
                                     json::field("discard_observation_ids", &R::discard_observation_ids),
                                 }};
  return r;
}

// An answer with an empty list is a success with no drafts; only text that does not read as the
// record gives an error. The default parse options apply here, not the depth limit that
// `read_text` sets for stored payloads.
tl::expected<std::vector<ObservationDraft>, json::Error> read_observer_answer(std::string_view text) {
  auto answer = json::read_text<ObserverAnswer>(text);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return std::move(answer->observations);
}

// Hands back the whole record, unlike the observer's reader, because the discarded ids are needed
// along with the reflections.
tl::expected<ReflectorAnswer, json::Error> read_reflector_answer(std::string_view text) {
  return json::read_text<ReflectorAnswer>(text);
}


// ---------------------------------------------------------------------------
// Payload kinds
const json::Record<StageWorkCaptured>& describe(json::Tag<StageWorkCaptured>) {
  using R = StageWorkCaptured;
  static const json::Record<R> r{"StageWorkCaptured",
      {
          json::field("captured", &R::captured),
      }};
  return r;
}

// An absent `result` or `error` is written as null and not left out, so both keys are part of the
// text that a node's hash covers.
const json::Record<StageWorkChanged>& describe(json::Tag<StageWorkChanged>) {
  using R = StageWorkChanged;
  static const json::Record<R> r{"StageWorkChanged",
      {
          json::field("work_id", &R::work_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("phase", &R::phase),
          json::field("result", &R::result, json::null_when_absent),
          json::field("error", &R::error, json::null_when_absent),
      }};
  return r;
}

// A schema 1 kind, so Node hashes it without sorting its keys. Swapping `name` and `config` here
// would change the hashed text of genesis nodes already stored, and `verify` would then fail for
// them. The same holds for the other kinds that SchemaOf puts at 1.
const json::Record<Genesis>& describe(json::Tag<Genesis>) {
  using R = Genesis;
  static const json::Record<R> r{"Genesis",
      {
          json::field("name", &R::name),
          json::field("config", &R::config),
      }};
  return r;
}

// The state inside may refuse to be written, hence `kWritesCanFail`. The mark carries upward: the
// Payload union and Node's record bear it too, which is why the write functions return an expected
// and Node's hashed text has a branch for failure.
const json::Record<Base, json::kWritesCanFail>& describe(json::Tag<Base>) {
  using R = Base;
  static const json::Record<R, json::kWritesCanFail> r{"Base",
      {
          json::field("state", &R::state),
      }};
  return r;
}

const json::Record<Config>& describe(json::Tag<Config>) {
  using R = Config;
  static const json::Record<R> r{"Config",
      {
          json::field("config", &R::config),
      }};
  return r;
}

const json::Record<Renamed>& describe(json::Tag<Renamed>) {
  using R = Renamed;
  static const json::Record<R> r{"Renamed",
      {
          json::field("name", &R::name),
      }};
  return r;
}

const json::Record<ViewerNoteSuggested>& describe(json::Tag<ViewerNoteSuggested>) {
  using R = ViewerNoteSuggested;
  static const json::Record<R> r{"ViewerNoteSuggested",
      {
          json::field("note_id", &R::note_id),
          json::field("handle", &R::handle),
          json::field("text", &R::text),
          json::field("source", &R::source),
      }};
  return r;
}

const json::Record<ViewerNoteDecided>& describe(json::Tag<ViewerNoteDecided>) {
  using R = ViewerNoteDecided;
  static const json::Record<R> r{"ViewerNoteDecided",
      {
          json::field("note_id", &R::note_id),
          json::field("approve", &R::approve),
      }};
  return r;
}

const json::Record<ConversationStarted>& describe(json::Tag<ConversationStarted>) {
  using R = ConversationStarted;
  static const json::Record<R> r{"ConversationStarted",
      {
          json::field("title", &R::title),
          json::field("source", &R::source),
          json::field("path", &R::path),
          json::field("created_at", &R::created_at),
      }};
  return r;
}

const json::Record<ConversationChanged>& describe(json::Tag<ConversationChanged>) {
  using R = ConversationChanged;
  static const json::Record<R> r{"ConversationChanged",
      {
          json::field("conversation_id", &R::conversation_id),
          json::field("title", &R::title),
          json::field("archived", &R::archived),
          json::field("pinned", &R::pinned),
          json::field("status", &R::status),
      }};
  return r;
}

const json::Record<ConversationRemoved>& describe(json::Tag<ConversationRemoved>) {
  using R = ConversationRemoved;
  static const json::Record<R> r{"ConversationRemoved",
      {
          json::field("conversation_id", &R::conversation_id),
          json::field("forget", &R::forget),
      }};
  return r;
}

// A text without `new_turn` still reads and the field takes its default; the canonical form of a
// message has no such allowance.
const json::Record<Message>& describe(json::Tag<Message>) {
  using R = Message;
  static const json::Record<R> r{"Message",
      {
          json::field("conversation_id", &R::conversation_id),
          json::field("role", &R::role),
          json::field("content", &R::content),
          json::field("created_at", &R::created_at),
          json::field("new_turn", &R::new_turn, json::defaulted),
      }};
  return r;
}

const json::Record<CanonicalMessage>& describe(json::Tag<CanonicalMessage>) {
  using R = CanonicalMessage;
  static const json::Record<R> r{"CanonicalMessage",
      {
          json::field("conversation_id", &R::conversation_id),
          json::field("record", &R::record),
          json::field("new_turn", &R::new_turn),
      }};
  return r;
}

// Besides a whole state, this is the other kind marked `kWritesCanFail`, so a caller cannot assume
// that only a `base` fails to write.
const json::Record<AttemptStarted, json::kWritesCanFail>& describe(json::Tag<AttemptStarted>) {
  using R = AttemptStarted;
  static const json::Record<R, json::kWritesCanFail> r{"AttemptStarted",
      {
          json::field("captured", &R::captured),
          json::field("user", &R::user),
      }};
  return r;
}

// Carries `heads` along with the revision because an execution claim is checked against the heads
// its node is made on, the check `attempt_parents` declares. The other attempt changes that follow
// name only the attempt and the revision they expect.
const json::Record<AttemptExecutionStarted>& describe(json::Tag<AttemptExecutionStarted>) {
  using R = AttemptExecutionStarted;
  static const json::Record<R> r{"AttemptExecutionStarted",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("config", &R::config),
          json::field("heads", &R::heads),
      }};
  return r;
}

const json::Record<AttemptApprovalUpdated>& describe(json::Tag<AttemptApprovalUpdated>) {
  using R = AttemptApprovalUpdated;
  static const json::Record<R> r{"AttemptApprovalUpdated",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("record", &R::record),
      }};
  return r;
}

const json::Record<AttemptToolUpdated>& describe(json::Tag<AttemptToolUpdated>) {
  using R = AttemptToolUpdated;
  static const json::Record<R> r{"AttemptToolUpdated",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("record", &R::record),
      }};
  return r;
}

const json::Record<AttemptFailed>& describe(json::Tag<AttemptFailed>) {
  using R = AttemptFailed;
  static const json::Record<R> r{"AttemptFailed",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("error", &R::error),
      }};
  return r;
}

const json::Record<AttemptChanged>& describe(json::Tag<AttemptChanged>) {
  using R = AttemptChanged;
  static const json::Record<R> r{"AttemptChanged",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("phase", &R::phase),
      }};
  return r;
}

const json::Record<AttemptProgress>& describe(json::Tag<AttemptProgress>) {
  using R = AttemptProgress;
  static const json::Record<R> r{"AttemptProgress",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("offset", &R::offset),
          json::field("delta", &R::delta),
      }};
  return r;
}

const json::Record<AttemptRestarted>& describe(json::Tag<AttemptRestarted>) {
  using R = AttemptRestarted;
  static const json::Record<R> r{"AttemptRestarted",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("offset", &R::offset),
      }};
  return r;
}

// The one kind besides `base` whose schema depends on its content: a tool part in `record` raises
// it from 3 to 7.
const json::Record<AttemptCompleted>& describe(json::Tag<AttemptCompleted>) {
  using R = AttemptCompleted;
  static const json::Record<R> r{"AttemptCompleted",
      {
          json::field("attempt_id", &R::attempt_id),
          json::field("expected_revision", &R::expected_revision),
          json::field("record", &R::record),
          json::field("usage", &R::usage),
      }};
  return r;
}

const json::Record<MessageNotes>& describe(json::Tag<MessageNotes>) {
  using R = MessageNotes;
  static const json::Record<R> r{"MessageNotes",
      {
          json::field("notes", &R::notes),
      }};
  return r;
}

const json::Record<Observations>& describe(json::Tag<Observations>) {
  using R = Observations;
  static const json::Record<R> r{"Observations",
      {
          json::field("batch", &R::batch),
          json::field("drafts", &R::drafts),
      }};
  return r;
}

const json::Record<Reflections>& describe(json::Tag<Reflections>) {
  using R = Reflections;
  static const json::Record<R> r{"Reflections",
      {
          json::field("batch", &R::batch),
          json::field("drafts", &R::drafts),
          json::field("discard", &R::discard),
      }};
  return r;
}

const json::Record<Promotion>& describe(json::Tag<Promotion>) {
  using R = Promotion;
  static const json::Record<R> r{"Promotion",
      {
          json::field("decisions", &R::decisions),
          json::field("ops", &R::ops),
      }};
  return r;
}

const json::Record<Garden>& describe(json::Tag<Garden>) {
  using R = Garden;
  static const json::Record<R> r{"Garden",
      {
          json::field("ops", &R::ops),
          json::field("pairs", &R::pairs),
          json::field("mentions", &R::mentions),
      }};
  return r;
}

const json::Record<Split>& describe(json::Tag<Split>) {
  using R = Split;
  static const json::Record<R> r{"Split",
      {
          json::field("slug", &R::slug),
          json::field("parts", &R::parts),
          json::field("by", &R::by),
      }};
  return r;
}

const json::Record<TurnSummaries>& describe(json::Tag<TurnSummaries>) {
  using R = TurnSummaries;
  static const json::Record<R> r{"TurnSummaries",
      {
          json::field("summaries", &R::summaries),
      }};
  return r;
}

namespace {

// Indexed by the variant's `index()`, so each tag must stand at the position of its type among the
// alternatives. Index 0 is `stage_work_captured` and index 2 is `genesis`. These strings are also
// the stored values of `kind`, so renaming one would leave ledgers that use it unreadable.
constexpr std::string_view kTags[] = {
    "stage_work_captured",
    "stage_work_changed",
    "genesis",
    "base",
    "config",
    "renamed",
    "viewer_note_suggested",
    "viewer_note_decided",
    "conversation_started",
    "conversation_changed",
    "conversation_removed",
    "message",
    "canonical_message",
    "attempt_started",
    "attempt_execution_started",
    "attempt_approval_updated",
    "attempt_tool_updated",
    "attempt_failed",
    "attempt_changed",
    "attempt_progress",
    "attempt_restarted",
    "attempt_completed",
    "message_notes",
    "observations",
    "reflections",
    "promotion",
    "garden",
    "split",
    "turn_summaries",
};
// Catches a kind added without a tag, or the reverse, but only by count: two tags that changed
// places would still compile.
static_assert(std::size(kTags) == kKinds);

}  // namespace

// The variant's own members, compiled here once (see the header).
static_assert(std::is_nothrow_move_constructible_v<PayloadVariant> &&
                  std::is_nothrow_move_assignable_v<PayloadVariant>,
              "Payload's moves are declared noexcept, as the variant's are");
// A default Payload holds the variant's first alternative, not an empty state, so `kind` gives
// `stage_work_captured` for it.
Payload::Payload() = default;
Payload::Payload(const Payload& other) = default;
Payload::Payload(Payload&& other) noexcept = default;
Payload& Payload::operator=(const Payload& other) = default;
Payload& Payload::operator=(Payload&& other) noexcept = default;
Payload::~Payload() = default;

// Naming the type with `in_place_type` picks the alternative outright, with no overload resolution
// among the kinds. It compiles only while each type occurs once in the variant. The value is taken
// by copy or move and then moved in, so a caller that passes a temporary pays for no copy.
#define MEMORY_DOMAIN_PAYLOAD_KIND(T) \
  Payload::Payload(T value) : PayloadVariant(std::in_place_type<T>, std::move(value)) {}
MEMORY_DOMAIN_PAYLOAD_KIND(StageWorkCaptured)
MEMORY_DOMAIN_PAYLOAD_KIND(StageWorkChanged)
MEMORY_DOMAIN_PAYLOAD_KIND(Genesis)
MEMORY_DOMAIN_PAYLOAD_KIND(Base)
MEMORY_DOMAIN_PAYLOAD_KIND(Config)
MEMORY_DOMAIN_PAYLOAD_KIND(Renamed)
MEMORY_DOMAIN_PAYLOAD_KIND(ViewerNoteSuggested)
MEMORY_DOMAIN_PAYLOAD_KIND(ViewerNoteDecided)
MEMORY_DOMAIN_PAYLOAD_KIND(ConversationStarted)
MEMORY_DOMAIN_PAYLOAD_KIND(ConversationChanged)
MEMORY_DOMAIN_PAYLOAD_KIND(ConversationRemoved)
MEMORY_DOMAIN_PAYLOAD_KIND(Message)
MEMORY_DOMAIN_PAYLOAD_KIND(CanonicalMessage)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptStarted)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptExecutionStarted)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptApprovalUpdated)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptToolUpdated)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptFailed)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptChanged)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptProgress)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptRestarted)
MEMORY_DOMAIN_PAYLOAD_KIND(AttemptCompleted)
MEMORY_DOMAIN_PAYLOAD_KIND(MessageNotes)
MEMORY_DOMAIN_PAYLOAD_KIND(Observations)
MEMORY_DOMAIN_PAYLOAD_KIND(Reflections)
MEMORY_DOMAIN_PAYLOAD_KIND(Promotion)
MEMORY_DOMAIN_PAYLOAD_KIND(Garden)
MEMORY_DOMAIN_PAYLOAD_KIND(Split)
MEMORY_DOMAIN_PAYLOAD_KIND(TurnSummaries)
#undef MEMORY_DOMAIN_PAYLOAD_KIND

bool operator==(const Payload& a, const Payload& b) {
  // The casts are needed: comparing `a` and `b` as Payloads would call this same operator again
  // without end. The variant's own comparison looks at the index first, so payloads of two kinds
  // are unequal whatever they hold.
  return static_cast<const PayloadVariant&>(a) == static_cast<const PayloadVariant&>(b);
}

// The tag sits among the payload's own members, so a rename to `x` reads as an object with `kind`
// set to `renamed` and `name` set to `x`. A payload struct therefore must not have a top-level
// field called `kind`; the drafts may, as they are nested deeper. The names pair with the
// variant's alternatives by position and repeat kTags, so a new kind has to be added to both lists
// at the same place.
const json::Union<Payload, json::kWritesCanFail>& describe(json::Tag<Payload>) {
  static const json::Union<Payload, json::kWritesCanFail> u{
      "Payload", json::internally_tagged("kind"),
      {"stage_work_captured", "stage_work_changed", "genesis", "base", "config", "renamed", "viewer_note_suggested", "viewer_note_decided", "conversation_started", "conversation_changed", "conversation_removed", "message", "canonical_message", "attempt_started", "attempt_execution_started", "attempt_approval_updated", "attempt_tool_updated", "attempt_failed", "attempt_changed", "attempt_progress", "attempt_restarted", "attempt_completed", "message_notes", "observations", "reflections", "promotion", "garden", "split", "turn_summaries"}};
  return u;
}

// The index must lie within the table. Copy and move assignment cannot leave the variant without a
// value, because the moves asserted above do not throw: a copy that may throw is built aside first
// or assigned to the value already held.
std::string_view kind(const Payload& payload) { return kTags[payload.index()]; }

namespace {

// One tool part anywhere in the record is enough; a record without parts gives false.
bool has_tool_part(const MessageWithParts& record) {
  return std::any_of(record.parts.begin(), record.parts.end(), [](const auto& part) {
    return part.template get_if<brenvik_message::session_record::ToolPart>() != nullptr;
  });
}

// The highest family of content that a whole state holds; the tests run from
// the highest level down and the first that holds gives the level.
std::uint16_t base_schema(const state::MemoryState& s) {
  // Attempts are kept as key and value pairs, so the test is given the value alone. With no
  // attempts it is false, and the search falls through to the lower levels.
  const auto any_attempt = [&](auto&& test) {
    return std::any_of(s.attempts.begin(), s.attempts.end(), [&](const auto& entry) { return test(entry.second); });
  };
  const auto any_message = [&](auto&& test) { return std::any_of(s.messages.begin(), s.messages.end(), test); };
  if (!s.viewer_notes.empty() || any_message([](const models::Message& m) { return !m.audience.is_host(); }))
    return 11;
  // Finished stage work counts as well: the test asks only whether entries exist, not what phase
  // they are in.
  if (!s.stage_work.empty()) return 9;
  if (any_attempt([](const attempt::AttemptState& a) { return !a.approvals.empty(); })) return 8;
  if (any_attempt([](const attempt::AttemptState& a) { return !a.tools.empty(); })) return 7;
  if (any_attempt([](const attempt::AttemptState& a) { return a.captured.attempt.error.has_value(); })) return 6;
  if (any_attempt([](const attempt::AttemptState& a) { return a.execution.has_value(); })) return 5;
  // A memory id or binding alone is enough for 3, even when the state holds no attempt.
  if (!s.attempts.empty() || s.memory_id || s.memory_binding) return 3;
  if (any_message([](const models::Message& m) { return m.canonical.has_value(); })) return 2;
  return 1;
}

// Overload resolution does the choosing: a kind with its own overload gets that number, and the
// generic one at the end takes the rest. A new kind without an overload therefore compiles and
// gets 1, which also makes Node hash it with unsorted keys, so its number has to be decided on
// purpose.
struct SchemaOf {
  std::uint16_t operator()(const StageWorkCaptured&) const { return 9; }
  std::uint16_t operator()(const StageWorkChanged&) const { return 9; }
  std::uint16_t operator()(const Base& p) const { return base_schema(p.state); }
  std::uint16_t operator()(const Renamed&) const { return 10; }
  std::uint16_t operator()(const ViewerNoteSuggested&) const { return 11; }
  std::uint16_t operator()(const ViewerNoteDecided&) const { return 11; }
  std::uint16_t operator()(const CanonicalMessage&) const { return 2; }
  std::uint16_t operator()(const AttemptStarted&) const { return 3; }
  std::uint16_t operator()(const AttemptExecutionStarted&) const { return 5; }
  std::uint16_t operator()(const AttemptApprovalUpdated&) const { return 8; }
  std::uint16_t operator()(const AttemptToolUpdated&) const { return 7; }
  std::uint16_t operator()(const AttemptFailed&) const { return 6; }
  std::uint16_t operator()(const AttemptChanged&) const { return 3; }
  std::uint16_t operator()(const AttemptProgress&) const { return 3; }
  std::uint16_t operator()(const AttemptRestarted&) const { return 4; }
  std::uint16_t operator()(const AttemptCompleted& p) const { return has_tool_part(p.record) ? 7 : 3; }
  // genesis, config, conversations, plain messages and consolidation results.
  std::uint16_t operator()(const auto&) const { return 1; }
};

}  // namespace

// Called once when a node is created. Later checks use the number stored in the node and do not
// work it out again, so a changed number here affects the text of new nodes and not that of nodes
// already written.
std::uint16_t schema(const Payload& payload) { return std::visit(SchemaOf{}, payload); }

// The error side is real for these two: a `base` or an `attempt_started` may hold something that
// cannot be written.
tl::expected<std::string, json::Error> write_text(const Payload& payload) { return json::try_write_text(payload); }
tl::expected<json::Value, json::Error> write_value(const Payload& payload) { return json::try_write_value(payload); }

// Uses the same depth limit as the reader of whole ledger lines, in place of the parser's default,
// because a `base` payload nests a full state.
tl::expected<Payload, json::Error> read_text(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = state::kReadDepth;
  return json::read_text<Payload>(text, options);
}
// Takes a value that is already parsed, so there is no depth limit to set at this point.
tl::expected<Payload, json::Error> read_value(const json::Value& value) { return json::read_value<Payload>(value); }

}  // namespace memory_domain::dag::payload

namespace platform::json {

using memory_domain::dag::payload::SlugPair;

// A pair is stored as a bare array of two strings, first then second, with no keys. The order of
// the two therefore carries meaning and must match in `write`.
bool Codec<SlugPair>::read(SlugPair& out, Node in, ReadContext& cx) {
  static constexpr std::string_view kExpect = "an array of two strings";
  if (in.kind() != Kind::kArray) return cx.invalid_type(in, kExpect);
  // Checked before the iterator is used, so both elements exist when they are read below. Arrays
  // of one or three strings fail here and nothing is cut or filled in.
  if (in.size() != 2) return cx.fail(in, errors::invalid_length(in.size(), kExpect));
  auto it = in.elements().begin();
  // Writes straight into `out`, so when the second string fails the first has already been
  // replaced. A caller must not use the pair after a false result.
  if (!Codec<std::string>::read(out.first, *it, cx)) return false;
  ++it;
  return Codec<std::string>::read(out.second, *it, cx);
}

// Produces exactly the two-element array that `read` demands, even when the strings are empty.
bool Codec<SlugPair>::write(const SlugPair& in, Sink& out) {
  out.begin_array();
  out.string(in.first);
  out.string(in.second);
  out.end_array();
  return true;
}

}  // namespace platform::json
