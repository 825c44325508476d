/*
 * Creates conversations and messages with fresh ids, adds up token usage per stage, and defines
 * the JSON form of the model types. CanonicalRecord is a copy-on-write handle: copies share one
 * record until get() is asked for mutable access and clones it. The describe overloads supply the
 * enumeration and field tables, while the codec at the end reads and writes a CanonicalRecord
 * through the operations of the record it holds.
 */
#include "memory_domain/models.hpp"

#include <limits>

#include <brenvik_message/session_record/message_with_parts.hpp>

namespace memory_domain::models {

// Each generator passes its own prefix to ids::new_id. The create functions and the JSON defaults
// below call the same generators, so ids made either way have one form.
std::string conv_id() { return ids::new_id("conv"); }
std::string msg_id() { return ids::new_id("msg"); }
std::string obs_id() { return ids::new_id("obs"); }
std::string ref_id() { return ids::new_id("ref"); }
std::string claim_id() { return ids::new_id("clm"); }

CanonicalRecord::CanonicalRecord() = default;
CanonicalRecord::CanonicalRecord(Record record) : record_(std::make_shared<Record>(std::move(record))) {}
// Copying duplicates the shared pointer, not the record, so it is cheap however large the record
// is. Code that changes a record must therefore go through get() or emplace().
CanonicalRecord::CanonicalRecord(const CanonicalRecord& other) = default;
// A move hands over the pointer without touching the count and leaves the source empty.
CanonicalRecord::CanonicalRecord(CanonicalRecord&&) noexcept = default;
CanonicalRecord& CanonicalRecord::operator=(const CanonicalRecord& other) = default;
CanonicalRecord& CanonicalRecord::operator=(CanonicalRecord&&) noexcept = default;
CanonicalRecord::~CanonicalRecord() = default;

// Gives mutable access and first detaches from other holders. If b is a copy of a, the count is 2,
// so a.get() clones the record and b keeps the old one; a second a.get() finds a count of 1 and
// clones nothing. Returns null for an empty handle. Ask again after copying the handle, since a
// pointer taken earlier still refers to the record that both now share.
CanonicalRecord::Record* CanonicalRecord::get() {
  if (record_ != nullptr && record_.use_count() > 1) record_ = std::make_shared<Record>(*record_);
  return record_.get();
}

// Gives up this handle's share; other copies keep the record.
void CanonicalRecord::reset() { record_.reset(); }

// Replaces the record instead of clearing it in place, which would also wipe it for copies that
// share it. The new record has one owner, so the returned reference can be written to without a
// detach.
CanonicalRecord::Record& CanonicalRecord::emplace() {
  record_ = std::make_shared<Record>();
  return *record_;
}

bool operator==(const CanonicalRecord& a, const CanonicalRecord& b) {
  // Covers two handles on one record and two empty handles, and spares a deep comparison in both
  // cases. Past the next check both pointers are non-null, so they can be dereferenced.
  if (a.record_ == b.record_) return true;
  if (!a.record_ || !b.record_) return false;
  return *a.record_ == *b.record_;
}

// Sets the id, title, source and creation time; the remaining fields keep their member defaults.
Conversation Conversation::create(std::string title, std::string source) {
  Conversation c;
  c.id = conv_id();
  c.title = std::move(title);
  c.source = std::move(source);
  c.created_at = ids::now();
  return c;
}

// An empty conversation_id is allowed and leaves the message outside every conversation. The turn
// is stored as the caller gives it.
Message Message::create(std::optional<std::string> conversation_id, Speaker role, std::string content,
                        std::uint64_t turn) {
  Message m;
  m.id = msg_id();
  m.conversation_id = std::move(conversation_id);
  m.role = role;
  m.content = std::move(content);
  m.turn = turn;
  m.created_at = ids::now();
  return m;
}

namespace {

// The builtin returns true when the sum does not fit, and the result is then clamped to the
// maximum: maximum - 1 plus 5 gives the maximum, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// Adds to the running totals of one stage. An entry at 2 calls and 300 input tokens, charged with
// 1 call and 50 input tokens, ends at 3 and 350. Totals stop at the maximum, so they never fall
// back to small numbers.
void Message::charge(std::string_view stage, std::uint64_t input_tokens, std::uint64_t output_tokens,
                     std::uint64_t calls) {
  // Usage is created on the first charge, so a message that was never charged stays distinct from
  // one charged with zeros.
  if (!usage) usage.emplace();
  TokenUsage* entry = usage->find(stage);
  // The pointer is taken from the inserted element, so the additions below change the stored entry
  // and not a temporary.
  if (entry == nullptr) entry = &usage->insert_or_assign(std::string(stage), TokenUsage{});
  entry->calls = saturating_add(entry->calls, calls);
  entry->input_tokens = saturating_add(entry->input_tokens, input_tokens);
  entry->output_tokens = saturating_add(entry->output_tokens, output_tokens);
}

// ---- JSON forms -------------------------------------------------------------------
// Every enumeration also takes its index inside buffered content.

const json::Enum<ConversationStatus>& describe(json::Tag<ConversationStatus>) {
  // The strings are the JSON spelling of each status. Changing one changes the stored form, and
  // data written with the old spelling no longer matches.
  static const json::Enum<ConversationStatus> e{
      "ConversationStatus",
      {{ConversationStatus::kActive, "active"}, {ConversationStatus::kEnded, "ended"}},
      json::accept_index_when_buffered};
  return e;
}

const json::Enum<Speaker>& describe(json::Tag<Speaker>) {
  static const json::Enum<Speaker> e{"Speaker",
                                     {{Speaker::kUser, "user"},
                                      {Speaker::kAssistant, "assistant"},
                                      {Speaker::kTool, "tool"},
                                      {Speaker::kSystem, "system"}},
                                     json::accept_index_when_buffered};
  return e;
}

const json::Enum<ObservationKind>& describe(json::Tag<ObservationKind>) {
  // A new kind needs an entry here as well as in the enumeration, since this table is what links a
  // value to its JSON name.
  static const json::Enum<ObservationKind> e{"ObservationKind",
                                             {{ObservationKind::kFact, "fact"},
                                              {ObservationKind::kPreference, "preference"},
                                              {ObservationKind::kDecision, "decision"},
                                              {ObservationKind::kEvent, "event"},
                                              {ObservationKind::kTask, "task"},
                                              {ObservationKind::kCorrection, "correction"},
                                              {ObservationKind::kDeletion, "deletion"},
                                              {ObservationKind::kConfirmation, "confirmation"}},
                                             json::accept_index_when_buffered};
  return e;
}

const json::Enum<ObservationStatus>& describe(json::Tag<ObservationStatus>) {
  // MemoryState selects kOpen for its open-observation list and statistics, so reflected and
  // discarded observations drop out of both.
  static const json::Enum<ObservationStatus> e{"ObservationStatus",
                                               {{ObservationStatus::kOpen, "open"},
                                                {ObservationStatus::kReflected, "reflected"},
                                                {ObservationStatus::kDiscarded, "discarded"}},
                                               json::accept_index_when_buffered};
  return e;
}

const json::Enum<ReflectionStatus>& describe(json::Tag<ReflectionStatus>) {
  // MemoryState lists and counts kPending reflections; promoted and rejected ones are passed over.
  static const json::Enum<ReflectionStatus> e{"ReflectionStatus",
                                              {{ReflectionStatus::kPending, "pending"},
                                               {ReflectionStatus::kPromoted, "promoted"},
                                               {ReflectionStatus::kRejected, "rejected"}},
                                              json::accept_index_when_buffered};
  return e;
}

const json::Record<Conversation>& describe(json::Tag<Conversation>) {
  using R = Conversation;
  // An empty pinned is omitted on writing, and its default on reading fills the gap, so the two
  // options belong together.
  static const json::Record<R> r{
      "Conversation",
      {
          json::field("id", &R::id, json::defaulted_by([] { return conv_id(); })),
          json::field("title", &R::title),
          json::field("source", &R::source),
          json::field("path", &R::path, json::null_when_absent, json::may_end_array),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("started_turn", &R::started_turn, json::defaulted),
          json::field("status", &R::status, json::defaulted),
          json::field("archived", &R::archived, json::defaulted),
          json::field("pinned", &R::pinned, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

const json::Record<TokenUsage>& describe(json::Tag<TokenUsage>) {
  using R = TokenUsage;
  // Every counter has a default, so a stored entry may lack some of them.
  static const json::Record<R> r{"TokenUsage",
                                 {
                                     json::field("calls", &R::calls, json::defaulted),
                                     json::field("input_tokens", &R::input_tokens, json::defaulted),
                                     json::field("output_tokens", &R::output_tokens, json::defaulted),
                                 }};
  return r;
}

const json::Record<Message>& describe(json::Tag<Message>) {
  using R = Message;
  // The audience is written when it is not the host one. For an omitted key to read back
  // unchanged, a default-constructed audience must be the host audience. The canonical field has
  // no null option here because its codec below maps an empty handle to null itself.
  static const json::Record<R> r{
      "Message",
      {
          json::field("id", &R::id, json::defaulted_by([] { return msg_id(); })),
          json::field("conversation_id", &R::conversation_id, json::null_when_absent, json::may_end_array),
          json::field("role", &R::role),
          json::field("content", &R::content),
          json::field("turn", &R::turn),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("observed", &R::observed, json::defaulted),
          json::field("usage", &R::usage, json::null_when_absent, json::may_end_array),
          json::field("context_tokens", &R::context_tokens, json::null_when_absent, json::may_end_array),
          json::field("lookups", &R::lookups, json::null_when_absent, json::may_end_array),
          json::field("canonical", &R::canonical, json::may_end_array),
          json::field("audience", &R::audience, json::defaulted,
                      json::write_when([](const audience::Audience& a) { return !a.is_host(); })),
      }};
  return r;
}

const json::Record<Observation>& describe(json::Tag<Observation>) {
  using R = Observation;
  // The source_message_ids field is the link back to messages: MemoryState follows it to find an
  // observation's conversation. It has no default here, unlike id, created_at and status.
  static const json::Record<R> r{
      "Observation",
      {
          json::field("id", &R::id, json::defaulted_by([] { return obs_id(); })),
          json::field("text", &R::text),
          json::field("kind", &R::kind),
          json::field("speaker", &R::speaker),
          json::field("certainty", &R::certainty),
          json::field("source_message_ids", &R::source_message_ids),
          json::field("turn", &R::turn),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("status", &R::status, json::defaulted),
      }};
  return r;
}

const json::Record<Reflection>& describe(json::Tag<Reflection>) {
  using R = Reflection;
  // The observation_ids field ties a reflection to its observations and, through them, to
  // conversations. The reflection stores no conversation id of its own.
  static const json::Record<R> r{
      "Reflection",
      {
          json::field("id", &R::id, json::defaulted_by([] { return ref_id(); })),
          json::field("text", &R::text),
          json::field("kind", &R::kind),
          json::field("confidence", &R::confidence),
          json::field("observation_ids", &R::observation_ids),
          json::field("promote", &R::promote),
          json::field("reason", &R::reason),
          json::field("fast_lane", &R::fast_lane, json::defaulted),
          json::field("turn", &R::turn),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("status", &R::status, json::defaulted),
          json::field("status_reason", &R::status_reason, json::null_when_absent, json::may_end_array),
      }};
  return r;
}

}  // namespace memory_domain::models

namespace platform::json {

using memory_domain::models::CanonicalRecord;

// Null empties the handle and counts as success.
bool Codec<CanonicalRecord>::read(CanonicalRecord& out, Node in, ReadContext& cx) {
  if (in.is_null()) {
    out.reset();
    return true;
  }
  const TypeOps& ops = ops_of<CanonicalRecord::Record>();
  // Emplacing first means that no field of an earlier record survives and that copies sharing that
  // record are not altered. If the read fails, out holds the new record as far as it was filled,
  // not the previous one.
  return ops.read(ops.context, &out.emplace(), in, cx);
}

// The handle is const, so get() cannot be called on it and writing does not clone a shared record.
// An empty handle becomes null, which read() turns back into an empty handle.
bool Codec<CanonicalRecord>::write(const CanonicalRecord& in, Sink& out) {
  if (!in) {
    out.null();
    return true;
  }
  const TypeOps& ops = ops_of<CanonicalRecord::Record>();
  return ops.write(ops.context, &*in, out);
}

}  // namespace platform::json
