#pragma once
// `SnapshotStore`: copies of files taken before a tool changes them, one
// folder per snapshot under `data_dir`/"snapshots"/<id>: "metadata.json" (the
// `Snapshot` record, pretty-printed with no final newline) and "files"/<path
// relative to the project root> (the bytes and permission bits, set-user and
// set-group bits dropped). There is no restore operation.
//
// A `take` that fails after creating its folder removes the folder again;
// "metadata.json" is installed atomically through the document store.
//
// Blocking; holds no mutable state, so any thread may use a shared store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_util/rfc3339.hpp>

namespace brenvik_snapshot {

class SnapshotError {
 public:
  enum class Kind { NotFound, FileNotFound, Io, Serialization, InvalidId, Corrupted, OperationFailed };
  SnapshotError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static SnapshotError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Snapshot not found: " + id, "IO error: " + text, ...
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = tl::expected<T, SnapshotError>;

struct Snapshot {
  std::string id;
  std::string session_id;
  std::string message_id;
  brenvik_util::rfc3339::Time timestamp;
  std::string description;
  std::vector<std::filesystem::path> files;  // relative to the project root
  std::optional<std::string> trigger;

  // A fresh id (a random UUID), the current time and no trigger.
  static Snapshot make(std::string session_id, std::string message_id, std::string description,
                       std::vector<std::filesystem::path> files);
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The "metadata.json" text of a record, and the record of such a text.
Result<std::string> to_metadata(const Snapshot& snapshot);
Result<Snapshot> from_metadata(std::string_view text);

// The quoted debug form of a path ("\"a\\tb\"").
std::string debug_form(const std::filesystem::path& path);

struct StoreOptions {
  std::filesystem::path data_dir;
  std::filesystem::path project_root;
  std::uint32_t max_age_days = 0;
  std::uint32_t max_per_session = 0;
  bool enabled = true;
  bool auto_cleanup = false;
};

class SnapshotStore {
 public:
  explicit SnapshotStore(StoreOptions options) : options_(std::move(options)) {}

  Result<Snapshot> take(const std::string& session_id, const std::string& message_id, const std::string& description,
                        const std::vector<std::filesystem::path>& files) const;
  Result<Snapshot> get(const std::string& id) const;
  Result<std::vector<Snapshot>> list() const;
  Result<void> remove(const std::string& id) const;
  Result<std::uint32_t> cleanup() const;

  std::filesystem::path snapshot_dir(const std::string& id) const;
  Result<std::filesystem::path> normalize_path(const std::filesystem::path& path) const;

 private:
  StoreOptions options_;
};

}  // namespace brenvik_snapshot
