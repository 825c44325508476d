/*
 * Writes a memory state to disk as indented JSON: the full record, its statistics in a second
 * file, and a backup of the previous record when one exists. `save` encodes both texts first, then
 * takes each target through `prepare`, which may fail without writing content, and `commit`, which
 * writes it. Both helpers turn storage errors into `PersistenceError` through `from_storage`, and
 * the first error ends the save. The JSON layout of the record comes from `describe`, and
 * `for_project` fixes the folder that the paths are built on.
 */
#include "brenvik_observational_memory/persistence.hpp"

#include <system_error>

#include <brenvik_storage/prepared_file.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "time_codec.hpp"

namespace brenvik_observational_memory {

namespace json = platform::json;
using brenvik_storage::prepared_file::PreparedFile;

namespace {

const platform::log::Logger kPersistenceLog{"brenvik_observational_memory::persistence"};

// Large enough for any real record; the previous file is read whole for the backup.
constexpr std::uint64_t kFileLimit = std::uint64_t{1} << 30;

// Keeps the system error number beside the text, so a caller can still tell causes apart without
// reading the message.
PersistenceError from_storage(const brenvik_storage::StorageError& error, const std::filesystem::path& path) {
  return PersistenceError::io(path.string() + ": " + error.message(), error.os_error());
}

tl::expected<PreparedFile, PersistenceError> prepare(const std::filesystem::path& path) {
  auto prepared = PreparedFile::prepare_with_parents(path, kFileLimit);
  if (!prepared) return tl::unexpected(from_storage(prepared.error(), path));
  return std::move(*prepared);
}

tl::expected<void, PersistenceError> commit(PreparedFile prepared, std::string_view content) {
  // The path is copied out first because the commit consumes `prepared`, and the error text still
  // needs it afterwards.
  const std::filesystem::path path = prepared.target();
  auto done = std::move(prepared).commit_checked(content, brenvik_storage::prepared_file::Cancelled());
  if (!done) return tl::unexpected(from_storage(done.error(), path));
  return {};
}

std::string indented(const auto& record) {
  return json::write_text(record, json::WriteOptions{.layout = json::Layout::kIndented});
}

}  // namespace

const json::Record<PersistedObservations>& describe(json::Tag<PersistedObservations>) {
  // Built on the first call and shared by later ones. The quoted names are the keys in the saved
  // file, so changing one changes the file format.
  static const json::Record<PersistedObservations> r{
      "PersistedObservations",
      {
          json::field("version", &PersistedObservations::version),
          json::field("session_id", &PersistedObservations::session_id),
          json::field("workstream_id", &PersistedObservations::workstream_id, json::null_when_absent),
          json::field("saved_at", &PersistedObservations::saved_at),
          json::field("observations", &PersistedObservations::observations),
          json::field("stats", &PersistedObservations::stats),
      }};
  return r;
}

// The values follow the member order of the struct. The format version is fixed at 1, and the save
// time is taken here, not from the state.
PersistedObservations PersistedObservations::from_memory_state(const MemoryState& state) {
  return PersistedObservations{1, state.session_id, state.workstream_id, now(), state.observations, state.stats};
}

std::string PersistenceError::message() const {
  return (kind_ == Kind::Io ? "I/O error: " : "Serialization error: ") + detail_;
}

// The detail goes through the JSON string writer, so quotes and control characters in a path or
// message come out escaped.
std::string PersistenceError::debug() const {
  std::string out = kind_ == Kind::Io ? "Io(" : "Serialization(";
  json::append_string(out, detail_);
  out += ')';
  return out;
}

tl::expected<ObservationPersistence, PersistenceError> ObservationPersistence::for_project(
    const std::filesystem::path& project) {
  std::error_code error;
  // `canonical` resolves links and fails when the project does not exist. The memory folder is
  // appended afterwards, so it may still be absent until the first save.
  auto resolved = std::filesystem::canonical(project, error);
  if (error) return tl::unexpected(PersistenceError::io(project.string() + ": " + error.message(), error.value()));
  return ObservationPersistence(resolved / ".brenvik" / "memory");
}

tl::expected<void, PersistenceError> ObservationPersistence::save(const MemoryState& state) const {
  const PersistedObservations record = PersistedObservations::from_memory_state(state);
  // Encoding cannot fail for these records (invalid UTF-8 is written as U+FFFD).
  const std::string observations_text = indented(record);
  const std::string stats_text = indented(state.stats);

  auto observations = prepare(observations_path());
  if (!observations) return tl::unexpected(observations.error());

  if (!observations->missing_parents().empty()) {
    // A new memory folder: nothing to back up, and the statistics file can be
    // prepared only once the folder exists.
    if (auto done = commit(std::move(*observations), observations_text); !done) return done;
    auto stats = prepare(stats_path());
    if (!stats) return tl::unexpected(stats.error());
    if (auto done = commit(std::move(*stats), stats_text); !done) return done;
  } else {
    // Every target is checked before anything is written, so a link or a
    // folder in the place of any of them changes nothing.
    std::optional<PreparedFile> backup;
    // The folder can exist without an observations file; then there is no earlier content and the
    // backup is skipped.
    if (observations->existing()) {
      auto prepared = prepare(backup_path());
      if (!prepared) return tl::unexpected(prepared.error());
      backup.emplace(std::move(*prepared));
    }
    auto stats = prepare(stats_path());
    if (!stats) return tl::unexpected(stats.error());
    if (backup) {
      // The backup is written from the content read when `observations` was prepared. It has to
      // come before the next commit, which moves `observations` away and replaces the old file; if
      // it fails, that file is left as it was.
      if (auto done = commit(std::move(*backup), observations->existing()->content); !done) return done;
    }
    if (auto done = commit(std::move(*observations), observations_text); !done) return done;
    if (auto done = commit(std::move(*stats), stats_text); !done) return done;
  }
  kPersistenceLog.info("Saved " + std::to_string(state.observations.size()) + " observations to " +
                       observations_path().string());
  return {};
}

}  // namespace brenvik_observational_memory
