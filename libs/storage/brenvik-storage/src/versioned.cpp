// Typed reads, serialized writes and versioned writes of JsonStorage.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "brenvik_storage/json.hpp"
#include "transaction_persistence.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "jobs.hpp"
#include "leases.hpp"
#include "path_parts.hpp"
#include "plain_files.hpp"
#include "posix.hpp"
#include "verified_read_adapter.hpp"
#include "platform/text/utf8.hpp"

namespace brenvik_storage::json {

namespace {

const platform::log::Logger kVersionedLog{"brenvik_storage::json"};

// A plain store's whole file: ENOENT is `Io` of kind NotFound for the caller
// to judge; text that is not UTF-8 is `Io` as well.
Result<std::string> read_plain_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
  auto opened = posix::open_at(AT_FDCWD, path.native(), O_RDONLY | O_CLOEXEC);
  if (!opened) return fail(StorageError::io(opened.error()));
  auto st = posix::stat_fd(opened->get());
  if (!st) return fail(StorageError::io(st.error()));
  auto bytes = posix::read_up_to(opened->get(), UINT64_MAX, static_cast<std::uint64_t>(st->st_size));
  if (!bytes) return fail(StorageError::io(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_plain_text(const std::filesystem::path& path) {
  auto bytes = read_plain_file(path);
  if (!bytes) {
    if (bytes.error().is_io(IoKind::NotFound)) return std::optional<std::string>();
    return fail(bytes.error());
  }
  if (!platform::text::is_valid_utf8(*bytes)) {
    return fail(StorageError::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::uint64_t> write_versioned_plain(const std::filesystem::path& path, const std::string& bytes,
                                            std::uint64_t expected) {
  const auto parent = path_parts::parent_of(path_parts::split(path.native()));
  if (!parent) return fail(StorageError::refused(Refusal::kMissingParent));
  if (auto made = plain_files::create_folders(path_parts::join(*parent)); !made) return fail(made.error());
  auto lock = plain_files::lock_file(key::with_extension(path, "lock"), plain_files::LockWait::Blocking,
                                     leases::Record::No);
  if (!lock) return fail(lock.error());
  if (auto ok = transaction::persistence::check_revision(read_plain_file(path), expected); !ok) return fail(ok.error());
  if (auto ok = transaction::persistence::install_serialized(path, bytes); !ok) return fail(ok.error());
  return expected + 1;
}

// The document's bytes read from `file` (a verified open), at most kDocumentBound.
Result<std::string> read_current(int file, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kDocumentBound) return fail(StorageError::refused(Refusal::kLegacySessionTooLarge));
  auto bytes = posix::read_up_to(file, kDocumentBound + 1, size);
  if (!bytes) return fail(StorageError::io(bytes.error()));
  if (bytes->size() > kDocumentBound) return fail(StorageError::refused(Refusal::kLegacySessionTooLarge));
  return std::move(*bytes);
}

// The folder is walked once: the lock file, the current document and the
// installation are all reached from that one verified descriptor.
Result<std::uint64_t> write_versioned_private(const std::filesystem::path& root, const std::filesystem::path& path,
                                              const std::string& bytes, std::uint64_t expected) {
  auto folder = verified_write_adapter::parent(root, path);
  if (!folder) return fail(folder.error());
  const int dir = folder->folder.get();
  const std::string& name = folder->name;
  const std::filesystem::path lock_path = key::with_extension(path, "lock");
  auto lease = leases::take_in(dir, lock_path.filename().native(), lock_path,
                               verified_write_adapter::LeaseWait::Blocking, leases::Record::No);
  if (!lease) return fail(lease.error());

  struct stat st {};
  Result<std::string> current = [&]() -> Result<std::string> {
    auto opened = posix::open_at(dir, name, posix::kReadFlags);
    if (!opened) return fail(verified_read_adapter::unix::io(opened.error()));
    auto status = posix::stat_fd(opened->get());
    if (!status) return fail(verified_read_adapter::unix::io(status.error()));
    st = *status;
    // A document the writer may replace: one regular file with one link.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(StorageError::refused(Refusal::kUnsafePath));
    return read_current(opened->get(), st);
  }();
  if (auto ok = transaction::persistence::check_revision(current, expected); !ok) return fail(ok.error());
  if (current && (st.st_mode & 0222) == 0) {
    return fail(StorageError::io(IoKind::PermissionDenied, "permission denied"));
  }
  if (auto ok = verified_write_adapter::install_in(dir, name, bytes, verified_write_adapter::Policy::Plain); !ok) {
    return fail(ok.error());
  }
  return expected + 1;
}

}  // namespace

Pending<std::optional<std::string>> JsonStorage::read_text(const Key& key) const {
  using Text = std::optional<std::string>;
  auto path = key_to_path(key);
  if (!path) return done<Text>(fail(path.error()));
  kVersionedLog.debug("Reading from storage", {{"path", path->string()}});
  if (is_private()) return read_bounded(key, kDocumentBound);
  return jobs::run_blocking<Text>(runtime_, "storage read", [path = *path] { return read_plain_text(path); },
                                  IncompleteAs::BackgroundTaskFailed);
}

Pending<void> JsonStorage::write_serialized(const Key& key, std::string bytes) const {
  if (auto valid = platform::json::validate(bytes); !valid) {
    return done<void>(fail(StorageError::json(valid.error().message())));
  }
  return install_document_with_policy(key, std::move(bytes), DocumentPolicy::Plain);
}

Pending<std::uint64_t> JsonStorage::write_versioned_text(const Key& key, std::string_view value_text,
                                                         std::uint64_t expected) const {
  auto path = key_to_path(key);
  if (!path) return done<std::uint64_t>(fail(path.error()));
  // expected + 1 would overflow: no revision can follow.
  if (expected == UINT64_MAX) return done<std::uint64_t>(fail(StorageError::concurrent_modification()));
  // The compact form of Versioned {revision, value, retired: false}, made
  // without copying the value.
  std::string bytes;
  bytes.reserve(value_text.size() + 64);
  bytes += "{\"revision\":";
  bytes += std::to_string(expected + 1);
  bytes += ",\"value\":";
  bytes += value_text;
  bytes += ",\"retired\":false}";
  return jobs::run_blocking<std::uint64_t>(
      runtime_, "storage versioned write",
      [root = root_, path = *path, bytes = std::move(bytes), expected, private_store = is_private()] {
        if (private_store) return write_versioned_private(root, path, bytes, expected);
        return write_versioned_plain(path, bytes, expected);
      });
}

}  // namespace brenvik_storage::json
