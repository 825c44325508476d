#pragma once
// The records of a native conversation beside the session repository's: the
// access metadata (`Metadata`, ["vovi_session", id]), attempt records
// (["vovi_attempt", id, attempt id]) and the published `View`.
//
// Metadata JSON: all seven keys always written, in this order, absent values
// as null: {"schema","session","binding","attempt","pinned","folder","tools"}.
// "schema", "session" and "binding" are required on reading; a missing
// "attempt" or "folder" reads as none, "pinned" as false, "tools" as the
// default selection; other keys are ignored. A folder that is not valid
// UTF-8 cannot be written.
//
// Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <platform/json/codec_fwd.hpp>

namespace ostrel_vovi::native_session {

using brenvik_message::attempt_record::Attempt;
using brenvik_message::attempt_record::Binding;
using brenvik_message::attempt_record::ToolPreferences;
using Messages = std::vector<brenvik_message::session_record::MessageWithParts>;

// The project every native conversation belongs to.
inline constexpr std::string_view kProject = "vovi";

struct Metadata {
  std::uint32_t schema = 1;
  std::string session;
  Binding binding;
  std::optional<std::string> attempt;  // the latest attempt record
  bool pinned = false;
  std::optional<std::filesystem::path> folder;
  ToolPreferences tools;
};

const platform::json::Record<Metadata, platform::json::kWritesCanFail>& describe(platform::json::Tag<Metadata>);

// The view's copy of a pending approval review.
struct Approval {
  std::optional<std::uint64_t> rows;
  std::string id;     // the review key's identifier
  std::string title;  // the tool's title
  std::string input;  // the request's details as compact JSON
  std::optional<std::string> detail;
  friend bool operator==(const Approval&, const Approval&) = default;
};

// Everything observable of a conversation. The message list is shared and
// never changed in place, so copying a view copies no message.
struct View {
  std::optional<Approval> approval;
  std::string provider;
  std::string account_ref;
  std::string session;
  std::string title;
  std::shared_ptr<const Messages> messages = std::make_shared<const Messages>();
  ToolPreferences tools;
  std::optional<Attempt> attempt;
  std::optional<std::string> notice;
  std::optional<std::filesystem::path> folder;
  bool pinned = false;
  bool archived = false;
  bool deleted = false;
  bool has_attempt = false;
};

// The display text of a component error (storage, repository, loop), as it is.
template <class E>
std::string error(const E& error) {
  return error.message();
}

}  // namespace ostrel_vovi::native_session
