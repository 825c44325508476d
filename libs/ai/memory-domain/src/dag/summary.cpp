#include "memory_domain/dag/summary.hpp"

#include <array>

#include "memory_domain/text.hpp"

namespace memory_domain::dag::summary {

namespace {

namespace p = payload;
using brenvik_message::attempt_record::Phase;

bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::string_view phase_name(Phase phase) {
  static constexpr std::array<std::string_view, 7> kNames = {"Queued",    "Running", "AwaitingApproval", "Stopped",
                                                             "Completed", "Failed",  "Interrupted"};
  const auto i = static_cast<std::size_t>(phase);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

std::string_view role_name(models::Speaker role) {
  static constexpr std::array<std::string_view, 4> kNames = {"user", "assistant", "tool", "system"};
  const auto i = static_cast<std::size_t>(role);
  return i < kNames.size() ? kNames[i] : "unknown";
}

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

std::string canonical_text(const brenvik_message::session_record::MessageWithParts& record) {
  std::string text;
  bool first = true;
  for (const auto& part : record.parts) {
    const auto* t = part.get_if<brenvik_message::session_record::TextPart>();
    if (!t || t->synthetic.value_or(false) || t->ignored.value_or(false)) continue;
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  return text;
}

struct Described {
  std::string title;
  std::optional<std::string> conversation;
  std::uint64_t items = 0;
};

std::string n(std::uint64_t value) { return std::to_string(value); }

struct Describe {
  Described operator()(const p::StageWorkCaptured&) const { return {"Stage request captured", {}, 1}; }
  Described operator()(const p::StageWorkChanged& x) const {
    return {"Stage work " + std::string(phase_name(x.phase)), {}, 1};
  }
  Described operator()(const p::Genesis& x) const { return {"Genesis · " + x.name, {}, 0}; }
  Described operator()(const p::Base& x) const {
    const std::uint64_t m = x.state.messages.size();
    return {"Base · " + n(m) + " messages, " + n(x.state.wiki.pages.size()) + " pages", {}, m};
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
  Described operator()(const p::ConversationChanged& x) const {
    std::vector<std::string> changes;
    if (x.title) changes.push_back("renamed \u201c" + clip(*x.title, 40) + "\u201d");
    if (x.archived) changes.push_back(*x.archived ? "archived" : "unarchived");
    if (x.pinned) changes.push_back(*x.pinned ? "pinned" : "unpinned");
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
  Described operator()(const p::CanonicalMessage& x) const {
    const std::string role = x.record.message.user() ? "user" : "assistant";
    return {role + ": " + clip(canonical_text(x.record), 90), x.conversation_id, x.record.parts.size()};
  }
  Described operator()(const p::AttemptStarted& x) const {
    return {"Attempt queued · " + x.captured.attempt.model, x.captured.scope.conversation_id, 1};
  }
  Described operator()(const p::AttemptExecutionStarted&) const { return {"Execution context captured", {}, 1}; }
  Described operator()(const p::AttemptApprovalUpdated& x) const {
    const auto& d = x.record.decision;
    return {"Approval · " + (d ? "Some(" + std::string(decision_name(*d)) + ")" : std::string("None")), {}, 1};
  }
  Described operator()(const p::AttemptToolUpdated& x) const {
    return {"Tool " + x.record.part.tool + " · " + std::string(evidence_name(x.record.evidence)),
            x.record.part.session_id, 1};
  }
  Described operator()(const p::AttemptFailed&) const { return {"Attempt failed", {}, 1}; }
  Described operator()(const p::AttemptChanged& x) const {
    return {"Attempt " + std::string(phase_name(x.phase)), {}, 1};
  }
  Described operator()(const p::AttemptProgress&) const { return {"Partial response", {}, 1}; }
  Described operator()(const p::AttemptRestarted&) const { return {"Response restarted", {}, 1}; }
  Described operator()(const p::AttemptCompleted&) const { return {"Attempt completed", {}, 1}; }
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
  Described operator()(const p::Observations& x) const {
    return {n(x.drafts.size()) + " observations from " + n(x.batch.size()) + " messages", {}, x.drafts.size()};
  }
  Described operator()(const p::Reflections& x) const {
    return {n(x.drafts.size()) + " reflections from " + n(x.batch.size()) + " observations, " +
                n(x.discard.size()) + " discarded",
            {},
            x.drafts.size()};
  }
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

std::string clip(std::string_view text, std::size_t max) {
  std::string line = text::one_line(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_lead_byte(line[i])) continue;
    if (chars == max) {
      line.resize(i);
      return line + "\u2026";
    }
    ++chars;
  }
  return line;
}

NodeSummary NodeSummary::of(const node::Node& node, std::uint64_t index) {
  NodeSummary s;
  s.index = index;
  s.id = node.id.text();
  s.short_id = node.id.short_form();
  s.time = ids::format_time(node.time.time());
  s.author = node.author;
  s.parents = node.parents;
  s.derived_from = node.derived_from;
  s.kind = payload::kind(node.payload);
  Described d = std::visit(Describe{}, node.payload);
  s.title = std::move(d.title);
  s.conversation = std::move(d.conversation);
  s.items = d.items;
  const auto line = node::write_line(node);
  s.bytes = line ? line->size() : 0;
  return s;
}

}  // namespace memory_domain::dag::summary
