#pragma once
// `AuthError`: the error of the credential store and its secret backends.
// Decide on `kind()`; `message()` is for people and logs, `detail()` says why
// for logs only (it never holds a secret). A failure of the document store
// keeps its `StorageError` as the typed cause (`cause()->find_cause<StorageError>()`).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <brenvik_storage/error.hpp>
#include <platform/error/error.hpp>

namespace brenvik_auth::error {

class AuthError {
 public:
  enum class Kind {
    // The lease could not be taken, a backend failed or refused, a backend
    // secret was empty, blank or too large, or the backend document was not
    // a JSON object or too large to save. Retrying later may work.
    Unavailable,
    // An operating-system error of the credential file.
    Io,
    // The credential file is not a JSON object, or could not be written as JSON.
    Json,
    // The task running a change or a read did not complete.
    SaveTaskFailed,
    RemoveTaskFailed,
    LoadTaskFailed,
  };

  static AuthError unavailable(std::string detail = {}) { return AuthError(Kind::Unavailable, std::move(detail)); }
  // The document store failed: "IO error: " + its message, with it as the cause.
  static AuthError io(const brenvik_storage::StorageError& error) {
    return AuthError(Kind::Io, error.message(), cause_of(error));
  }
  // Unavailable because the document store failed (`context` + ": " + its message).
  static AuthError unavailable(std::string_view context, const brenvik_storage::StorageError& error) {
    return AuthError(Kind::Unavailable, std::string(context) + ": " + error.message(), cause_of(error));
  }
  static AuthError json(std::string text) { return AuthError(Kind::Json, std::move(text)); }
  static AuthError save_task_failed(std::string reason) { return AuthError(Kind::SaveTaskFailed, std::move(reason)); }
  static AuthError remove_task_failed(std::string reason) {
    return AuthError(Kind::RemoveTaskFailed, std::move(reason));
  }
  static AuthError load_task_failed(std::string reason) { return AuthError(Kind::LoadTaskFailed, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The reason of an `Unavailable` error, or the text that follows the display
  // prefix of the other kinds.
  const std::string& detail() const { return detail_; }
  // The other component's error behind this one, when there is one.
  const platform::Error* cause() const { return cause_.get(); }

  // "Credential store unavailable", "IO error: ...", "JSON error: ...",
  // "Auth save task failed: ...", "Auth remove task failed: ...",
  // "Auth load task failed: ...".
  std::string message() const;

  // Equal kind and detail; a cause is part of the detail's text.
  friend bool operator==(const AuthError& a, const AuthError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  AuthError(Kind kind, std::string detail, platform::Error::Cause cause = nullptr)
      : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}
  static platform::Error::Cause cause_of(const brenvik_storage::StorageError& error) {
    return std::make_shared<const platform::Error>(platform::Error::from(error));
  }

  Kind kind_;
  std::string detail_;
  platform::Error::Cause cause_;
};

}  // namespace brenvik_auth::error

namespace brenvik_auth {
using error::AuthError;
}  // namespace brenvik_auth
