/*
 * Makes a short description of a node, with a title, conversation, item count and byte length, and
 * reads and writes it as JSON. NodeSummary::of copies the ids and times from the node and leaves
 * the payload to detail::describe, which visits it with one overload per kind. Reading goes
 * through SummaryForm, which owns its text, and then swaps the kind for the matching static tag.
 * Writing goes straight to the sink, so its keys and those of the SummaryForm table have to be
 * kept in step by hand.
 */
#include "memory_domain/dag/summary.hpp"

#include <array>

#include "memory_domain/text.hpp"
#include "summary_detail.hpp"

namespace memory_domain::dag::summary {

namespace {

namespace p = payload;
using brenvik_message::attempt_record::Phase;


// The enumerator's value is the index, so the table must follow the order in which Phase is
// declared. A value past the end gives "Unknown" instead of reading outside the array.
std::string_view phase_name(Phase phase) {
  static constexpr std::array<std::string_view, 7> kNames = {"Queued",    "Running", "AwaitingApproval", "Stopped",
                                                             "Completed", "Failed",  "Interrupted"};
  const auto i = static_cast<std::size_t>(phase);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// Indexed by value like phase_name, so this table too depends on the declared order of Speaker.
std::string_view role_name(models::Speaker role) {
  static constexpr std::array<std::string_view, 4> kNames = {"user", "assistant", "tool", "system"};
  const auto i = static_cast<std::size_t>(role);
  return i < kNames.size() ? kNames[i] : "unknown";
}

// Matches enumerators by name, so their declared order does not matter here. The return after the
// switch serves values outside the four.
std::string_view decision_name(brenvik_protocol::approval::ApprovalDecision d) {
  using D = brenvik_protocol::approval::ApprovalDecision;
  switch (d) {
    case D::Allowed: return "Allowed";
    case D::Denied: return "Denied";
    case D::Cancelled: return "Cancelled";
    case D::TimedOut: return "TimedOut";
  }
  return "Unknown";
}

std::string_view evidence_name(brenvik_protocol::execution::ToolEvidence e) {
  using E = brenvik_protocol::execution::ToolEvidence;
  switch (e) {
    case E::None: return "None";
    case E::ProvenUnexecuted: return "ProvenUnexecuted";
    case E::Confirmed: return "Confirmed";
    case E::Uncertain: return "Uncertain";
  }
  return "Unknown";
}

// Joins the text parts with newlines, leaving out other kinds of part and text marked synthetic or
// ignored; an unset mark counts as false. Text "a", a tool part and text "b" give "a\nb".
std::string canonical_text(const brenvik_message::session_record::MessageWithParts& record) {
  std::string text;
  bool first = true;
  for (const auto& part : record.parts) {
    const auto* t = part.get_if<brenvik_message::session_record::TextPart>();
    if (!t || t->synthetic.value_or(false) || t->ignored.value_or(false)) continue;
    // The flag, not an empty `text`, decides on the newline, so an empty first part still counts:
    // "" and "b" give "\nb".
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  return text;
}

using detail::Described;

std::string n(std::uint64_t value) { return std::to_string(value); }

// There is no catch-all overload, so a new payload kind without one here stops std::visit from
// compiling. The braces follow the order of Described: title, conversation, items. An empty {} in
// the middle leaves the conversation unset.
struct Describe {
  Described operator()(const p::StageWorkCaptured&) const { return {"Stage request captured", {}, 1}; }
  Described operator()(const p::StageWorkChanged& x) const {
    return {"Stage work " + std::string(phase_name(x.phase)), {}, 1};
  }
  Described operator()(const p::Genesis& x) const { return {"Genesis · " + x.name, {}, 0}; }
  // The item count is that of the messages alone; the pages appear only in the title.
  Described operator()(const p::Base& x) const {
    const std::uint64_t m = x.state->messages.size();
    return {"Base · " + n(m) + " messages, " + n(x.state->wiki.pages.size()) + " pages", {}, m};
  }
  Described operator()(const p::Config&) const { return {"Config changed", {}, 0}; }
  Described operator()(const p::Renamed& x) const { return {"Renamed · " + x.name, {}, 0}; }
  Described operator()(const p::ViewerNoteSuggested& x) const {
    return {"Viewer note suggested · " + x.handle, {}, 0};
  }
  Described operator()(const p::ViewerNoteDecided& x) const {
    return {x.approve ? "Viewer note approved" : "Viewer note rejected", {}, 0};
  }
  Described operator()(const p::ConversationStarted& x) const {
    return {x.title + " (" + x.source + ")", {}, 0};
  }
  // Each field that is set adds one phrase. A new title "Trip" with pinned set to true gives:
  // renamed “Trip”, pinned. If no field is set the title is empty.
  Described operator()(const p::ConversationChanged& x) const {
    std::vector<std::string> changes;
    if (x.title) changes.push_back("renamed \u201c" + clip(*x.title, 40) + "\u201d");
    if (x.archived) changes.push_back(*x.archived ? "archived" : "unarchived");
    if (x.pinned) changes.push_back(*x.pinned ? "pinned" : "unpinned");
    // Every status other than kActive reads as "ended".
    if (x.status) changes.push_back(*x.status == models::ConversationStatus::kActive ? "active" : "ended");
    std::string title;
    for (std::size_t i = 0; i < changes.size(); ++i) title += (i ? ", " : "") + changes[i];
    return {title, x.conversation_id, 0};
  }
  Described operator()(const p::ConversationRemoved& x) const {
    return {x.forget ? "removed and forgotten" : "removed", x.conversation_id, 0};
  }
  Described operator()(const p::Message& x) const {
    return {std::string(role_name(x.role)) + ": " + clip(x.content, 90), x.conversation_id, 1};
  }
  // The item count takes in all parts, also those that canonical_text leaves out of the title.
  Described operator()(const p::CanonicalMessage& x) const {
    const std::string role = x.record->message.user() ? "user" : "assistant";
    return {role + ": " + clip(canonical_text(x.record), 90), x.conversation_id, x.record->parts.size()};
  }
  Described operator()(const p::AttemptStarted& x) const {
    return {"Attempt queued · " + x.captured->attempt.model, x.captured->scope.conversation_id, 1};
  }
  Described operator()(const p::AttemptExecutionStarted&) const { return {"Execution context captured", {}, 1}; }
  // A decision shows as "Some(Allowed)", and a record still without one as "None".
  Described operator()(const p::AttemptApprovalUpdated& x) const {
    const auto& d = x.record->decision;
    return {"Approval · " + (d ? "Some(" + std::string(decision_name(*d)) + ")" : std::string("None")), {}, 1};
  }
  Described operator()(const p::AttemptToolUpdated& x) const {
    return {"Tool " + x.record->part.tool + " · " + std::string(evidence_name(x.record->evidence)),
            x.record->part.session_id, 1};
  }
  Described operator()(const p::AttemptFailed&) const { return {"Attempt failed", {}, 1}; }
  Described operator()(const p::AttemptChanged& x) const {
    return {"Attempt " + std::string(phase_name(x.phase)), {}, 1};
  }
  Described operator()(const p::AttemptProgress&) const { return {"Partial response", {}, 1}; }
  Described operator()(const p::AttemptRestarted&) const { return {"Response restarted", {}, 1}; }
  Described operator()(const p::AttemptCompleted&) const { return {"Attempt completed", {}, 1}; }
  // Notes without a charge are left out of the title but still counted as items. Three notes, two
  // of them charged to observer and reflector, give "cost: observer, reflector" and 3 items; with
  // no charge at all the title is "context size".
  Described operator()(const p::MessageNotes& x) const {
    std::string stages;
    bool any = false;
    for (const auto& note : x.notes) {
      if (!note.charge) continue;
      stages += (any ? ", " : "") + note.charge->stage;
      any = true;
    }
    return {any ? "cost: " + stages : "context size", {}, x.notes.size()};
  }
  // The items are the observations produced, not the messages they were drawn from.
  Described operator()(const p::Observations& x) const {
    return {n(x.drafts.size()) + " observations from " + n(x.batch.size()) + " messages", {}, x.drafts.size()};
  }
  Described operator()(const p::Reflections& x) const {
    return {n(x.drafts.size()) + " reflections from " + n(x.batch.size()) + " observations, " +
                n(x.discard.size()) + " discarded",
            {},
            x.drafts.size()};
  }
  // Each decision with promote set adds 1. Five decisions, two of them promoting, and three ops
  // give "3 wiki ops for 2 of 5 reflections" and 3 items.
  Described operator()(const p::Promotion& x) const {
    std::uint64_t promoted = 0;
    for (const auto& d : x.decisions) promoted += d.promote;
    return {n(x.ops.size()) + " wiki ops for " + n(promoted) + " of " + n(x.decisions.size()) + " reflections",
            {},
            x.ops.size()};
  }
  Described operator()(const p::Garden& x) const {
    return {n(x.ops.size()) + " ops after reviewing " + n(x.pairs.size()) + " pairs, " + n(x.mentions.size()) +
                " mentions",
            {},
            x.ops.size()};
  }
  Described operator()(const p::Split& x) const {
    return {x.slug + " \u2192 " + n(x.parts.size()) + " parts (" + x.by + ")", {}, x.parts.size()};
  }
  Described operator()(const p::TurnSummaries& x) const {
    return {n(x.summaries.size()) + " turn summaries", {}, x.summaries.size()};
  }
};

}  // namespace

// The ellipsis is added after the cut and is not counted in `max`, so a shortened title can be
// slightly longer than the limit.
std::string clip(std::string_view text, std::size_t max) {
  // Only the part that is kept is read: node texts can be megabytes long.
  text::OneLinePrefix line = text::one_line_prefix(text, max);
  if (line.more) line.text += "\u2026";
  // The move is needed because a member of a local object, unlike the object itself, is not moved
  // implicitly on return.
  return std::move(line.text);
}

Described detail::describe(const payload::Payload& payload) { return std::visit(Describe{}, payload); }

std::uint64_t detail::line_bytes(const node::Node& node) {
  // The line's length, counted without writing it.
  const auto bytes = platform::json::try_compact_size(node);
  // A node that cannot be written counts as 0 bytes, so NodeSummary::of has no failure to report.
  return bytes ? *bytes : 0;
}

// The index is the one value that does not come from the node; the caller has to supply the right
// one.
NodeSummary NodeSummary::of(const node::Node& node, std::uint64_t index) {
  NodeSummary s;
  s.index = index;
  s.id = node.id.text();
  s.short_id = node.id.short_form();
  s.time = ids::format_time(node.time.time());
  s.author = node.author;
  s.parents = node.parents;
  s.derived_from = node.derived_from;
  // This is a view of a static tag, not of text inside the node, so the summary can outlive the
  // node.
  s.kind = payload::kind(node.payload);
  Described d = detail::describe(node.payload);
  s.title = std::move(d.title);
  s.conversation = std::move(d.conversation);
  s.items = d.items;
  s.bytes = detail::line_bytes(node);
  return s;
}

}  // namespace memory_domain::dag::summary

namespace memory_domain::dag::summary {
namespace {

namespace json = platform::json;

// The JSON form, with the kind as owned text.
struct SummaryForm {
  std::uint64_t index = 0;
  std::string id;
  std::string short_id;
  std::string time;
  std::string author;
  std::vector<node::NodeId> parents;
  std::vector<node::NodeId> derived_from;
  // Owned, since the text being read may hold any string; the codec looks it up with known_kind
  // before a NodeSummary gets it.
  std::string kind;
  std::string title;
  std::optional<std::string> conversation;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

// The table bears the name NodeSummary, as SummaryForm exists only for reading. The keys are those
// that Codec<NodeSummary>::write puts out, including "short" for short_id.
const json::Record<SummaryForm>& describe(json::Tag<SummaryForm>) {
  using R = SummaryForm;
  static const json::Record<R> r{"NodeSummary",
                                 {
                                     json::field("index", &R::index),
                                     json::field("id", &R::id),
                                     json::field("short", &R::short_id),
                                     json::field("time", &R::time),
                                     json::field("author", &R::author),
                                     json::field("parents", &R::parents),
                                     json::field("derived_from", &R::derived_from),
                                     json::field("kind", &R::kind),
                                     json::field("title", &R::title),
                                     json::field("conversation", &R::conversation),
                                     json::field("items", &R::items),
                                     json::field("bytes", &R::bytes),
                                 }};
  return r;
}

// Default-constructs the payload alternative at each index and asks for its tag, so every
// alternative must be default-constructible. The payloads are gone when this returns; the views
// stay valid only because the tags are static.
template <std::size_t... I>
std::array<std::string_view, payload::kKinds> kind_tags(std::index_sequence<I...>) {
  return {payload::kind(payload::Payload(std::in_place_index<I>))...};
}

// The static tag equal to `text`, or "" when no kind has it.
std::string_view known_kind(std::string_view text) {
  // Built once, on the first call; each lookup after that is a scan over the kinds.
  static const auto kTags = kind_tags(std::make_index_sequence<payload::kKinds>());
  for (std::string_view tag : kTags)
    if (tag == text) return tag;
  return {};
}

}  // namespace
}  // namespace memory_domain::dag::summary

namespace platform::json {

using memory_domain::dag::summary::NodeSummary;
using memory_domain::dag::summary::SummaryForm;

// Reads into a form first and assigns to `out` only after the kind is known, so a failed read
// leaves `out` as it was.
bool Codec<NodeSummary>::read(NodeSummary& out, Node in, ReadContext& cx) {
  SummaryForm form;
  const TypeOps& ops = ops_of<SummaryForm>();
  if (!ops.read(ops.context, &form, in, cx)) return false;
  const std::string_view kind = memory_domain::dag::summary::known_kind(form.kind);
  // An empty view is known_kind's sign for no match, so a kind this build does not know fails the
  // read instead of passing through as text.
  if (kind.empty()) return cx.fail(in, errors::custom("unknown payload kind `" + form.kind + "`"));
  out.index = form.index;
  out.id = std::move(form.id);
  out.short_id = std::move(form.short_id);
  out.time = std::move(form.time);
  out.author = std::move(form.author);
  out.parents = std::move(form.parents);
  out.derived_from = std::move(form.derived_from);
  // Takes the static tag and not form.kind, whose text ends with this function.
  out.kind = kind;
  out.title = std::move(form.title);
  out.conversation = std::move(form.conversation);
  out.items = form.items;
  out.bytes = form.bytes;
  return true;
}

// Only the two id lists can fail here. A false return comes before end_object, leaving an
// unfinished object in the sink, so the caller must not use that output.
bool Codec<NodeSummary>::write(const NodeSummary& in, Sink& out) {
  out.begin_object();
  out.key("index");
  out.u64(in.index);
  out.key("id");
  out.string(in.id);
  out.key("short");
  out.string(in.short_id);
  out.key("time");
  out.string(in.time);
  out.key("author");
  out.string(in.author);
  out.key("parents");
  if (!Codec<std::vector<memory_domain::dag::node::NodeId>>::write(in.parents, out)) return false;
  out.key("derived_from");
  if (!Codec<std::vector<memory_domain::dag::node::NodeId>>::write(in.derived_from, out)) return false;
  out.key("kind");
  out.string(in.kind);
  out.key("title");
  out.string(in.title);
  // An unset conversation leaves the key out altogether rather than writing null.
  if (in.conversation) {
    out.key("conversation");
    out.string(*in.conversation);
  }
  out.key("items");
  out.u64(in.items);
  out.key("bytes");
  out.u64(in.bytes);
  out.end_object();
  return true;
}

}  // namespace platform::json
