/*
 * Builds the storage errors and turns them into text. Each factory fixes a kind and fills the
 * fields that `message` reads for that kind; system errors go through `io`, which sorts out
 * missing files and keeps the error code for `disk_full`.
 */
#include "memory_storage/error.hpp"

#include <cerrno>

#include <platform/error/disk_full.hpp>
#include <platform/json/error.hpp>
#include <platform/text/utf8.hpp>

namespace memory_storage::error {

// Lossy for names that are not UTF-8, so the result is for showing and may not lead back to the
// file.
std::string display(const std::filesystem::path& path) {
  std::string out;
  platform::text::append_lossy_utf8(out, path.native());
  return out;
}

StorageError StorageError::not_found(std::string subject) { return {Kind::NotFound, std::move(subject)}; }

StorageError StorageError::already_exists(std::string subject) { return {Kind::AlreadyExists, std::move(subject)}; }

StorageError StorageError::invalid_name(std::string name) { return {Kind::InvalidName, std::move(name)}; }

StorageError StorageError::io(const std::filesystem::path& path, std::error_code cause) {
  // A missing file becomes NotFound here, for `io_errno` as well. Callers branch on that kind:
  // `open_log` creates the log on it, and the catalog reports an unknown memory.
  if (cause == std::errc::no_such_file_or_directory) return not_found(display(path));
  StorageError e{Kind::Io, display(path), cause.message()};
  e.cause_ = cause;
  return e;
}

// Needs the stored code, which `io` alone sets, so the kind is checked first.
bool StorageError::disk_full() const { return kind_ == Kind::Io && platform::is_disk_full(cause_); }

StorageError StorageError::io_errno(const std::filesystem::path& path, int error_number) {
  return io(path, std::error_code(error_number, std::system_category()));
}

StorageError StorageError::corrupt(const std::filesystem::path& path, std::string_view message) {
  return {Kind::Corrupt, display(path), std::string(message)};
}

StorageError StorageError::corrupt(const std::filesystem::path& path, std::string&& message) {
  return {Kind::Corrupt, display(path), std::move(message)};
}

StorageError StorageError::legacy_layout(const std::filesystem::path& path, std::string detail) {
  return {Kind::LegacyLayout, display(path), std::move(detail)};
}

StorageError StorageError::snapshot_missing(std::uint64_t index, std::uint64_t count) {
  // The subject stays empty; the text comes from the two numbers. Index 5 with count 3 reads
  // "snapshot 5 does not exist (3 snapshots)".
  StorageError e{Kind::SnapshotMissing, {}};
  e.index_ = index;
  e.count_ = count;
  return e;
}

StorageError StorageError::serialise(std::string_view what, const platform::json::Error& cause) {
  return {Kind::Serialise, std::string(what), cause.message()};
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "not found: " + subject_;
    case Kind::AlreadyExists:
      return "already exists: " + subject_;
    case Kind::InvalidName:
      return "invalid name '" + subject_ + "' (must be a single, non-hidden path segment)";
    case Kind::Io:
      return "I/O error on " + subject_ + ": " + detail_;
    case Kind::Corrupt:
      return "corrupt data in " + subject_ + ": " + detail_;
    case Kind::LegacyLayout:
      return "unsupported legacy layout in " + subject_ + ": " + detail_;
    case Kind::SnapshotMissing:
      return "snapshot " + std::to_string(index_) + " does not exist (" + std::to_string(count_) + " snapshots)";
    case Kind::Serialise:
      return "could not serialise " + subject_ + ": " + detail_;
  }
  // Reached only if `kind_` holds none of the values above.
  return {};
}

std::string StorageError::brief() const {
  StorageError named = *this;
  // The subjects of these two kinds are a name and a description, not paths, so a "/" in them must
  // not cut them short.
  if (kind_ != Kind::InvalidName && kind_ != Kind::Serialise) {
    const std::filesystem::path file(subject_);
    // Shortens "a/b/state.json" to "state.json". A subject without a folder part, such as "memory
    // 'x'", or one ending in "/" stays whole. The change is made on a copy, and the detail text is
    // kept as it is.
    if (file.has_parent_path() && file.has_filename()) named.subject_ = display(file.filename());
  }
  return named.message();
}

}  // namespace memory_storage::error
