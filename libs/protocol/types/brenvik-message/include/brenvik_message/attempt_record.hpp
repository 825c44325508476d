#pragma once
// The durable account of one try at answering a user message (`Attempt`), and
// the same attempt bound to the scope it was started in (`CapturedAttempt`),
// with the checks every holder runs before trusting one. Plain values; copies
// are deep; any thread.
//
// JSON, through the JSON layer's codec. An attempt always writes its eight
// members, "error" and "folder" as null when absent; its folder must be valid
// UTF-8, so attempts (and captured attempts) are written with
// `platform::json::try_write_text` / `try_write_value`, which fail with "path
// contains invalid UTF-8 characters" and write nothing:
//   {"id":"msg_…","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"a"},
//    "usage":{"input":0,"output":0},"error":null,
//    "tools":{"reads":true,"edits":false,"commands":false,"web_search":false,"code_search":false,"mcp":[]},
//    "folder":null}
// A captured attempt is {"attempt":{…},"scope":{…nine members…}}; every member
// of both is required on reading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec_fwd.hpp>
#include <platform/json/path.hpp>
#include <tl/expected.hpp>

#include "brenvik_message/conversation.hpp"
#include <brenvik_protocol/execution.hpp>

namespace brenvik_message::attempt_record {

// Declaration order is significant: the first three are live, the rest final.
enum class Phase { Queued, Running, AwaitingApproval, Stopped, Completed, Failed, Interrupted };

// The phase's name exactly as written in JSON: "Queued", "AwaitingApproval", ...
std::string_view text(Phase phase);
bool is_live(Phase phase);

const platform::json::Enum<Phase>& describe(platform::json::Tag<Phase>);

// The model connection that serves an attempt.
struct Binding {
  std::string provider;
  std::string account_ref;
  friend bool operator==(const Binding&, const Binding&) = default;
};

const platform::json::Record<Binding>& describe(platform::json::Tag<Binding>);

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

const platform::json::Record<Usage>& describe(platform::json::Tag<Usage>);

// The tool families an attempt may use. The default selection is `reads` only.
struct ToolPreferences {
  bool reads = true;
  bool edits = false;
  bool commands = false;
  bool web_search = false;
  bool code_search = false;
  std::vector<std::string> mcp;
  std::vector<std::string> sourcebooks;
  bool media = false;
  bool subagents = false;

  // Whether an attempt with this selection needs tools at all. `file_tools`
  // says whether the file families apply (holders pass: a folder is set).
  // `subagents` alone does not count.
  bool enabled(bool file_tools) const;

  friend bool operator==(const ToolPreferences&, const ToolPreferences&) = default;
};

const platform::json::Record<ToolPreferences>& describe(platform::json::Tag<ToolPreferences>);

struct Attempt {
  std::string id;
  std::string model;
  Phase phase = Phase::Queued;
  Binding binding;
  Usage usage;
  std::optional<std::string> error;
  ToolPreferences tools;
  std::optional<std::filesystem::path> folder;

  // Field by field; folders compare component by component (see `same_folder`).
  friend bool operator==(const Attempt& a, const Attempt& b);
};

const platform::json::Record<Attempt, platform::json::kWritesCanFail>& describe(platform::json::Tag<Attempt>);

// Folder equality component by component: "/w/x", "/w/x/" and "/w//x" are the
// same folder. "." and ".." are components like any other, and an absolute
// path never equals a relative one.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// --- Captured attempts -----------------------------------------------------

struct AttemptScope {
  std::string memory_id;
  std::string conversation_id;
  std::string request_id;
  std::string user_message_id;
  std::string assistant_message_id;
  conversation::UserInputProvenance input;
  std::string input_fingerprint;
  std::vector<std::string> heads;
  brenvik_protocol::execution::Authority authority;

  friend bool operator==(const AttemptScope&, const AttemptScope&) = default;
};

const platform::json::Record<AttemptScope>& describe(platform::json::Tag<AttemptScope>);

// Why a captured attempt's scope is refused.
struct ScopeError {
  enum class Kind { Identities, InputRevision, Authority };
  Kind kind;

  // "Captured attempt has invalid identities", "… invalid input revision
  // references", "… incomplete or conflicting authority".
  std::string message() const;
  friend bool operator==(const ScopeError&, const ScopeError&) = default;
};

struct CapturedAttempt {
  Attempt attempt;
  AttemptScope scope;

  // The scope check; pure, and reports only the first failing group.
  [[nodiscard]] tl::expected<void, ScopeError> validate_scope() const;

  friend bool operator==(const CapturedAttempt&, const CapturedAttempt&) = default;
};

const platform::json::Record<CapturedAttempt, platform::json::kWritesCanFail>& describe(
    platform::json::Tag<CapturedAttempt>);

// An acceptable identity: 1 to 256 UTF-8 bytes, no control character (Cc) and
// no White_Space character. Text that is not valid UTF-8 is not acceptable.
bool identity(std::string_view text);

}  // namespace brenvik_message::attempt_record
