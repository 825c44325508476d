#pragma once
// `JsonStorage`: the JSON document store. Documents are JSON files, one per
// key, below one root folder; a key [c1, ..., cn] is the file
// root/c1/.../cn.json (key.hpp). Two kinds, fixed at creation:
//
// - a plain store reaches its files through ordinary path-based calls;
// - a private store reaches every file through the verified adapters: the path
//   is walked from "/" without following any link, a document must be a
//   regular file without a second hard link, and what it writes gets modes
//   0700 (folders) and 0600 (files).
//
// Every operation returns a `Pending` (pending.hpp) and runs its file work as
// one job on the runtime's blocking pool, never on the caller's thread; the
// calls named blocking are the exception (leases, reads, writes and the
// blocking versioned write), for callers whose thread may block and would
// only wait.
// A store holds only its root, its kind, the runtime and the length of the
// versioned value it wrote last (a sizing hint, see write_versioned); copies
// are the same store, and any number of threads may use one at once. No
// document is cached.
//
// Writes replace files atomically (temporary file, sync, rename, folder sync):
// a concurrent reader sees the old or the new document, never a mixture.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/async/oneshot.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/nesting.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>

#include "brenvik_storage/error.hpp"
#include "brenvik_storage/key.hpp"
#include "brenvik_storage/pending.hpp"
#include "brenvik_storage/private_json_adapter.hpp"
#include "brenvik_storage/recovery/adapter.hpp"
#include "brenvik_storage/storage.hpp"
#include "brenvik_storage/transaction.hpp"

namespace brenvik_storage::json {

enum class StoreKind { Plain, Private };

namespace detail {
// A document made as write_versioned makes it, and its value's nesting.
struct VersionedDocument {
  std::string text;
  std::size_t nesting = 0;
};
}  // namespace detail

// The read bound of a private store's `read` and of versioned reads: 256 MiB.
inline constexpr std::uint64_t kDocumentBound = 0x10000000;

// How long a started versioned write holds the document's lock waiting for
// its value.
inline constexpr std::chrono::seconds kVersionedValueWait{30};

class JsonStorage final : public Storage {
 public:
  using DocumentPolicy = recovery::adapter::DocumentPolicy;
  using Duration = std::chrono::nanoseconds;

  // A store below `root` (created by the first write that needs it). A private
  // store's root is made absolute and its existing ancestors are resolved once
  // (key::canonical_root): a link at or below the root is
  // still refused.
  JsonStorage(std::filesystem::path root, StoreKind kind, platform::async::RuntimeHandle runtime);

  const std::filesystem::path& root() const { return root_; }
  bool is_private() const { return kind_ == StoreKind::Private; }
  const platform::async::RuntimeHandle& runtime() const { return runtime_; }

  // The document path of a key (key.hpp), or its refusal. No file access.
  Result<std::filesystem::path> key_to_path(const Key& key) const { return key::key_to_path(root_, key); }

  // --- Documents ---

  // The document decoded as T (any type the JSON codec reads, or
  // platform::json::Value); none when there is no document. A private store
  // reads at most kDocumentBound bytes ("Invalid key: LegacySessionTooLarge").
  template <class T>
  Pending<std::optional<T>> read(const Key& key) const {
    return then<std::optional<T>>(read_text(key), [](std::optional<std::string> text) -> Result<std::optional<T>> {
      if (!text) return std::optional<T>();
      auto decoded = platform::json::read_text<T>(*text);
      if (!decoded) return fail(StorageError::json(decoded.error().message()));
      return std::optional<T>(std::move(*decoded));
    });
  }

  // `read` on the calling thread, for a caller that would only wait for the
  // job (blocking-pool work, a task's own thread).
  template <class T>
  Result<std::optional<T>> read_blocking(const Key& key) const {
    auto text = read_text_blocking(key);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<T>();
    auto decoded = platform::json::read_text<T>(**text);
    if (!decoded) return fail(StorageError::json(decoded.error().message()));
    return std::optional<T>(std::move(*decoded));
  }

  // Writes the value pretty-printed (two spaces per level, keys in the type's
  // declared order, no final newline), replacing the document atomically.
  template <class T>
  Pending<void> write(const Key& key, const T& value) const {
    auto text = pretty(value);
    if (!text) return done<void>(fail(text.error()));
    return write_serialized(key, std::move(*text));
  }
  // `write` on the calling thread, for a caller that would only wait for the
  // job (a task's own thread, blocking-pool work).
  template <class T>
  Result<void> write_blocking(const Key& key, const T& value) const {
    auto text = pretty(value);
    if (!text) return fail(text.error());
    return write_serialized_blocking(key, *text);
  }

  // Removes a document; a missing one (or folder) is success. Lock files and
  // empty folders stay.
  Pending<void> remove(const Key& key) const override;

  // The keys of the documents directly below `prefix` (may be empty: the root),
  // in directory order, unsorted; a missing folder gives none.
  Pending<std::vector<Key>> list(const Key& prefix) const override;
  // `list` on the calling thread, for a caller that would only wait for the
  // job (a task's own thread, blocking-pool work).
  Result<std::vector<Key>> list_blocking(const Key& prefix) const;

  Pending<std::optional<platform::json::Value>> read_value(const Key& key) const override {
    return read<platform::json::Value>(key);
  }
  Pending<void> write_value(const Key& key, const platform::json::Value& value) const override {
    return write(key, value);
  }

  // --- Raw bytes under a per-call policy ---

  // The document's bytes, at most `bound` ("Invalid key: LegacySessionTooLarge"
  // beyond; the largest 64-bit bound is refused); none when there is none. With
  // `DocumentPolicy::Private` the document must be mode 0600 with one link.
  Pending<std::optional<std::string>> read_bounded_with_policy(const Key& key, std::uint64_t bound,
                                                               DocumentPolicy policy) const;
  Pending<std::optional<std::string>> read_bounded(const Key& key, std::uint64_t bound) const;
  // The same read on the calling thread, for work already on the blocking
  // pool, where another job would only be waited for.
  Result<std::optional<std::string>> read_bounded_with_policy_blocking(const Key& key, std::uint64_t bound,
                                                                       DocumentPolicy policy) const;

  // Installs `bytes` (not inspected) atomically; no lock is taken.
  Pending<void> install_document_with_policy(const Key& key, std::string bytes, DocumentPolicy policy) const;

  // Installs `bytes` under the plain policy once they are checked to be exactly
  // one JSON value (JSON whitespace around it allowed); `Json` otherwise.
  Pending<void> write_serialized(const Key& key, std::string bytes) const;
  // The same write on the calling thread.
  Result<void> write_serialized_blocking(const Key& key, std::string_view bytes) const;

  // Writes a private document: pretty-printed, at most `largest_size` bytes
  // ("Invalid key: PrivateStateTooLarge", nothing written), installed with
  // `DocumentPolicy::Private` (an existing target must be mode 0600). Read it
  // back with `read_bounded_with_policy(..., DocumentPolicy::Private)`.
  template <class T>
  Pending<void> write_private_json(const Key& key, const T& value, std::uint64_t largest_size) const {
    auto text = pretty(value);
    if (!text) return done<void>(fail(text.error()));
    if (text->size() > largest_size) {
      return done<void>(fail(StorageError::refused(Refusal::kPrivateStateTooLarge)));
    }
    return install_document_with_policy(key, std::move(*text), DocumentPolicy::Private);
  }

  // --- Versioned documents ---

  // The stored record as it is, retired flag included.
  template <class T>
  Pending<std::optional<transaction::Versioned<T>>> read_versioned(const Key& key) const {
    return read<transaction::Versioned<T>>(key);
  }

  // Stores `value` as revision expected + 1 if the stored document is at
  // revision `expected` (no document: 0) and not retired; otherwise
  // "Concurrent modification detected" and nothing changes. Writers of one
  // document, in every process, are serialised by its lock file.
  //
  // The document, {"revision":N,"value":V,"retired":false} in compact form,
  // is made in one buffer, neither regrown nor copied on its way to the file
  // as long as V fits the room reserved for it: a large value (a
  // conversation's snapshot, rewritten at every step) is written once. The
  // room is V's compact length, counted without writing it, the first time;
  // when this store wrote the same key last, it is that value's length and a
  // sixteenth more, and V is not counted. The rewrite that follows a write
  // of this process finds that write's bytes and knows their revision
  // without checking them again (versioned.cpp). The lock is taken, the
  // stored document checked and the temporary file made while V is written,
  // so the lock is held from the call on.
  template <class T>
  Pending<std::uint64_t> write_versioned(const Key& key, const T& value, std::uint64_t expected) const;

  // `write_versioned` in two steps, for a caller that makes the value in the
  // meantime: the file work (lock, check of the stored document, temporary
  // file) starts on the pool here, and `finish` makes the document of the
  // value and gives the outcome as write_versioned does. A write dropped
  // unfinished writes nothing: its job removes the temporary file and
  // releases the lock. The job holds the document's lock for at most
  // `value_wait` (kVersionedValueWait unless set) waiting for the value; a
  // write finished later fails with `Io` and writes nothing. Move-only;
  // finished at most once, from one thread.
  class StartedVersionedWrite;
  StartedVersionedWrite start_versioned_write(const Key& key, std::uint64_t expected) const;
  // This store with another bound on that wait.
  JsonStorage with_value_wait(Duration value_wait) const {
    JsonStorage copy = *this;
    copy.value_wait_ = value_wait;
    return copy;
  }

  // `start_versioned_write` for a caller whose thread may block and that
  // waits for the outcome anyway (a task's own thread, blocking-pool work;
  // never the interface thread). The file work (lock, check, temporary file)
  // is handed to the pool as there, and whichever of that job and `finish`
  // comes second installs the document: when the job is done first, `finish`
  // installs it on the calling thread, and neither thread waits for the
  // other; when the job has not started by then, `finish` does the file work
  // itself rather than wait for a thread to wake. Either way the lock is held
  // from the check of the stored document to the installation, and the
  // outcomes are write_versioned's. A write dropped unfinished writes nothing:
  // a job that has not started then does no file work, and one that has is
  // left to end by itself without being waited for (it may be waiting for
  // another process's lock): it removes its temporary file and releases the
  // lock as soon as its file work is done. Move-only; finished at most once,
  // from one thread.
  class BlockingVersionedWrite;
  BlockingVersionedWrite start_blocking_versioned_write(const Key& key, std::uint64_t expected) const;

  // --- Leases ---

  // The lease on key.running.lock: "Concurrent modification detected" at once
  // when it is held elsewhere.
  Pending<transaction::OperationLease> try_operation_lease(const Key& key) const;
  // The same try on the calling thread (the lease is the calling task's), for
  // a caller that would only wait for the job.
  Result<transaction::OperationLease> try_operation_lease_blocking(const Key& key) const;

  // Tries up to `attempts` times, `pause` apart. The pauses run on a task of
  // their own on the runtime's clock, never on a blocking-pool thread. 0 attempts
  // fail at once; after the pause that follows the last busy try,
  // "Concurrent modification detected".
  Pending<transaction::OperationLease> wait_operation_lease(const Key& key, std::uint16_t attempts,
                                                            Duration pause) const;

  // The lease on the private document's lock file (name.json -> name.lock).
  // Blocking: call from blocking-pool work. The try fails at once when it is
  // held elsewhere; the wait tries at least once, then every 25 ms of the
  // runtime's clock until `timeout` ("Invalid private lease timeout" when the
  // deadline cannot be represented), or until `token` is cancelled, which
  // ends it as the time-out does, with the last try's refusal. For the
  // self-deadlock check of debug builds, a lease belongs to the thread that
  // took it.
  Result<private_json_adapter::PrivateJsonLease> try_private_json_lease_blocking(const Key& key) const;
  Result<private_json_adapter::PrivateJsonLease> wait_private_json_lease_blocking(
      const Key& key, Duration timeout,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

 private:
  template <class T>
  static Result<std::string> pretty(const T& value) {
    std::string text;
    text.reserve(128);
    auto written = platform::json::try_write_text(text, value, {.layout = platform::json::Layout::kIndented});
    if (!written) return fail(StorageError::json(written.error().message()));
    return text;
  }

  // The whole document's text: a plain store's file read as UTF-8, a private
  // store's bytes within kDocumentBound.
  Pending<std::optional<std::string>> read_text(const Key& key) const;
  Result<std::optional<std::string>> read_text_blocking(const Key& key) const;
  static constexpr std::string_view kVersionedTail = ",\"retired\":false}";
  // Room for a versioned document: the memory of the document this process
  // installed before the last one, kept for the next rewrite of the same
  // path, or a new string. Empty either way.
  static std::string take_document_room();
  // The document's text up to its value, with room reserved for a value of
  // `value_size` bytes and kVersionedTail.
  static std::string versioned_head(std::uint64_t expected, std::size_t value_size);
  // Stores `document`, made as write_versioned makes it from a value nested
  // `nesting` deep, as revision expected + 1.
  Pending<std::uint64_t> write_versioned_document(const Key& key, std::string document, std::uint64_t expected,
                                                  std::size_t nesting) const;
  // A versioned write whose file work has started: it takes the lease, reads
  // and checks the current document, then waits for `document` (the text, or
  // the failure to report) and installs it. `written` settles after that.
  struct VersionedWrite {
    platform::async::oneshot::Sender<Result<detail::VersionedDocument>> document;
    Pending<std::uint64_t> written;
  };
  // None when the key has no path or no revision can follow `expected`: the
  // write is refused without file work (write_versioned_document).
  std::optional<VersionedWrite> begin_versioned_write(const Key& key, std::uint64_t expected) const;
  // The same for a blocking write: the job and the finisher meet in
  // `handover` (versioned.cpp), and `written` settles when the job installed.
  struct Handover;
  struct BlockingWrite {
    std::shared_ptr<Handover> handover;
    Pending<std::uint64_t> written;
  };
  std::optional<BlockingWrite> begin_blocking_versioned_write(const Key& key, std::uint64_t expected) const;
  // Installs `document` on this thread when the job's file work is done, or
  // hands it to the job and waits for its outcome.
  static Result<std::uint64_t> finish_blocking(BlockingWrite& writing, Result<detail::VersionedDocument> document);
  // Lets go of a blocking write that was not finished: its job, if it has
  // not started, does no file work; if it has, it is waited for.
  static void abandon_blocking(BlockingWrite& writing) noexcept;
  // The document of `value` as revision expected + 1 (write_versioned).
  template <class T>
  Result<detail::VersionedDocument> versioned_document(const Key& key, const T& value, std::uint64_t expected) const {
    std::string document;
    if (const auto last = last_versioned_size(key)) {
      document = versioned_head(expected, *last + *last / 16);
    } else {
      auto size = platform::json::try_compact_size(value);
      if (!size) return fail(StorageError::json(size.error().message()));
      document = versioned_head(expected, *size);
    }
    const std::size_t head = document.size();
    auto nesting = platform::json::try_write_compact_text_nesting(document, value);
    if (!nesting) return fail(StorageError::json(nesting.error().message()));
    note_versioned_size(key, document.size() - head);
    document += kVersionedTail;
    return detail::VersionedDocument{std::move(document), *nesting};
  }
  // The compact length of the value write_versioned made last, when that was
  // for `key`; `note_versioned_size` records it.
  std::optional<std::size_t> last_versioned_size(const Key& key) const;
  void note_versioned_size(const Key& key, std::size_t size) const;

  struct LastVersioned;

  std::filesystem::path root_;
  StoreKind kind_;
  platform::async::RuntimeHandle runtime_;
  // Shared by the copies of this store; guarded by its own mutex.
  std::shared_ptr<LastVersioned> last_versioned_;
  Duration value_wait_ = kVersionedValueWait;
};

class JsonStorage::StartedVersionedWrite {
 public:
  StartedVersionedWrite(StartedVersionedWrite&&) noexcept = default;
  StartedVersionedWrite& operator=(StartedVersionedWrite&&) noexcept = default;
  StartedVersionedWrite(const StartedVersionedWrite&) = delete;
  StartedVersionedWrite& operator=(const StartedVersionedWrite&) = delete;

  template <class T>
  Pending<std::uint64_t> finish(const T& value) && {
    // A value that cannot be written is still the failure reported, and the
    // file is left alone.
    Result<detail::VersionedDocument> document = store_.versioned_document(key_, value, expected_);
    if (!writing_) {
      if (!document) return done<std::uint64_t>(fail(std::move(document.error())));
      return store_.write_versioned_document(key_, std::move(document->text), expected_, document->nesting);
    }
    (void)writing_->document.send(std::move(document));
    return std::move(writing_->written);
  }

 private:
  friend class JsonStorage;
  StartedVersionedWrite(JsonStorage store, Key key, std::uint64_t expected, std::optional<VersionedWrite> writing)
      : store_(std::move(store)), key_(std::move(key)), expected_(expected), writing_(std::move(writing)) {}

  JsonStorage store_;
  Key key_;
  std::uint64_t expected_;
  // None when the write is refused without file work (begin_versioned_write).
  std::optional<VersionedWrite> writing_;
};

class JsonStorage::BlockingVersionedWrite {
 public:
  BlockingVersionedWrite(BlockingVersionedWrite&& other) noexcept
      : store_(std::move(other.store_)),
        key_(std::move(other.key_)),
        expected_(other.expected_),
        writing_(std::exchange(other.writing_, std::nullopt)) {}
  BlockingVersionedWrite& operator=(BlockingVersionedWrite&&) = delete;
  BlockingVersionedWrite(const BlockingVersionedWrite&) = delete;
  BlockingVersionedWrite& operator=(const BlockingVersionedWrite&) = delete;
  ~BlockingVersionedWrite() {
    if (writing_) abandon_blocking(*writing_);
  }

  // Makes the document of `value` and gives the outcome as write_versioned
  // does, once the document is installed or refused.
  template <class T>
  Result<std::uint64_t> finish(const T& value) && {
    return std::move(*this).finish_document(store_.versioned_document(key_, value, expected_));
  }

  // finish for a value whose compact text the caller makes in place:
  // compact_buffer gives the document's head, in memory kept from a document
  // installed before when there is one; the caller appends exactly the text
  // platform::json::try_write_compact_text_nesting appends for the value and
  // hands the buffer to finish_compact with the nesting it answers. The
  // document is then the one finish makes of that value, installed as finish
  // installs it, and the text is never copied.
  std::string compact_buffer() const {
    std::string buffer = take_document_room();
    const std::string head = versioned_head(expected_, 0);
    const auto last = store_.last_versioned_size(key_);
    buffer.reserve(head.size() + (last ? *last + *last / 16 : 0) + kVersionedTail.size());
    buffer += head;
    return buffer;
  }
  Result<std::uint64_t> finish_compact(std::string document, std::size_t nesting) && {
    const std::string head = versioned_head(expected_, 0);
    // A buffer that does not start with the head is not one compact_buffer
    // gave for this write.
    if (!document.starts_with(head)) return fail(StorageError::json("document head does not match the write"));
    store_.note_versioned_size(key_, document.size() - head.size());
    document += kVersionedTail;
    return std::move(*this).finish_document(detail::VersionedDocument{std::move(document), nesting});
  }

 private:
  friend class JsonStorage;
  Result<std::uint64_t> finish_document(Result<detail::VersionedDocument> document) && {
    if (!writing_) {
      if (!document) return fail(std::move(document.error()));
      // Refused without file work: settled at once.
      return store_.write_versioned_document(key_, std::move(document->text), expected_, document->nesting).get();
    }
    BlockingWrite writing = std::move(*writing_);
    writing_.reset();
    return finish_blocking(writing, std::move(document));
  }

  BlockingVersionedWrite(JsonStorage store, Key key, std::uint64_t expected, std::optional<BlockingWrite> writing)
      : store_(std::move(store)), key_(std::move(key)), expected_(expected), writing_(std::move(writing)) {}

  JsonStorage store_;
  Key key_;
  std::uint64_t expected_;
  // None when the write is refused without file work.
  std::optional<BlockingWrite> writing_;
};

inline JsonStorage::BlockingVersionedWrite JsonStorage::start_blocking_versioned_write(const Key& key,
                                                                                     std::uint64_t expected) const {
  return BlockingVersionedWrite(*this, key, expected, begin_blocking_versioned_write(key, expected));
}

inline JsonStorage::StartedVersionedWrite JsonStorage::start_versioned_write(const Key& key,
                                                                             std::uint64_t expected) const {
  return StartedVersionedWrite(*this, key, expected, begin_versioned_write(key, expected));
}

template <class T>
Pending<std::uint64_t> JsonStorage::write_versioned(const Key& key, const T& value, std::uint64_t expected) const {
  return start_versioned_write(key, expected).finish(value);
}

}  // namespace brenvik_storage::json
