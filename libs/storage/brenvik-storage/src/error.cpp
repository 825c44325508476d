/*
 * Builds the storage errors and gives them their wording. Each factory fixes a kind, an IoKind, an
 * errno value (0 when there is none) and a text without a prefix; message() adds the prefix that
 * belongs to the kind. Refusals take their sentence from one table, so callers pass a reason
 * instead of text. Outside Kind::Io the IoKind is a filler, Other, and carries no information.
 */
#include "brenvik_storage/error.hpp"

#include <cerrno>
#include <cstring>

namespace brenvik_storage::error {
namespace {

// Several errno values can share a kind: EACCES and EPERM both give PermissionDenied. Values not
// listed, such as ENOSPC or EIO, become Other, and the number stored beside the kind still tells
// those apart.
IoKind kind_of(int error_number) {
  switch (error_number) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINTR:
      return IoKind::Interrupted;
    case EINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

// "No such file or directory (os error 2)".
std::string os_text(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // The text may live in the local buffer, so it has to be copied into a string before this
  // function returns.
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// reason added without a sentence. The return after it serves values outside the list.
std::string_view refusal_text(Refusal reason) {
  switch (reason) {
    case Refusal::kNone: return "";
    case Refusal::kEmptyKey: return "Key cannot be empty";
    case Refusal::kKeyComponent: return "Invalid key component";
    case Refusal::kMissingFilename: return "Missing filename";
    case Refusal::kMissingParent: return "Missing parent";
    case Refusal::kUnsafePath: return "SessionPathUnsafe";
    case Refusal::kUnsafePrivateState: return "PrivateStateUnsafe";
    case Refusal::kPermissionsUnsupported: return "PrivateStatePermissionsUnsupported";
    case Refusal::kPrivateStateTooLarge: return "PrivateStateTooLarge";
    case Refusal::kTraversalRoot: return "Invalid traversal root";
    case Refusal::kTraversalComponent: return "Invalid traversal component";
    case Refusal::kTraversalComponentLimit: return "Traversal proof exceeds component limit";
    case Refusal::kTraversalByteLimit: return "Traversal proof exceeds byte limit";
    case Refusal::kTargetRoot: return "Invalid target root";
    case Refusal::kPreparedTarget: return "Invalid prepared target";
    case Refusal::kPreparedOverLimit: return "Prepared file exceeds byte limit";
    case Refusal::kRecoveryBound: return "Invalid recovery size bound";
    case Refusal::kLegacySessionTooLarge: return "LegacySessionTooLarge";
    case Refusal::kLeaseTimeout: return "Invalid private lease timeout";
    // invalid_key supplies the sentence for this reason, so the table has none.
    case Refusal::kCallerCheck: return "";
  }
  return "";
}

}  // namespace

// For ENOENT this gives Kind::Io with IoKind::NotFound and number 2, not Kind::NotFound, which
// comes from not_found. Code that tests for a missing file must look at the IoKind.
StorageError StorageError::io(int error_number) {
  return StorageError(Kind::Io, kind_of(error_number), error_number, os_text(error_number));
}

// For failures without an errno: the number is 0 and the text gets no "(os error N)" ending.
StorageError StorageError::io(IoKind kind, std::string text) {
  return StorageError(Kind::Io, kind, 0, std::move(text));
}

StorageError StorageError::json(std::string text) {
  return StorageError(Kind::Json, IoKind::Other, 0, std::move(text));
}

StorageError StorageError::not_found(std::string text) {
  return StorageError(Kind::NotFound, IoKind::Other, 0, std::move(text));
}

// Reasons about paths, sizes and timeouts also get Kind::InvalidKey, so an unsafe path reads
// "Invalid key: SessionPathUnsafe". The stored reason lets code tell them apart without comparing
// text.
StorageError StorageError::refused(Refusal reason) {
  return StorageError(Kind::InvalidKey, IoKind::Other, 0, std::string(refusal_text(reason)), reason);
}

// For the component "a/b" message() gives "Invalid key: Invalid key component: a/b".
StorageError StorageError::invalid_component(std::string_view component) {
  std::string text(refusal_text(Refusal::kKeyComponent));
  text += ": ";
  text += component;
  return StorageError(Kind::InvalidKey, IoKind::Other, 0, std::move(text), Refusal::kKeyComponent);
}

StorageError StorageError::invalid_key(std::string sentence) {
  return StorageError(Kind::InvalidKey, IoKind::Other, 0, std::move(sentence), Refusal::kCallerCheck);
}

// The text stays empty because message() has a fixed sentence for this kind.
StorageError StorageError::concurrent_modification() {
  return StorageError(Kind::ConcurrentModification, IoKind::Other, 0, {});
}

StorageError StorageError::read_only() { return StorageError(Kind::ReadOnly, IoKind::Other, 0, {}); }

StorageError StorageError::lock_poisoned(std::string text) {
  return StorageError(Kind::LockPoisoned, IoKind::Other, 0, std::move(text));
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::NotFound:
      return "Key not found: " + text_;
    case Kind::InvalidKey:
      return "Invalid key: " + text_;
    case Kind::ConcurrentModification:
      return "Concurrent modification detected";
    case Kind::ReadOnly:
      return "Storage is read-only";
    case Kind::LockPoisoned:
      return "Lock poisoned: " + text_;
  }
  return text_;
}

}  // namespace brenvik_storage::error
