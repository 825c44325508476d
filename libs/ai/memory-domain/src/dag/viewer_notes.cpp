/*
 * Checks and applies the two payloads that concern viewer notes: a suggestion, which adds a note
 * awaiting the host, and a decision, which approves the note or removes it. validate only reads
 * the state and returns the reason for a refusal; apply changes the state and checks nothing
 * again, so it has to run after validate has accepted the same payload.
 */
#include "memory_domain/dag/viewer_notes.hpp"

#include "lookup.hpp"

#include <algorithm>

#include <platform/text/utf8.hpp>

#include "memory_domain/audience.hpp"
#include "memory_domain/dag/canonical_message.hpp"

namespace memory_domain::dag::viewer_notes {

namespace {

namespace json = platform::json;

// The result points into state.viewer_notes, so adding or erasing notes can invalidate it.
const audience::ViewerNote* note_with_id(const state::MemoryState& state, std::string_view id) {
  for (const audience::ViewerNote& note : state.viewer_notes)
    if (note.id == id) return &note;
  return nullptr;
}

}  // namespace

tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload,
                                         const fold::Index* index) {
  if (const auto* suggested = std::get_if<payload::ViewerNoteSuggested>(&payload)) {
    if (auto refused = audience::validate_note(suggested->handle, suggested->text))
      return tl::unexpected(std::move(*refused));
    // The new id must be well formed and used neither by another note nor by a node.
    if (!canonical_message::valid_id(suggested->note_id) || note_with_id(state, suggested->note_id) ||
        state.node_of.contains(suggested->note_id))
      return tl::unexpected(std::string("Viewer note identity is invalid or already used"));
    // A source is optional, but one that is given must name a message that can be found.
    if (suggested->source && !detail::Lookup(state, index).message(*suggested->source))
      return tl::unexpected(std::string("Viewer note source is not a message of this memory"));
    return {};
  }
  if (const auto* decided = std::get_if<payload::ViewerNoteDecided>(&payload)) {
    const audience::ViewerNote* note = note_with_id(state, decided->note_id);
    if (!note) return tl::unexpected(std::string("Viewer note not found"));
    // Approval is final: a later decision is refused even if it is to decline.
    if (note->status == audience::NoteStatus::kApproved)
      return tl::unexpected(std::string("This viewer note was already approved"));
  }
  // Payloads of other kinds are accepted unchecked, and apply leaves the state alone for them.
  return {};
}

fold::Folded apply(state::MemoryState& state, const payload::Payload& payload) {
  fold::Folded out;
  if (const auto* suggested = std::get_if<payload::ViewerNoteSuggested>(&payload)) {
    audience::ViewerNote note;
    note.id = suggested->note_id;
    // Spaces around the handle and text are trimmed only here, so the stored note can differ from
    // the payload.
    note.handle = std::string(platform::text::trim(suggested->handle));
    note.text = std::string(platform::text::trim(suggested->text));
    note.status = audience::NoteStatus::kAwaitingHost;
    note.source = suggested->source;
    note.created_turn = state.turn;
    // Must come before the push_back, which moves the note away and would leave nothing to write.
    if (auto value = json::try_write_value(note)) out.value = std::move(*value);
    state.viewer_notes.push_back(std::move(note));
  } else if (const auto* decided = std::get_if<payload::ViewerNoteDecided>(&payload)) {
    auto& notes = state.viewer_notes;
    if (decided->approve) {
      for (audience::ViewerNote& note : notes)
        if (note.id == decided->note_id) {
          note.status = audience::NoteStatus::kApproved;
          break;
        }
    } else {
      // Declining erases the note instead of marking it, so a second decision on it fails in
      // validate as not found.
      std::erase_if(notes, [&](const audience::ViewerNote& note) { return note.id == decided->note_id; });
    }
    json::Object value;
    value.insert_or_assign("note_id", json::Value(decided->note_id));
    value.insert_or_assign("approved", json::Value(decided->approve));
    out.value = json::Value(std::move(value));
  }
  return out;
}

}  // namespace memory_domain::dag::viewer_notes
