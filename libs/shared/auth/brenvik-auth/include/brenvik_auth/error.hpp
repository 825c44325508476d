#pragma once
// `AuthError`: the error of the credential store and its secret backends.
// Decide on `kind()`; `message()` is for people and logs, `detail()` says why
// for logs only (it never holds a secret).

#include <string>
#include <utility>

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
  static AuthError io(std::string text) { return AuthError(Kind::Io, std::move(text)); }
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

  // "Credential store unavailable", "IO error: ...", "JSON error: ...",
  // "Auth save task failed: ...", "Auth remove task failed: ...",
  // "Auth load task failed: ...".
  std::string message() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace brenvik_auth::error

namespace brenvik_auth {
using error::AuthError;
}  // namespace brenvik_auth
