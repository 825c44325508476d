#pragma once
// Imported conversations: a titled list of messages, grouped into turns for
// replay. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/ids.hpp"

namespace memory_domain::transcript {

namespace json = platform::json;

enum class ImportedRole : std::uint8_t { kUser, kAssistant };

struct ImportedMessage {
  ImportedRole role = ImportedRole::kUser;
  std::string content;
  std::optional<ids::Time> timestamp{};  // written as null when absent

  friend bool operator==(const ImportedMessage&, const ImportedMessage&) = default;
};

using Turn = std::vector<ImportedMessage>;

struct Transcript {
  std::string title;
  std::string source;               // where it comes from, as its maker labels it
  std::optional<std::string> path;  // the file or folder it was read from
  std::vector<ImportedMessage> messages;

  // An assistant message joins the last turn; any other message (or the first
  // message of all) opens a new one. Flattened, the turns are the messages.
  std::vector<Turn> turns() const;
  std::uint64_t turn_count() const;
  // The first `limit` turns; a copy of the whole for no limit or 0.
  Transcript truncated(std::optional<std::uint64_t> limit) const;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// One importable conversation as an importer's discovery lists it.
struct SourceInfo {
  std::string source;  // the importer's name
  std::string path;    // what to pass back to load it
  std::string title;
  std::optional<std::string> detail;  // a second line for display
  std::uint64_t size = 0;
  std::optional<ids::Time> updated;
  bool subagent = false;

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

const json::Enum<ImportedRole>& describe(json::Tag<ImportedRole>);
const json::Record<ImportedMessage>& describe(json::Tag<ImportedMessage>);
const json::Record<Transcript>& describe(json::Tag<Transcript>);

}  // namespace memory_domain::transcript
