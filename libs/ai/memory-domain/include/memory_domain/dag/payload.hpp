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
#include <vector>

#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

#include "memory_domain/models.hpp"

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

}  // namespace memory_domain::dag::payload
