/*
 * Decides who a message is meant for, compares viewer handles loosely and checks viewer notes.
 * Audience::of_record reads the audience out of a message's parts, while same_viewer reduces two
 * handles to keys of ASCII letters and digits before comparing them. validate_note checks a note's
 * raw input with its own, stricter view of the handle. The describe functions give the JSON forms,
 * among them the one of_record reads through; each is built once on first use and then shared.
 */
#include "memory_domain/audience.hpp"

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <platform/text/utf8.hpp>

namespace memory_domain::audience {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII letters and digits of `text`, lower-cased.
std::string alnum_lower(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of non-ASCII UTF-8 characters are dropped too, so "Zoë" becomes "zo".
    if (!is_ascii_alnum(c)) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The prefix test is case-sensitive and runs before lower-casing: "@viewer-Anna" gives "anna", but
// "Viewer-Anna" gives "vieweranna".
std::string viewer_key(std::string_view handle) {
  std::string_view h = platform::text::trim(handle);
  while (!h.empty() && h.front() == '@') h.remove_prefix(1);
  if (h.starts_with("viewer-")) h.remove_prefix(7);
  return alnum_lower(h);
}

// Returns a view into `key`, so the string behind it must outlive the result.
std::string_view without_trailing_digits(std::string_view key) {
  while (!key.empty() && key.back() >= '0' && key.back() <= '9') key.remove_suffix(1);
  return key;
}

}  // namespace

const std::string* Audience::handle() const {
  const Viewer* v = std::get_if<Viewer>(&kind);
  return v != nullptr ? &v->handle : nullptr;
}

Audience Audience::of_record(const brenvik_message::session_record::MessageWithParts& record) {
  using brenvik_message::session_record::TextPart;
  for (const auto& part : record.parts) {
    const TextPart* text = part.get_if<TextPart>();
    if (text == nullptr || !text->metadata) continue;
    // The first text part with metadata decides; later parts are not looked at.
    const json::Value* value = text->metadata->find("audience");
    // A missing or unreadable value ends the search with the default Audience; it does not fall
    // through to a later part.
    if (value == nullptr) return Audience{};
    auto audience = json::read_value<Audience>(*value);
    if (!audience) return Audience{};
    if (const std::string* handle = audience->handle()) {
      const std::string_view trimmed = platform::text::trim(*handle);
      // A viewer audience with a blank handle names nobody, so it becomes Withheld.
      if (trimmed.empty()) return Audience{Withheld{}};
      return Audience{Viewer{std::string(trimmed)}};
    }
    return *audience;
  }
  return Audience{};
}

bool same_viewer(std::string_view a, std::string_view b) {
  const std::string ka = viewer_key(a);
  const std::string kb = viewer_key(b);
  if (ka.size() < 3 || kb.size() < 3) return false;
  // Digits may be dropped from one side only: "anna12" matches "anna", but "anna12" and "anna7"
  // differ. A key of digits alone strips to nothing, which equals no key of three or more
  // characters.
  return ka == kb || without_trailing_digits(ka) == kb || ka == without_trailing_digits(kb);
}

// Returns the refusal text, or nothing when the note is acceptable. Sizes count bytes, so 1000
// bytes of text pass and 1001 do not.
std::optional<std::string> validate_note(std::string_view handle, std::string_view text) {
  // Its own key: no trimming, and "@" or "viewer-" are not removed.
  if (alnum_lower(handle).size() < 3 || handle.size() > 128) return "A viewer note needs the viewer's handle";
  if (text.size() > 1000 || platform::text::trim(text).empty()) return "A viewer note needs one short line of text";
  return std::nullopt;
}

// ---- JSON forms ---------------------------------------------------------------

const json::Record<Host>& describe(json::Tag<Host>) {
  static const json::Record<Host> r{json::struct_variant("Audience::Host"), {}};
  return r;
}

const json::Record<Viewer>& describe(json::Tag<Viewer>) {
  static const json::Record<Viewer> r{json::struct_variant("Audience::Viewer"),
                                      {json::field("handle", &Viewer::handle)}};
  return r;
}

const json::Record<Withheld>& describe(json::Tag<Withheld>) {
  static const json::Record<Withheld> r{json::struct_variant("Audience::Withheld"), {}};
  return r;
}

const json::Union<AudienceKind>& describe(json::Tag<AudienceKind>) {
  static const json::Union<AudienceKind> u{"Audience", json::internally_tagged("kind"),
                                           {"host", "viewer", "withheld"}};
  return u;
}

const json::Enum<NoteStatus>& describe(json::Tag<NoteStatus>) {
  static const json::Enum<NoteStatus> e{
      "NoteStatus",
      {{NoteStatus::kAwaitingHost, "awaiting_host"}, {NoteStatus::kApproved, "approved"}},
      json::accept_index_when_buffered};
  return e;
}

const json::Record<ViewerNote>& describe(json::Tag<ViewerNote>) {
  using R = ViewerNote;
  static const json::Record<R> r{"ViewerNote",
                                 {
                                     json::field("id", &R::id),
                                     json::field("handle", &R::handle),
                                     json::field("text", &R::text),
                                     json::field("status", &R::status),
                                     json::field("source", &R::source, json::may_end_array),
                                     json::field("created_turn", &R::created_turn),
                                 }};
  return r;
}

}  // namespace memory_domain::audience
