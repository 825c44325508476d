#pragma once
// `StorageError`: the one error of the document store, its verified adapters and
// prepared file writes. Its display texts are fixed ("IO error: ...",
// "Invalid key: ...", "Concurrent modification detected", ...); decide on
// `kind()` and, for refusals, on `refusal()`, never on a text.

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

// Why a request was refused (`Kind::InvalidKey`). Each reason has its fixed
// text, shown after "Invalid key: ".
enum class Refusal {
  kNone,                     // not a refusal
  kEmptyKey,                 // "Key cannot be empty"
  kKeyComponent,             // "Invalid key component: <component>"
  kMissingFilename,          // "Missing filename"
  kMissingParent,            // "Missing parent"
  kUnsafePath,               // "SessionPathUnsafe": a link, a non-folder or a changed entry on the way
  kUnsafePrivateState,       // "PrivateStateUnsafe"
  kPermissionsUnsupported,   // "PrivateStatePermissionsUnsupported"
  kPrivateStateTooLarge,     // "PrivateStateTooLarge"
  kTraversalRoot,            // "Invalid traversal root"
  kTraversalComponent,       // "Invalid traversal component"
  kTraversalComponentLimit,  // "Traversal proof exceeds component limit"
  kTraversalByteLimit,       // "Traversal proof exceeds byte limit"
  kTargetRoot,               // "Invalid target root"
  kPreparedTarget,           // "Invalid prepared target"
  kPreparedOverLimit,        // "Prepared file exceeds byte limit"
  kRecoveryBound,            // "Invalid recovery size bound"
  kLegacySessionTooLarge,    // "LegacySessionTooLarge"
  kLeaseTimeout,             // "Invalid private lease timeout"
  kCallerCheck,              // a caller's own check refused; the text is the caller's sentence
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
  // A refusal with its reason's fixed text.
  static StorageError refused(Refusal reason);
  // A key component refused: "Invalid key component: <component>".
  static StorageError invalid_component(std::string_view component);
  // A caller's own check refused with `sentence` (reason `kCallerCheck`).
  static StorageError invalid_key(std::string sentence);
  static StorageError concurrent_modification();
  static StorageError read_only();
  static StorageError lock_poisoned(std::string text);

  Kind kind() const { return kind_; }
  // For `Kind::Io`: the kind of I/O error; `IoKind::Other` for every other kind.
  IoKind io_kind() const { return io_kind_; }
  // For `Kind::Io` made from an error number: that number; 0 otherwise.
  int os_error() const { return os_error_; }
  // For `Kind::InvalidKey`: why; `Refusal::kNone` for every other kind.
  Refusal refusal() const { return refusal_; }
  // The detail that follows the display prefix (empty for the fixed sentences).
  const std::string& text() const { return text_; }

  bool is_io(IoKind kind) const { return kind_ == Kind::Io && io_kind_ == kind; }
  bool is_refusal(Refusal reason) const { return refusal_ == reason; }

  // The display text: "IO error: " + text, "Invalid key: " + text, ...
  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, IoKind io_kind, int os_error, std::string text, Refusal refusal = Refusal::kNone)
      : kind_(kind), io_kind_(io_kind), os_error_(os_error), refusal_(refusal), text_(std::move(text)) {}

  Kind kind_;
  IoKind io_kind_;
  int os_error_;
  Refusal refusal_;
  std::string text_;
};

}  // namespace brenvik_storage::error

namespace brenvik_storage {

using error::IoKind;
using error::Refusal;
using error::StorageError;

// The result of every storage operation.
template <class T>
using Result = tl::expected<T, StorageError>;

// Shorthand for a failed result: `return fail(StorageError::concurrent_modification());`
inline tl::unexpected<StorageError> fail(StorageError error) { return tl::unexpected<StorageError>(std::move(error)); }

}  // namespace brenvik_storage
