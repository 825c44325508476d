#pragma once
// The memory's records: conversations, messages with their token usage,
// observations and reflections, and their identifier helpers. Plain values
// (deep copies, field-by-field equality, floats compared as numbers); key
// tables in FORMAT.md. Any thread.
//
// Readers give a missing "id" a fresh identifier and a missing "created_at"
// the time of `ids::now`, both drawn per read in declaration order; inside a
// `SeedScope` they are deterministic. A hand-made record without an id thus
// gets a new one each time it is read; stored records always carry theirs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/audience.hpp"
#include "memory_domain/ids.hpp"

namespace brenvik_message::session_record {
struct MessageWithParts;
}

namespace memory_domain::models {

namespace json = platform::json;

// An optional session record held on the heap and shared by the copies of
// its message: copying a state or a chat's records copies a pointer. A
// record that is shared is never changed: `get` gives this message a copy of
// its own first, so no other holder sees the change. Copies may be read from
// any thread; one handle is not to be changed and read at once.
class CanonicalRecord {
 public:
  using Record = brenvik_message::session_record::MessageWithParts;

  CanonicalRecord();
  CanonicalRecord(Record record);  // NOLINT(google-explicit-constructor)
  CanonicalRecord(const CanonicalRecord& other);
  CanonicalRecord(CanonicalRecord&&) noexcept;
  CanonicalRecord& operator=(const CanonicalRecord& other);
  CanonicalRecord& operator=(CanonicalRecord&&) noexcept;
  ~CanonicalRecord();

  bool has_value() const { return record_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Record& operator*() const { return *record_; }
  const Record* operator->() const { return record_.get(); }
  // The record, shared with this message's copies (null without one).
  std::shared_ptr<const Record> shared() const { return record_; }
  // The record to change, this message's own.
  Record* get();
  void reset();
  Record& emplace();

  friend bool operator==(const CanonicalRecord& a, const CanonicalRecord& b);

 private:
  std::shared_ptr<Record> record_;
};

// `ids::new_id` with each record's prefix.
std::string conv_id();   // "conv_…", conversations
std::string msg_id();    // "msg_…", messages
std::string obs_id();    // "obs_…", observations
std::string ref_id();    // "ref_…", reflections
std::string claim_id();  // "clm_…", wiki claims

// ---- conversations ---------------------------------------------------------------

enum class ConversationStatus : std::uint8_t { kActive, kEnded };

struct Conversation {
  std::string id;
  std::string title;
  std::string source;               // "live" for a conversation held in the application
  std::optional<std::string> path;  // the imported transcript it was replayed from
  ids::Time created_at;
  std::uint64_t started_turn = 0;
  ConversationStatus status = ConversationStatus::kActive;
  bool archived = false;
  bool pinned = false;  // written only when true

  // A fresh id, the given texts as they are, created now.
  static Conversation create(std::string title, std::string source);
  // Whether `source` is exactly "live".
  bool is_live() const { return source == "live"; }

  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// ---- messages ---------------------------------------------------------------------

enum class Speaker : std::uint8_t { kUser, kAssistant, kTool, kSystem };

struct TokenUsage {
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct Message {
  std::string id;
  std::optional<std::string> conversation_id;
  Speaker role = Speaker::kUser;
  std::string content;
  std::uint64_t turn = 0;
  ids::Time created_at;
  bool observed = false;
  // Stage name to usage, in the order the stages were first charged. Absent
  // and empty differ and both survive writing and reading (null and {}).
  std::optional<json::OrderedMap<TokenUsage>> usage;
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::vector<std::string>> lookups;
  // The session form the message was made from, owned by this message alone.
  CanonicalRecord canonical;
  audience::Audience audience;  // written only when not the host

  // A fresh id, the given values, created now; not observed, no usage or
  // notes, the host's.
  static Message create(std::optional<std::string> conversation_id, Speaker role, std::string content,
                        std::uint64_t turn);

  // Adds one stage's spending (the argument order is not the field order); a
  // new stage goes last, a known one keeps its place. Sums stop at 2^64 − 1.
  void charge(std::string_view stage, std::uint64_t input_tokens, std::uint64_t output_tokens,
              std::uint64_t calls);

  friend bool operator==(const Message&, const Message&) = default;
};

// ---- observations and reflections -------------------------------------------------

enum class ObservationKind : std::uint8_t {
  kFact, kPreference, kDecision, kEvent, kTask, kCorrection, kDeletion, kConfirmation };
enum class ObservationStatus : std::uint8_t { kOpen, kReflected, kDiscarded };
enum class ReflectionStatus : std::uint8_t { kPending, kPromoted, kRejected };

struct Observation {
  std::string id;
  std::string text;
  ObservationKind kind = ObservationKind::kFact;
  Speaker speaker = Speaker::kUser;
  double certainty = 0;
  std::vector<std::string> source_message_ids;
  std::uint64_t turn = 0;
  ids::Time created_at;
  ObservationStatus status = ObservationStatus::kOpen;

  friend bool operator==(const Observation&, const Observation&) = default;
};

struct Reflection {
  std::string id;
  std::string text;
  ObservationKind kind = ObservationKind::kFact;
  double confidence = 0;
  std::vector<std::string> observation_ids;
  bool promote = false;
  std::string reason;
  bool fast_lane = false;
  std::uint64_t turn = 0;
  ids::Time created_at;
  ReflectionStatus status = ReflectionStatus::kPending;
  std::optional<std::string> status_reason;  // written as null when absent

  friend bool operator==(const Reflection&, const Reflection&) = default;
};

const json::Enum<ConversationStatus>& describe(json::Tag<ConversationStatus>);
const json::Enum<Speaker>& describe(json::Tag<Speaker>);
const json::Enum<ObservationKind>& describe(json::Tag<ObservationKind>);
const json::Enum<ObservationStatus>& describe(json::Tag<ObservationStatus>);
const json::Enum<ReflectionStatus>& describe(json::Tag<ReflectionStatus>);
const json::Record<Conversation>& describe(json::Tag<Conversation>);
const json::Record<TokenUsage>& describe(json::Tag<TokenUsage>);
const json::Record<Message>& describe(json::Tag<Message>);
const json::Record<Observation>& describe(json::Tag<Observation>);
const json::Record<Reflection>& describe(json::Tag<Reflection>);

}  // namespace memory_domain::models

// Absent reads from null and a missing key, and is left out when written.
template <>
struct platform::json::Codec<memory_domain::models::CanonicalRecord> {
  static constexpr bool kNullable = true;
  static bool read(memory_domain::models::CanonicalRecord& out, Node in, ReadContext& cx);
  static bool write(const memory_domain::models::CanonicalRecord& in, Sink& out);
  static bool is_absent(const void* in) {
    return !static_cast<const memory_domain::models::CanonicalRecord*>(in)->has_value();
  }
};
