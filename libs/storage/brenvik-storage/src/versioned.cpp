// Typed reads, serialized writes and versioned writes of JsonStorage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "brenvik_storage/json.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "jobs.hpp"
#include "leases.hpp"
#include "path_parts.hpp"
#include "plain_files.hpp"
#include "platform/text/utf8.hpp"
#include "posix.hpp"
#include "transaction_persistence.hpp"
#include "verified_read_adapter.hpp"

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

// The versioned document this process installed last, kept while it was
// the last one: the next rewrite of a conversation's snapshot finds exactly
// these bytes, and they need no second check. The writer made them, so they
// are one JSON value, and they are kept only when the value's nesting reads
// back under the parser's depth limit; their revision is the one written.
// Any other bytes at the path are checked as usual.
struct Installed {
  std::mutex mutex;
  std::string path;            // guarded by `mutex`
  bool known = false;          // `bytes` are the ones at `path`; guarded by `mutex`
  std::string bytes;           // guarded by `mutex`
  std::uint64_t revision = 0;  // guarded by `mutex`
  // The memory of the document installed at `path` before `bytes`: the next
  // rewrite of that document makes its text in it (take_document_room)
  // instead of growing a new buffer of that size. Guarded by `mutex`.
  std::string room;
};

Installed& installed() {
  static Installed last;
  return last;
}

}  // namespace

std::string JsonStorage::take_document_room() {
  Installed& last = installed();
  std::string room;
  {
    std::lock_guard lock(last.mutex);
    room = std::exchange(last.room, std::string());
  }
  room.clear();
  return room;
}

namespace {

// A value nested this deep or less reads back as a document's "value"
// (written_stamp checks it one level under the default limit).
constexpr std::size_t kKeptNesting = platform::json::kDefaultMaxDepth - 2;

void note_installed(const std::filesystem::path& path, std::string bytes, std::uint64_t revision) {
  std::string dropped;  // freed outside the lock
  Installed& last = installed();
  std::lock_guard lock(last.mutex);
  const bool same_path = last.known && last.path == path.native();
  last.path = path.native();
  last.known = true;
  std::swap(last.bytes, bytes);
  last.revision = revision;
  // The previous document's memory stays for the next rewrite of this path.
  dropped = std::exchange(last.room, same_path ? std::move(bytes) : std::string());
}

// The revision check of `current` at `path`, without parsing the bytes this
// process installed there last.
Result<void> check_current(const std::filesystem::path& path, const Result<std::string_view>& current,
                           std::uint64_t expected) {
  if (current) {
    Installed& last = installed();
    std::unique_lock lock(last.mutex);
    if (last.known && last.path == path.native() && last.bytes == *current) {
      if (last.revision != expected) return fail(StorageError::concurrent_modification());
      return {};
    }
  }
  return transaction::persistence::check_revision(current, expected);
}

// The failure of file work that failed before the document came: a document
// that could not be made is the failure reported.
template <class Wait>
Result<std::uint64_t> refused_after(Wait& wait, StorageError error) {
  auto document = wait();
  if (!document) return fail(std::move(document.error()));
  return fail(std::move(error));
}

using detail::VersionedDocument;

void note_document(const std::filesystem::path& path, VersionedDocument document, std::uint64_t revision) {
  if (document.nesting <= kKeptNesting) note_installed(path, std::move(document.text), revision);
}

// The current document's bytes, read from a verified open. Read into memory
// that is not cleared first: the revision check of a large document (a
// conversation's snapshot, saved at every step) would otherwise fill it once
// before the read fills it again.
struct CurrentDocument {
  std::unique_ptr<char[]> data;
  std::string grown;  // the bytes, when the file grew after its fstat
  std::string_view text;
};

// At most kDocumentBound bytes from `file`, whose fstat is `st`.
Result<CurrentDocument> read_current(int file, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kDocumentBound) return fail(StorageError::refused(Refusal::kLegacySessionTooLarge));
  // Room for one byte more shows that the file grew.
  const auto room = static_cast<std::size_t>(size + 1);
  CurrentDocument current;
  current.data = std::make_unique_for_overwrite<char[]>(room);
  std::size_t used = 0;
  while (used < room) {
    const ssize_t n = ::read(file, current.data.get() + used, room - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageError::io(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used < room) {
    current.text = std::string_view(current.data.get(), used);
    return current;
  }
  // Longer than its fstat said: the rest is read as any other file is.
  auto rest = posix::read_up_to(file, kDocumentBound + 1 - used, 0);
  if (!rest) return fail(StorageError::io(rest.error()));
  current.grown.reserve(used + rest->size());
  current.grown.append(current.data.get(), used);
  current.grown += *rest;
  current.data.reset();
  if (current.grown.size() > kDocumentBound) return fail(StorageError::refused(Refusal::kLegacySessionTooLarge));
  current.text = current.grown;
  return current;
}

}  // namespace

// The file work of a versioned write up to its document: the lock held, the
// stored document checked at the expected revision and, in a private store,
// the temporary file made. Dropping it unused removes the temporary file and
// releases the lock. Move-only; it may be installed on any thread.
class PreparedVersionedWrite {
 public:
  static Result<PreparedVersionedWrite> plain(const std::filesystem::path& path, std::uint64_t expected);
  static Result<PreparedVersionedWrite> verified(const std::filesystem::path& root, const std::filesystem::path& path,
                                                 std::uint64_t expected);

  // Installs `document` as revision expected + 1.
  Result<std::uint64_t> install(VersionedDocument document) &&;

 private:
  PreparedVersionedWrite(std::filesystem::path path, std::uint64_t expected) : path_(std::move(path)), expected_(expected) {}

  std::filesystem::path path_;
  std::uint64_t expected_;
  // A plain store's lock.
  std::optional<plain_files::PlainLock> plain_lock_;
  // A private store's: the verified folder outlives the lease and the
  // temporary file made in it (members are destroyed in reverse order).
  std::optional<verified_write_adapter::ParentFolder> folder_;
  std::optional<verified_write_adapter::Lease> lease_;
  std::optional<verified_write_adapter::StagedFile> staged_;
};

Result<PreparedVersionedWrite> PreparedVersionedWrite::plain(const std::filesystem::path& path,
                                                             std::uint64_t expected) {
  const auto parent = path_parts::parent_of(path_parts::split(path.native()));
  if (!parent) return fail(StorageError::refused(Refusal::kMissingParent));
  if (auto made = plain_files::create_folders(path_parts::join(*parent)); !made) return fail(made.error());
  auto lock =
      plain_files::lock_file(key::with_extension(path, "lock"), plain_files::LockWait::Blocking, leases::Record::No);
  if (!lock) return fail(lock.error());
  PreparedVersionedWrite prepared(path, expected);
  prepared.plain_lock_.emplace(std::move(*lock));
  const Result<std::string> text = read_plain_file(path);
  const Result<std::string_view> current =
      text ? Result<std::string_view>(*text) : Result<std::string_view>(fail(text.error()));
  if (auto ok = check_current(path, current, expected); !ok) return fail(ok.error());
  return prepared;
}

// The folder is walked once: the lock file, the current document and the
// installation are all reached from that one verified descriptor.
Result<PreparedVersionedWrite> PreparedVersionedWrite::verified(const std::filesystem::path& root,
                                                                const std::filesystem::path& path,
                                                                std::uint64_t expected) {
  auto folder = verified_write_adapter::parent(root, path);
  if (!folder) return fail(folder.error());
  const int dir = folder->folder.get();
  const std::filesystem::path lock_path = key::with_extension(path, "lock");
  PreparedVersionedWrite prepared(path, expected);
  const std::string& name = prepared.folder_.emplace(std::move(*folder)).name;
  auto lease = leases::take_in(dir, lock_path.filename().native(), lock_path,
                               verified_write_adapter::LeaseWait::Blocking, leases::Record::No);
  if (!lease) return fail(lease.error());
  prepared.lease_.emplace(std::move(*lease));

  // The current document's bytes are freed once it is checked.
  const Result<void> checked = [&]() -> Result<void> {
    struct stat st {};
    Result<CurrentDocument> current = [&]() -> Result<CurrentDocument> {
      auto opened = posix::open_at(dir, name, posix::kReadFlags);
      if (!opened) return fail(verified_read_adapter::unix::io(opened.error()));
      auto status = posix::stat_fd(opened->get());
      if (!status) return fail(verified_read_adapter::unix::io(status.error()));
      st = *status;
      // A document the writer may replace: one regular file with one link.
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(StorageError::refused(Refusal::kUnsafePath));
      return read_current(opened->get(), st);
    }();
    const Result<std::string_view> text =
        current ? Result<std::string_view>(current->text) : Result<std::string_view>(fail(current.error()));
    if (auto ok = check_current(path, text, expected); !ok) return ok;
    if (current && (st.st_mode & 0222) == 0) {
      return fail(StorageError::io(IoKind::PermissionDenied, "permission denied"));
    }
    return {};
  }();
  if (!checked) return fail(checked.error());
  // The temporary file is made while the document is still being written;
  // a document that does not come removes it again.
  auto staged = verified_write_adapter::StagedFile::create(dir);
  if (!staged) return fail(staged.error());
  prepared.staged_.emplace(std::move(*staged));
  return prepared;
}

Result<std::uint64_t> PreparedVersionedWrite::install(VersionedDocument document) && {
  if (staged_) {
    auto staged = std::move(*staged_);
    staged_.reset();
    if (auto ok = std::move(staged).install(folder_->name, document.text, verified_write_adapter::Policy::Plain); !ok) {
      return fail(ok.error());
    }
  } else if (auto ok = transaction::persistence::install_serialized(path_, document.text); !ok) {
    return fail(ok.error());
  }
  note_document(path_, std::move(document), expected_ + 1);
  return expected_ + 1;
}

namespace {

Result<PreparedVersionedWrite> prepare_versioned(const std::filesystem::path& root, const std::filesystem::path& path,
                                                 std::uint64_t expected, bool private_store) {
  return private_store ? PreparedVersionedWrite::verified(root, path, expected)
                       : PreparedVersionedWrite::plain(path, expected);
}

// The file work of a versioned write, then its installation; `wait` gives the
// document once the current one is checked.
template <class Wait>
Result<std::uint64_t> write_versioned_now(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::uint64_t expected, bool private_store, Wait& wait) {
  auto prepared = prepare_versioned(root, path, expected, private_store);
  if (!prepared) return refused_after(wait, std::move(prepared.error()));
  auto document = wait();
  if (!document) return fail(std::move(document.error()));
  return std::move(*prepared).install(std::move(*document));
}

// The rest of a versioned write once both its file work and its document are
// there, as write_versioned_now does it. The lock is released and a temporary
// file left over removed before this returns.
Result<std::uint64_t> complete_versioned(Result<PreparedVersionedWrite> prepared,
                                         Result<VersionedDocument> document) {
  auto wait = [&]() -> Result<VersionedDocument> { return std::move(document); };
  if (!prepared) return refused_after(wait, std::move(prepared.error()));
  if (!document) return fail(std::move(document.error()));
  PreparedVersionedWrite ready = std::move(*prepared);  // the lock and the temporary file, until this returns
  return std::move(ready).install(std::move(*document));
}

}  // namespace

Pending<std::optional<std::string>> JsonStorage::read_text(const Key& key) const {
  using Text = std::optional<std::string>;
  auto path = key_to_path(key);
  if (!path) return done<Text>(fail(path.error()));
  kVersionedLog.debug("Reading from storage", {{"path", path->string()}});
  if (is_private()) return read_bounded(key, kDocumentBound);
  return jobs::run_blocking<Text>(
      runtime_, "storage read", [path = *path] { return read_plain_text(path); }, IncompleteAs::BackgroundTaskFailed);
}

Result<std::optional<std::string>> JsonStorage::read_text_blocking(const Key& key) const {
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  kVersionedLog.debug("Reading from storage", {{"path", path->string()}});
  if (is_private()) return read_bounded_with_policy_blocking(key, kDocumentBound, DocumentPolicy::Plain);
  return read_plain_text(*path);
}

Pending<void> JsonStorage::write_serialized(const Key& key, std::string bytes) const {
  if (auto valid = platform::json::validate(bytes); !valid) {
    return done<void>(fail(StorageError::json(valid.error().message())));
  }
  return install_document_with_policy(key, std::move(bytes), DocumentPolicy::Plain);
}

std::string JsonStorage::versioned_head(std::uint64_t expected, std::size_t value_size) {
  constexpr std::string_view kHead = "{\"revision\":";
  constexpr std::string_view kValue = ",\"value\":";
  // No revision follows the largest one: that write is refused before its
  // document is looked at.
  const std::string revision = expected == UINT64_MAX ? std::string() : std::to_string(expected + 1);
  std::string head;
  head.reserve(kHead.size() + revision.size() + kValue.size() + value_size + kVersionedTail.size());
  head += kHead;
  head += revision;
  head += kValue;
  return head;
}

Pending<std::uint64_t> JsonStorage::write_versioned_document(const Key& key, std::string document,
                                                             std::uint64_t expected, std::size_t nesting) const {
  auto path = key_to_path(key);
  if (!path) return done<std::uint64_t>(fail(path.error()));
  // expected + 1 would overflow: no revision can follow.
  if (expected == UINT64_MAX) return done<std::uint64_t>(fail(StorageError::concurrent_modification()));
  return jobs::run_blocking<std::uint64_t>(
      runtime_, "storage versioned write",
      [root = root_, path = *path, made = VersionedDocument{std::move(document), nesting}, expected,
       private_store = is_private()]() mutable {
        auto wait = [&]() -> Result<VersionedDocument> { return std::move(made); };
        return write_versioned_now(root, path, expected, private_store, wait);
      });
}

// Where a blocking write's job and its finisher meet. The file work is done
// by the job, or by the finisher when the job has not started by the time the
// document is made (a parked pool thread can take long to wake); whichever
// of the two comes second completes the write on its own thread.
struct JsonStorage::Handover {
  Handover(std::filesystem::path root, std::filesystem::path path, std::uint64_t expected, bool private_store)
      : root(std::move(root)), path(std::move(path)), expected(expected), private_store(private_store) {}

  // Constant after construction.
  const std::filesystem::path root;
  const std::filesystem::path path;
  const std::uint64_t expected;
  const bool private_store;

  Result<PreparedVersionedWrite> prepare() const { return prepare_versioned(root, path, expected, private_store); }

  std::mutex mutex;
  bool claimed = false;  // the file work was started; guarded by `mutex`
  bool abandoned = false;  // the write was dropped unfinished; guarded by `mutex`
  // The finisher's document, when it came while the job did the file work.
  std::optional<Result<VersionedDocument>> document;  // guarded by `mutex`
  // The job's file work, ready to install or failed, when it was done first.
  // Released with the handover when the write is dropped unfinished.
  std::optional<Result<PreparedVersionedWrite>> prepared;  // guarded by `mutex`
};

std::optional<JsonStorage::BlockingWrite> JsonStorage::begin_blocking_versioned_write(const Key& key,
                                                                                     std::uint64_t expected) const {
  auto path = key_to_path(key);
  if (!path || expected == UINT64_MAX) return std::nullopt;
  auto handover = std::make_shared<Handover>(root_, *path, expected, is_private());
  auto written = jobs::run_blocking<std::uint64_t>(
      runtime_, "storage versioned write", [handover]() mutable -> Result<std::uint64_t> {
        // Let go when the job ends: a write dropped unfinished frees its
        // file work with the last owner.
        const std::shared_ptr<Handover> shared = std::move(handover);
        {
          std::lock_guard lock(shared->mutex);
          // The finisher came first and does the file work itself; this
          // outcome is never waited for.
          if (std::exchange(shared->claimed, true)) return fail(StorageError::io(IoKind::Other, "not needed"));
        }
        Result<PreparedVersionedWrite> prepared = shared->prepare();
        std::unique_lock lock(shared->mutex);
        // Dropped meanwhile: the lock and the temporary file go with `prepared`.
        if (shared->abandoned) return fail(StorageError::io(IoKind::Other, "abandoned"));
        if (!shared->document) {
          // The finisher completes the write; this outcome is never waited for.
          shared->prepared.emplace(std::move(prepared));
          return fail(StorageError::io(IoKind::Other, "handed over"));
        }
        Result<VersionedDocument> document = std::move(*shared->document);
        shared->document.reset();
        lock.unlock();
        return complete_versioned(std::move(prepared), std::move(document));
      });
  return BlockingWrite{std::move(handover), std::move(written)};
}

Result<std::uint64_t> JsonStorage::finish_blocking(BlockingWrite& writing, Result<VersionedDocument> document) {
  Handover& handover = *writing.handover;
  std::unique_lock lock(handover.mutex);
  if (!handover.claimed) {
    // The job has not started: the file work is done here, and the job
    // finds nothing left to do. A document that could not be made is the
    // failure reported, whatever the file work would give.
    handover.claimed = true;
    lock.unlock();
    if (!document) return fail(std::move(document.error()));
    return complete_versioned(handover.prepare(), std::move(document));
  }
  if (!handover.prepared) {
    // The job is doing the file work: it installs the document.
    handover.document.emplace(std::move(document));
    lock.unlock();
    return std::move(writing.written).get();
  }
  Result<PreparedVersionedWrite> prepared = std::move(*handover.prepared);
  handover.prepared.reset();
  lock.unlock();
  return complete_versioned(std::move(prepared), std::move(document));
}

void JsonStorage::abandon_blocking(BlockingWrite& writing) noexcept {
  std::lock_guard lock(writing.handover->mutex);
  // Not started: the job finds the write claimed and leaves. Started: it is
  // not waited for, since it may sit in the document's lock for as long as
  // another process holds it; it lets go of its lock and temporary file as
  // soon as its file work is done. Done already: they go here.
  writing.handover->claimed = true;
  writing.handover->abandoned = true;
  writing.handover->prepared.reset();
}

std::optional<JsonStorage::VersionedWrite> JsonStorage::begin_versioned_write(const Key& key,
                                                                              std::uint64_t expected) const {
  auto path = key_to_path(key);
  if (!path || expected == UINT64_MAX) return std::nullopt;
  auto [sender, receiver] = platform::async::oneshot::channel<Result<VersionedDocument>>();
  auto written = jobs::run_blocking<std::uint64_t>(
      runtime_, "storage versioned write",
      [root = root_, path = *path, receiver = std::move(receiver), expected, private_store = is_private(),
       value_wait = value_wait_]() mutable {
        auto wait = [&]() -> Result<VersionedDocument> {
          // The document's lock is held while the caller makes the value: a
          // caller that keeps the write without finishing it must not block
          // every writer of the document for good.
          auto got = receiver.recv(platform::async::CancellationToken::none(),
                                   platform::async::Deadline::after(platform::async::Clock::real(), value_wait));
          // The writer always sends; a dropped sender leaves nothing to install.
          if (!got) {
            if (got.error() == platform::async::WaitError::kTimedOut) {
              kVersionedLog.warn("A versioned write was not finished in time", {{"path", path.string()}});
              return fail(StorageError::io(IoKind::Interrupted, "the value was not ready in time"));
            }
            return fail(StorageError::io(IoKind::Other, "background task failed"));
          }
          return std::move(*got);
        };
        return write_versioned_now(root, path, expected, private_store, wait);
      });
  return VersionedWrite{std::move(sender), std::move(written)};
}

}  // namespace brenvik_storage::json
