#pragma once
// `StorageError`: the one error of the document store, its verified adapters and
// prepared file writes. Its display texts are fixed ("IO error: ...",
// "Invalid key: ...", "Concurrent modification detected", ...); decide on
// `kind()` and, for refusals, on `text()`, never on the whole message.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace brenvik_storage::error {

// What an I/O error is about, independent of the exact error number.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  InvalidInput,
  InvalidData,
  Other,
};

class StorageError {
 public:
  enum class Kind {
    Io,
    Json,
    NotFound,
    InvalidKey,
    ConcurrentModification,
    ReadOnly,
    LockPoisoned,
  };

  // An operating-system error number (errno); its kind follows from the number.
  static StorageError io(int error_number);
  // An I/O error without an error number, with its own text.
  static StorageError io(IoKind kind, std::string text);
  static StorageError json(std::string text);
  static StorageError not_found(std::string text);
  // The carrier of every refusal that is not an I/O or JSON failure.
  static StorageError invalid_key(std::string text);
  static StorageError concurrent_modification();
  static StorageError read_only();
  static StorageError lock_poisoned(std::string text);

  Kind kind() const { return kind_; }
  // For `Kind::Io`: the kind of I/O error; `IoKind::Other` for every other kind.
  IoKind io_kind() const { return io_kind_; }
  // For `Kind::Io` made from an error number: that number; 0 otherwise.
  int os_error() const { return os_error_; }
  // The detail that follows the display prefix (empty for the fixed sentences).
  const std::string& text() const { return text_; }

  bool is_io(IoKind kind) const { return kind_ == Kind::Io && io_kind_ == kind; }
  bool is_invalid_key(std::string_view text) const { return kind_ == Kind::InvalidKey && text_ == text; }

  // The display text: "IO error: " + text, "Invalid key: " + text, ...
  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, IoKind io_kind, int os_error, std::string text)
      : kind_(kind), io_kind_(io_kind), os_error_(os_error), text_(std::move(text)) {}

  Kind kind_;
  IoKind io_kind_;
  int os_error_;
  std::string text_;
};

}  // namespace brenvik_storage::error

namespace brenvik_storage {

using error::IoKind;
using error::StorageError;

// The result of every storage operation.
template <class T>
using Result = tl::expected<T, StorageError>;

// Shorthand for a failed result: `return fail(StorageError::concurrent_modification());`
inline tl::unexpected<StorageError> fail(StorageError error) { return tl::unexpected<StorageError>(std::move(error)); }

}  // namespace brenvik_storage
