#pragma once
// The memory files of a conversation, in the memory folder inside the
// project (".brenvik/memory"): "observations.json" (the whole record),
// "observations.bak.json" (the previous record's bytes) and "stats.json" (the
// statistics alone). They serve inspection and backup; nothing reads them back.
// The layout is in FORMAT.md.
//
// Each file is replaced as the document store's prepared write: a temporary
// sibling, synced, renamed over the target, the folder synced; so a crash
// leaves every file whole, old or new. Nothing below the project folder is
// followed as a link: a link or a non-folder where a memory folder or file
// should be fails the save with nothing written. The project may come from an
// untrusted repository; links to and above the project folder are the user's
// and are resolved once.
//
// Blocking file work on the caller's thread. One saver per folder at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/codec_fwd.hpp>

#include "brenvik_observational_memory/observation.hpp"

namespace brenvik_observational_memory {

struct PersistedObservations {
  std::uint32_t version = 1;
  std::string session_id;
  std::optional<std::string> workstream_id;  // written as null when absent
  Time saved_at;
  std::vector<Observation> observations;  // dismissed ones included; the pending batch is not saved
  MemoryStats stats;

  // The record of `state`, saved now.
  static PersistedObservations from_memory_state(const MemoryState& state);
};

const platform::json::Record<PersistedObservations>& describe(platform::json::Tag<PersistedObservations>);

class PersistenceError {
 public:
  enum class Kind { Io, Serialization };

  static PersistenceError io(std::string detail, int os_error = 0) {
    return PersistenceError(Kind::Io, std::move(detail), os_error);
  }
  static PersistenceError serialization(std::string detail) {
    return PersistenceError(Kind::Serialization, std::move(detail), 0);
  }

  Kind kind() const { return kind_; }
  // The operating system's error number, when the failure had one.
  int os_error() const { return os_error_; }
  const std::string& detail() const { return detail_; }

  // "I/O error: " + detail, or "Serialization error: " + detail.
  std::string message() const;
  // `Io("...")` or `Serialization("...")`, for logs.
  std::string debug() const;

 private:
  PersistenceError(Kind kind, std::string detail, int os_error)
      : kind_(kind), os_error_(os_error), detail_(std::move(detail)) {}
  Kind kind_;
  int os_error_;
  std::string detail_;
};

class ObservationPersistence {
 public:
  // The memory folder as given; it should be absolute and free of links.
  explicit ObservationPersistence(std::filesystem::path memory_folder) : folder_(std::move(memory_folder)) {}
  // The memory folder of `project`: the project folder resolved once
  // (`std::filesystem::canonical`), then ".brenvik" and "memory".
  static tl::expected<ObservationPersistence, PersistenceError> for_project(const std::filesystem::path& project);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path observations_path() const { return folder_ / "observations.json"; }
  std::filesystem::path backup_path() const { return folder_ / "observations.bak.json"; }
  std::filesystem::path stats_path() const { return folder_ / "stats.json"; }

  // Writes the three files (creating missing folders); the state is not changed.
  tl::expected<void, PersistenceError> save(const MemoryState& state) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace brenvik_observational_memory
