#pragma once
// `StorageError`: every failure of the memory file store, as one value with
// a kind and the fields its display text needs. Decide on `kind()`, never on
// the text. Paths are carried as display text (bytes that are not UTF-8
// become U+FFFD).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace platform::json {
class Error;
}

namespace memory_storage::error {

class StorageError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    AlreadyExists,
    InvalidName,
    Io,
    Corrupt,
    LegacyLayout,
    SnapshotMissing,
    Serialise,
  };

  static StorageError not_found(std::string subject);
  static StorageError already_exists(std::string subject);
  static StorageError invalid_name(std::string name);
  // A failed file operation on `path`: a not-found cause becomes `NotFound` on
  // the path (the cause is dropped), anything else `Io`.
  static StorageError io(const std::filesystem::path& path, std::error_code cause);
  // `io` with the calling thread's errno.
  static StorageError io_errno(const std::filesystem::path& path, int error_number);
  static StorageError corrupt(const std::filesystem::path& path, std::string_view message);
  static StorageError corrupt(const std::filesystem::path& path, std::string&& message);
  static StorageError corrupt(const std::filesystem::path& path, const char* message) {
    return corrupt(path, std::string_view(message));
  }
  static StorageError legacy_layout(const std::filesystem::path& path, std::string detail);
  static StorageError snapshot_missing(std::uint64_t index, std::uint64_t count);
  // `what` is one of the fixed record names ("memory meta", "node", ...).
  static StorageError serialise(std::string_view what, const platform::json::Error& cause);

  Kind kind() const { return kind_; }
  // NotFound, AlreadyExists: the subject; InvalidName: the name; Io, Corrupt,
  // LegacyLayout: the path; Serialise: the record name.
  const std::string& subject() const { return subject_; }
  // Corrupt: the message; LegacyLayout: the detail; Io, Serialise: the cause's text.
  const std::string& detail() const { return detail_; }
  // Io: the cause.
  std::error_code cause() const { return cause_; }
  // An Io failure because the file system had no room left.
  bool disk_full() const;
  // SnapshotMissing: the requested index and the number of snapshots.
  std::uint64_t index() const { return index_; }
  std::uint64_t count() const { return count_; }

  // The fixed display text ("not found: ...", "corrupt data in ...: ...").
  std::string message() const;
  // The same text naming the file alone, not the folders that hold it: for
  // what a user is shown, while the log keeps message().
  std::string brief() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, std::string subject, std::string detail = {}) noexcept
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
  std::error_code cause_;
  std::uint64_t index_ = 0;
  std::uint64_t count_ = 0;
};

// The path as display text, non-UTF-8 bytes replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace memory_storage::error

namespace memory_storage {

using error::StorageError;

template <class T>
using Result = tl::expected<T, StorageError>;

inline tl::unexpected<StorageError> fail(StorageError error) { return tl::unexpected<StorageError>(std::move(error)); }

}  // namespace memory_storage
