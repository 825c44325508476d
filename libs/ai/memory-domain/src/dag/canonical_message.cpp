/*
 * Decides whether a canonical message record may enter the memory's graph, and derives from a
 * record the plain message that the memory keeps beside it. `record` checks one record against a
 * state; `new_record` runs it first, then requires unused identities and inputs that already have
 * nodes. `validate_payload` sends a single message to `new_record` and a base to `validate_base`,
 * while `validate_completion` compares tool parts with known tool facts before it ends in
 * `new_record`. Nothing here changes the state: the first failed check returns its text and later
 * checks do not run.
 */
#include "memory_domain/dag/canonical_message.hpp"

#include <cmath>
#include <unordered_set>

#include "lookup.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::canonical_message {

namespace {

namespace sr = brenvik_message::session_record;
using brenvik_protocol::execution::ToolEvidence;

// The next scalar value of UTF-8 text, or -1 for a malformed sequence.
long next_scalar(std::string_view text, std::size_t& at) {
  // Reads go through unsigned char because plain char may be signed, and bytes from 0x80 up would
  // then compare as negative. The caller must pass `at` below the text's size.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return text[at++] & 0x7F;
  std::size_t length = 0;
  long value = 0;
  long least = 0;
  // `least` is the smallest value that needs this length, so the check after the loop can refuse
  // overlong forms. Leads 0xC0 and 0xC1 could only start such forms and are left out.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07, least = 0x10000;
  else return -1;
  if (text.size() - at < length) return -1;
  // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130, then 8364, which is
  // U+20AC.
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(at + i);
    if ((c & 0xC0) != 0x80) return -1;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  // `at` moves only on success, so after -1 it still points at the malformed lead byte.
  at += length;
  return value;
}

// The code points with the Unicode White_Space property. The zero width space U+200B is not one of
// them and so does not count.
bool white_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(long c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Finite and not below zero; -0.0 passes.
bool acceptable_cost(double cost) { return std::isfinite(cost) && !(cost < 0); }

// A message without a user side is read as an assistant one, so one of the two must be present.
std::int64_t created_millis(const sr::Message& message) {
  if (const auto* user = message.user()) return user->time.created;
  return message.assistant()->time.created;
}

std::optional<ids::Time> created_time(const sr::Message& message) {
  const std::int64_t millis = created_millis(message);
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // Division truncates toward zero, but the nanosecond part must not be negative, so times before
  // 1970 borrow a second: -1 ms gives 0 and -1, then second -1 with 999 ms, passed on as
  // 999,000,000 ns.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return ids::Time::from_unix(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

tl::unexpected<std::string> refuse(std::string_view text) { return tl::unexpected(std::string(text)); }

// An identity is claimed when it is reserved by an attempt or is the key of a tool or approval in
// one. The second test walks through the attempts, so its cost grows with their number.
bool claimed_by_execution(const state::MemoryState& state, std::string_view identity) {
  if (attempt::reserved(state, identity)) return true;
  for (const auto& [id, attempt] : state.attempts)
    if (attempt.tools.contains(identity) || attempt.approvals.contains(identity)) return true;
  return false;
}

}  // namespace

// The limit is 256 bytes, not characters: 128 two-byte characters just fit. Malformed UTF-8, white
// space and control characters are refused anywhere in the id, not just at its ends.
bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t at = 0; at < text.size();) {
    const long c = next_scalar(text, at);
    if (c < 0 || white_space(c) || control(c)) return false;
  }
  return true;
}

// Lists part ids in record order, with the attachments of a completed tool directly after that
// tool's own id. The message's id is not in the list, so callers check it separately. Duplicates
// are kept, which lets `record` detect them.
std::vector<std::string> identities(const MessageWithParts& record) {
  std::vector<std::string> out;
  out.reserve(record.parts.size());
  for (const sr::MessagePart& part : record.parts) {
    out.push_back(part.id());
    const auto* tool = part.get_if<sr::ToolPart>();
    if (!tool) continue;
    const auto* completed = std::get_if<sr::ToolState::Completed>(&tool->state.kind);
    if (!completed || !completed->attachments) continue;
    for (const FilePart& attachment : *completed->attachments) out.push_back(attachment.id);
  }
  return out;
}

// Builds the plain message that `validate_base` compares field by field, so a change to the
// joining rule here makes bases stored with the old content fail. The result is empty only when
// the timestamp cannot be represented.
std::optional<models::Message> projection(const MessageWithParts& record) {
  auto created = created_time(record.message);
  if (!created) return std::nullopt;
  models::Message out;
  out.id = record.message.id();
  out.role = record.message.user() ? models::Speaker::kUser : models::Speaker::kAssistant;
  out.created_at = *created;
  bool first = true;
  for (const sr::MessagePart& part : record.parts) {
    const auto* text = part.get_if<sr::TextPart>();
    if (!text || text->synthetic.value_or(false) || text->ignored.value_or(false)) continue;
    // The separator depends on the flag and not on whether content is empty, so an empty first
    // text still counts: "" and "b" give a newline followed by "b".
    if (!first) out.content += '\n';
    first = false;
    out.content += text->text;
  }
  return out;
}

// Used for file parts and for attachments of completed tools alike. A file without a url needs
// only the matching message and session.
Check file(const FilePart& file, const MessageWithParts& record) {
  if (file.message_id != record.message.id() || file.session_id != record.message.session_id())
    return refuse("Attachment belongs to a different message or conversation");
  if (file.url) {
    std::string_view url = *file.url;
    // Leading white space is skipped so that it cannot hide the scheme: "  DATA:image/png" is
    // refused just as "data:image/png" is. A malformed sequence ends the skipping, and the
    // comparison starts there.
    while (!url.empty()) {
      std::size_t at = 0;
      const long c = next_scalar(url, at);
      if (c < 0 || !white_space(c)) break;
      url.remove_prefix(at);
    }
    static constexpr std::string_view kData = "data:";
    bool inline_bytes = url.size() >= kData.size();
    for (std::size_t i = 0; inline_bytes && i < kData.size(); ++i) {
      char c = url[i];
      // Only ASCII letters are folded, by hand, so the result does not depend on the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      inline_bytes = c == kData[i];
    }
    if (inline_bytes) return refuse("Inline attachment bytes must be retained outside the DAG");
  }
  return {};
}

// Checks a record's own consistency and its place in the conversation, but not whether its ids are
// already taken. That split lets `validate_base` use it on records the base already contains;
// `new_record` adds the check for fresh ids.
Check record(const state::MemoryState& state, std::string_view conversation_id, const MessageWithParts& record,
             const fold::Index* index) {
  const detail::Lookup look(state, index);
  const sr::Message& message = record.message;
  if (!valid_id(message.id()) || message.session_id() != conversation_id || !look.conversation(conversation_id))
    return refuse("Canonical message has an invalid identity or conversation");
  // The memory's time holds the years 0000 to 9999: a record outside them
  // could never be projected onto a memory message.
  if (!created_time(message)) return refuse("Canonical message timestamp is out of range");
  if (const auto* assistant = message.assistant()) {
    if (!acceptable_cost(assistant->cost.value())) return refuse("Canonical message cost must be finite and nonnegative");
    if (!look.has_user_message(conversation_id, assistant->parent_id))
      return refuse("Assistant parent must be a user message in this conversation");
  }
  {
    std::unordered_set<std::string_view> seen;
    const auto ids = identities(record);
    // `seen` holds views into `ids`, so the vector must stay unchanged during the loop.
    // Attachments share one identity space with parts, and neither may reuse the message's own id.
    for (const std::string& id : ids)
      if (!valid_id(id) || id == message.id() || !seen.insert(id).second)
        return refuse("Canonical part identities must be nonempty and unique");
  }
  for (const sr::MessagePart& part : record.parts) {
    if (part.message_id() != message.id() || part.session_id() != conversation_id)
      return refuse("Part belongs to a different message or conversation");
    if (const auto* f = part.get_if<sr::FilePart>()) {
      if (auto checked = file(*f, record); !checked) return checked;
    } else if (const auto* step = part.get_if<sr::StepFinishPart>()) {
      if (!acceptable_cost(step->cost.value())) return refuse("Step cost must be finite and nonnegative");
    } else if (const auto* tool = part.get_if<sr::ToolPart>()) {
      const auto* completed = std::get_if<sr::ToolState::Completed>(&tool->state.kind);
      if (completed && completed->attachments)
        for (const FilePart& attachment : *completed->attachments)
          if (auto checked = file(attachment, record); !checked) return checked;
    }
  }
  return {};
}

// `allowed` names part identities that may already have a node; null means there are no
// exceptions. It never exempts the message's own id.
Check new_record(const state::MemoryState& state, std::string_view conversation_id, const MessageWithParts& record,
                 bool new_turn, const std::set<std::string, std::less<>>* allowed, const fold::Index* index) {
  // The qualified name is needed because the parameter `record` hides the function of the same
  // name.
  if (auto checked = canonical_message::record(state, conversation_id, record, index); !checked) return checked;
  if (new_turn && !record.message.user()) return refuse("Only a user message may start a turn");
  const std::string& id = record.message.id();
  // The id must be free both as a key of `node_of` and as a known message.
  if (state.node_of.contains(id) || detail::Lookup(state, index).message(id))
    return refuse("Canonical message identity already exists");
  for (const std::string& identity : identities(record))
    if (state.node_of.contains(identity) && !(allowed && allowed->contains(identity)))
      return refuse("Canonical part identity already exists");
  // The conversation, and for an assistant message also its parent, must already have a node,
  // since these are the inputs the new message hangs from.
  if (!state.node_of.contains(conversation_id)) return refuse("Canonical message inputs have no durable source node");
  if (const auto* assistant = record.message.assistant(); assistant && !state.node_of.contains(assistant->parent_id))
    return refuse("Canonical message inputs have no durable source node");
  return {};
}

namespace {

// Whether a message of `state` holds exactly `record`: first the message
// with its id, then (should that one hold another record) every message.
bool holds_record(const detail::Lookup& look, const MessageWithParts& record) {
  if (const models::Message* known = look.message(record.message.id()); known && known->canonical &&
                                                                          *known->canonical == record)
    return true;
  for (const models::Message& known : look.state().messages)
    if (known.canonical && *known.canonical == record) return true;
  return false;
}

Check validate_base(const state::MemoryState& state, const state::MemoryState& base, const fold::Index* index) {
  const detail::Lookup look(state, index);
  // The base's own records are checked against the base: an index of it
  // keeps that linear.
  std::optional<fold::Index> base_index;
  // One set serves conversations, messages and parts, so an id may not be shared between these
  // kinds either. All message ids go in before any part id, so a part that clashes with a later
  // message is still caught.
  std::unordered_set<std::string> seen;
  for (const models::Conversation& conversation : base.conversations) seen.insert(conversation.id);
  for (const models::Message& message : base.messages)
    if (!seen.insert(message.id).second) return refuse("Base repeats a message identity");
  for (const models::Message& message : base.messages) {
    if (!message.canonical) continue;
    const MessageWithParts& record = *message.canonical;
    const auto ids = identities(record);
    // Claims are looked up in the current `state`, not in the base. A claimed identity is accepted
    // only if the state already holds exactly the same record, so a base can repeat an execution's
    // fact but not replace it.
    bool claimed = claimed_by_execution(state, record.message.id());
    for (std::size_t i = 0; !claimed && i < ids.size(); ++i) claimed = claimed_by_execution(state, ids[i]);
    if (claimed && !holds_record(look, record))
      return refuse("Base cannot claim execution fact identities for another record");
    if (!message.conversation_id) return refuse("Canonical message has no conversation");
    // Built at the first canonical message, so a base without any does not pay for an index.
    if (!base_index) base_index.emplace(base);
    if (auto checked = canonical_message::record(base, *message.conversation_id, record, &*base_index); !checked)
      return checked;
    const auto projected = projection(record);
    // The stored plain fields must equal what the record yields now, so the two forms of a message
    // cannot disagree.
    if (!projected || projected->id != message.id || projected->role != message.role ||
        projected->content != message.content || projected->created_at != message.created_at)
      return refuse("Base projection does not match its canonical record");
    // `record` has already ruled out repeats within this record; this catches clashes with other
    // records, messages and conversations.
    for (const std::string& id : ids)
      if (!seen.insert(id).second) return refuse("Base repeats a part identity");
  }
  return {};
}

}  // namespace

Check validate_payload(const state::MemoryState& state, const payload::Payload& payload, const fold::Index* index) {
  if (const auto* message = std::get_if<payload::CanonicalMessage>(&payload))
    return new_record(state, message->conversation_id, message->record, message->new_turn, nullptr, index);
  if (const auto* base = std::get_if<payload::Base>(&payload)) {
    // A base of schema 1 is accepted without the record checks.
    if (payload::schema(payload) == 1) return {};
    return validate_base(state, base->state, index);
  }
  return {};
}

// Equal counts, a matching fact for each tool part and the unique ids enforced later by `record`
// together pair parts and facts one to one. Without the uniqueness check, one fact listed twice
// could make up the count for a missing one.
Check validate_completion(const state::MemoryState& state, const MessageWithParts& record,
                          const attempt::KeyedMap<tool_record::ToolRecord>& tools, const fold::Index* index) {
  static constexpr std::string_view kLost = "Completion must retain every exact known terminal tool fact";
  std::size_t tool_parts = 0;
  for (const sr::MessagePart& part : record.parts) tool_parts += part.get_if<sr::ToolPart>() != nullptr;
  if (tool_parts != tools.size()) return refuse(kLost);
  std::set<std::string, std::less<>> allowed;
  for (const sr::MessagePart& part : record.parts) {
    const auto* tool = part.get_if<sr::ToolPart>();
    if (!tool) continue;
    const auto known = tools.find(tool->id);
    if (known == tools.end() || !(known->second.part == *tool)) return refuse(kLost);
    const ToolEvidence evidence = known->second.evidence;
    // A tool part in any state other than completed or error leaves this false, so a completion
    // cannot carry an unfinished tool.
    bool fits = false;
    // A completed tool needs confirmed evidence, while an error may also stand for a call proven
    // never to have run.
    if (std::holds_alternative<sr::ToolState::Completed>(tool->state.kind)) fits = evidence == ToolEvidence::Confirmed;
    else if (std::holds_alternative<sr::ToolState::Error>(tool->state.kind))
      fits = evidence == ToolEvidence::ProvenUnexecuted || evidence == ToolEvidence::Confirmed;
    if (!fits) return refuse(kLost);
  }
  // Tool facts may already have nodes under their ids, so these are exempt from the check for
  // fresh part identities. Other parts still need unused ids.
  for (const auto& [id, tool] : tools) allowed.insert(id);
  return new_record(state, record.message.session_id(), record, false, &allowed, index);
}

}  // namespace memory_domain::dag::canonical_message
