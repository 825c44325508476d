/*
 * Creates text and reasoning parts, gives uniform access to the parts of a message, puts them in
 * listing order and describes them to the JSON codec. MessagePart holds one of twelve part types
 * in a variant; its accessors visit whichever is present, and part_listed_before builds on order()
 * and id() to compare two parts of different types. sort_parts applies that comparison to a whole
 * list. The describe overloads then supply one static table per record, and the final union
 * selects among them by the type key.
 */
#include "brenvik_message/session_record/part.hpp"

#include <algorithm>

#include <brenvik_protocol/identity.hpp>

namespace brenvik_message::session_record {

using brenvik_protocol::identity::Identifier;
using brenvik_protocol::identity::unix_millis_now;

// Leaves the end time empty, so a new part carries a start stamp alone until its end is set.
PartTime PartTime::started() { return PartTime{unix_millis_now(), std::nullopt}; }

// The three parameters share one type, so swapped arguments compile unnoticed. No order is
// assigned here: unless the caller sets one, a part whose order is empty is listed by id, after
// all numbered parts.
TextPart TextPart::create(std::string session_id, std::string message_id, std::string text) {
  TextPart part;
  part.id = Identifier::part();
  part.session_id = std::move(session_id);
  part.message_id = std::move(message_id);
  part.text = std::move(text);
  part.time = PartTime::started();
  return part;
}

// Follows the same steps as TextPart::create, including the start stamp and the order left
// unassigned; only the type of part differs.
ReasoningPart ReasoningPart::create(std::string session_id, std::string message_id, std::string text) {
  ReasoningPart part;
  part.id = Identifier::part();
  part.session_id = std::move(session_id);
  part.message_id = std::move(message_id);
  part.text = std::move(text);
  part.time = PartTime::started();
  return part;
}

// Requires an id member in every alternative, the file and tool parts included. The explicit
// reference return type keeps the lambda from returning a copy, which would leave the caller with
// a dangling reference. Switching kind to another alternative ends the life of the returned
// string.
const std::string& MessagePart::id() const {
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, kind);
}

const std::string& MessagePart::session_id() const {
  return std::visit([](const auto& p) -> const std::string& { return p.session_id; }, kind);
}

const std::string& MessagePart::message_id() const {
  return std::visit([](const auto& p) -> const std::string& { return p.message_id; }, kind);
}

// Gives part_listed_before one question to ask of every part: the result is empty both for a type
// that has no order member and for one whose order is not set, and the two cases sort alike.
std::optional<std::uint32_t> MessagePart::order() const {
  return std::visit(
      [](const auto& p) -> std::optional<std::uint32_t> {
        // The check is made at compile time for each alternative. Because p has a deduced type, a
        // missing member makes the requires-expression false instead of stopping the build. The
        // price is that renaming order in one part type would still compile and would silently
        // turn that type into an unordered one.
        if constexpr (requires { p.order; }) {
          return p.order;
        } else {
          return std::nullopt;
        }
      },
      kind);
}

// Parts with an order come first, by ascending number; parts without one follow, by id. For
// example, an unordered "b", order 7, an unordered "a" and order 3 are listed as 3, 7, "a", "b".
// Ids are compared as text, not as numbers, so "p10" precedes "p9". The result is a strict weak
// ordering, which the standard sort algorithms demand; any change here must keep it so.
bool part_listed_before(const MessagePart& a, const MessagePart& b) {
  const auto order_a = a.order();
  const auto order_b = b.order();
  // Reached when exactly one side has an order, and that side goes first, whatever its number. If
  // a has order 9 and b has none the result is true; with the two swapped it is false.
  if (order_a.has_value() != order_b.has_value()) return order_a.has_value();
  // Both sides have an order at this point, so reading *order_b is valid as well. Equal numbers
  // give false in both directions, which makes the parts equivalent; their ids are not used to
  // break the tie.
  if (order_a.has_value()) return *order_a < *order_b;
  // std::string compares its bytes as unsigned char, a prefix first.
  return a.id() < b.id();
}

void sort_parts(std::vector<MessagePart>& parts) {
  // Stability matters for parts with equal order numbers: the comparison calls them equivalent, so
  // they keep the sequence they had in the vector. With std::sort their relative places would be
  // unspecified. An empty vector is left as it is.
  std::stable_sort(parts.begin(), parts.end(), part_listed_before);
}

}  // namespace brenvik_message::session_record

namespace brenvik_message::session_record {

namespace json = platform::json;

const json::Record<PartTime>& describe(json::Tag<PartTime>) {
  static const json::Record<PartTime> r{"PartTime",
                                        {
                                            json::field("start", &PartTime::start),
                                            json::field("end", &PartTime::end),
                                        }};
  return r;
}

const json::Record<TextPart>& describe(json::Tag<TextPart>) {
  using P = TextPart;
  static const json::Record<P> r{"TextPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("text", &P::text),
                                     json::field("synthetic", &P::synthetic),
                                     json::field("ignored", &P::ignored),
                                     json::field("time", &P::time),
                                     json::field("metadata", &P::metadata),
                                     json::field("order", &P::order, json::may_end_array),
                                 }};
  return r;
}

const json::Record<ReasoningPart>& describe(json::Tag<ReasoningPart>) {
  using P = ReasoningPart;
  static const json::Record<P> r{"ReasoningPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("text", &P::text),
                                     json::field("time", &P::time),
                                     json::field("order", &P::order, json::may_end_array),
                                 }};
  return r;
}

// Holds just the three ids that the MessagePart accessors need. From this table down to
// CompactionPart no record lists an order key, so the JSON of these parts carries no explicit
// position.
const json::Record<StepStartPart>& describe(json::Tag<StepStartPart>) {
  using P = StepStartPart;
  static const json::Record<P> r{"StepStartPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                 }};
  return r;
}

const json::Record<StepFinishPart>& describe(json::Tag<StepFinishPart>) {
  using P = StepFinishPart;
  static const json::Record<P> r{"StepFinishPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("reason", &P::reason),
                                     json::field("snapshot", &P::snapshot),
                                     json::field("cost", &P::cost),
                                     json::field("tokens", &P::tokens),
                                 }};
  return r;
}

const json::Record<SnapshotPart>& describe(json::Tag<SnapshotPart>) {
  using P = SnapshotPart;
  static const json::Record<P> r{"SnapshotPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("snapshot", &P::snapshot),
                                 }};
  return r;
}

const json::Record<PatchPart>& describe(json::Tag<PatchPart>) {
  using P = PatchPart;
  static const json::Record<P> r{"PatchPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("patch", &P::patch),
                                 }};
  return r;
}

const json::Record<SubtaskPart>& describe(json::Tag<SubtaskPart>) {
  using P = SubtaskPart;
  static const json::Record<P> r{"SubtaskPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("subtask_session_id", &P::subtask_session_id),
                                 }};
  return r;
}

const json::Record<AgentPart>& describe(json::Tag<AgentPart>) {
  using P = AgentPart;
  static const json::Record<P> r{"AgentPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("agent", &P::agent),
                                 }};
  return r;
}

const json::Record<RetryPart>& describe(json::Tag<RetryPart>) {
  using P = RetryPart;
  static const json::Record<P> r{"RetryPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("reason", &P::reason),
                                 }};
  return r;
}

// The six fields between message_id and summary are marked json::defaulted; the three ids and the
// summary follow the codec's plain field rule.
const json::Record<CompactionPart>& describe(json::Tag<CompactionPart>) {
  using P = CompactionPart;
  static const json::Record<P> r{"CompactionPart",
                                 {
                                     json::field("id", &P::id),
                                     json::field("session_id", &P::session_id),
                                     json::field("message_id", &P::message_id),
                                     json::field("original_message_id", &P::original_message_id, json::defaulted),
                                     json::field("compaction_type", &P::compaction_type, json::defaulted),
                                     json::field("messages_before", &P::messages_before, json::defaulted),
                                     json::field("messages_after", &P::messages_after, json::defaulted),
                                     json::field("tokens_before", &P::tokens_before, json::defaulted),
                                     json::field("tokens_after", &P::tokens_after, json::defaulted),
                                     json::field("summary", &P::summary),
                                 }};
  return r;
}

const json::Union<MessagePart::Kind>& describe(json::Tag<MessagePart::Kind>) {
  // These names pair with the alternatives of Kind by position, so a new part type must be
  // inserted at the same place in both lists. Counting from zero, "tool" is 2 and "file" is 3, and
  // their tables live with ToolPart and FilePart. The names are what the JSON stores under type,
  // so changing the spelling of one, such as the hyphen in "step-start", would stop existing
  // records from matching.
  static const json::Union<MessagePart::Kind> u{"MessagePart",
                                                json::internally_tagged("type"),
                                                {"text", "reasoning", "tool", "file", "step-start", "step-finish",
                                                 "snapshot", "patch", "subtask", "agent", "retry", "compaction"}};
  return u;
}

}  // namespace brenvik_message::session_record
