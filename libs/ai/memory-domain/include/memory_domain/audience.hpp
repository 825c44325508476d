#pragma once
// Whom a memory record belongs to (the host, a named viewer, or someone
// withheld), notes about viewers, and the checks around them. Plain values and
// pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>

namespace brenvik_message::session_record {
struct MessageWithParts;
}

namespace memory_domain::audience {

namespace json = platform::json;

struct Host {
  friend bool operator==(const Host&, const Host&) = default;
};
struct Viewer {
  std::string handle;
  friend bool operator==(const Viewer&, const Viewer&) = default;
};
struct Withheld {
  friend bool operator==(const Withheld&, const Withheld&) = default;
};

using AudienceKind = std::variant<Host, Viewer, Withheld>;

// JSON: {"kind":"host"}, {"kind":"viewer","handle":"sam"}, {"kind":"withheld"};
// "kind" is written first and found anywhere on reading.
struct Audience {
  AudienceKind kind;

  bool is_host() const { return std::holds_alternative<Host>(kind); }
  // The handle of a viewer, else nullptr.
  const std::string* handle() const;

  // The audience a session message carries in the metadata of its first text
  // part that has metadata: its "audience" key read as an Audience, a viewer's
  // handle trimmed (blank: withheld). Anything unreadable is the host.
  static Audience of_record(const brenvik_message::session_record::MessageWithParts& record);

  friend bool operator==(const Audience&, const Audience&) = default;
};

enum class NoteStatus : std::uint8_t { kAwaitingHost, kApproved };

struct ViewerNote {
  std::string id;
  std::string handle;
  std::string text;
  NoteStatus status = NoteStatus::kAwaitingHost;
  std::optional<std::string> source;  // the memory message it came from; left out when absent
  std::uint64_t created_turn = 0;

  friend bool operator==(const ViewerNote&, const ViewerNote&) = default;
};

// The audience of one model context: the viewers whose approved notes it may
// show (none without a list), and whether someone withheld is present.
struct Scope {
  std::optional<std::vector<std::string>> viewers;
  bool withheld = false;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// Whether two handles name one viewer: their keys (trimmed, leading "@"s and
// one lower-case "viewer-" removed, ASCII letters and digits only, lower-cased)
// are at least 3 characters and equal, or equal once one side's trailing digits
// are dropped. So "sam2" and "sam" are one viewer, as handles numbered by
// different devices should be; "sam2" and "sam3" are not.
bool same_viewer(std::string_view a, std::string_view b);

// None when a suggested note is acceptable, else the failure text; the handle
// is checked first. Limits count UTF-8 bytes (128 for the handle, 1000 for the
// text), as the stored note is bounded in bytes.
std::optional<std::string> validate_note(std::string_view handle, std::string_view text);

const json::Record<Host>& describe(json::Tag<Host>);
const json::Record<Viewer>& describe(json::Tag<Viewer>);
const json::Record<Withheld>& describe(json::Tag<Withheld>);
const json::Union<AudienceKind>& describe(json::Tag<AudienceKind>);
const json::Enum<NoteStatus>& describe(json::Tag<NoteStatus>);
const json::Record<ViewerNote>& describe(json::Tag<ViewerNote>);

}  // namespace memory_domain::audience

template <>
struct platform::json::Codec<memory_domain::audience::Audience>
    : platform::json::MemberCodec<&memory_domain::audience::Audience::kind> {};
