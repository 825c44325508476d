#pragma once
// The credential store of one profile: saved model-connection keys and the
// account sign-in, kept as one JSON object from slot name to credential record,
// in a secret backend (or, without one, in the credential file itself).
//
// `AuthInfo` is one credential record, a JSON object tagged by "type":
//
//   {"type":"api","key":"..."}                  API key ("api_key" also read)
//   {"type":"cli"}                              command-line sign-in ("claude_cli" also read)
//   {"type":"session","origin":"...","cookie":"...","api_key_id":...,"api_key":...,"account_id":...}
//                                               account session (the last three optional)
//
// Keys, cookies and API keys are secrets: nothing here logs them, and a record
// has no text form besides its JSON.
//
// `AuthStorage` is a handle; copies share one store (its path, backend and the
// in-memory copy of the records). Its operations run on the blocking pool and
// take the credential file's lease, so they serialise with every other
// process using the same profile. Any thread may call them.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>

#include "brenvik_auth/error.hpp"
#include "brenvik_auth/pending.hpp"
#include "brenvik_auth/secret_backend.hpp"

namespace brenvik_auth::storage {

struct ApiKey {
  std::string key;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

struct CliSignIn {
  friend bool operator==(const CliSignIn&, const CliSignIn&) = default;
};

struct AccountSession {
  std::string origin;
  std::string cookie;
  std::optional<std::string> api_key_id;
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
  friend bool operator==(const AccountSession&, const AccountSession&) = default;
};

class AuthInfo {
 public:
  using Kind = std::variant<ApiKey, CliSignIn, AccountSession>;

  AuthInfo() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, AuthInfo> && std::is_constructible_v<Kind, K &&>)
  AuthInfo(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  const ApiKey* api_key() const { return std::get_if<ApiKey>(&kind); }

  Kind kind;

  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

// The records by slot name, in byte order of the names.
using Records = std::map<std::string, AuthInfo>;

class AuthStorage {
 public:
  // A store whose document is `backend`'s single secret; `path` names the lease.
  static AuthStorage with_secret_backend(std::filesystem::path path,
                                         std::shared_ptr<secret_backend::SecretBackend> backend,
                                         platform::async::RuntimeHandle runtime);
  // A store whose document is the file at `path` itself.
  static AuthStorage in_file(std::filesystem::path path, platform::async::RuntimeHandle runtime);

  // A fresh target: a copy of the path and a second reference to the backend.
  secret_backend::Target target() const;

  // Every record, read under the lease (also in file mode); no document means
  // no records. A member holding a bare JSON string reads as an API key; a
  // member that does not decode is skipped with the warning "Skipping invalid
  // auth entry". Replaces the in-memory copy.
  Pending<Records> all() const;
  // `all` on the calling thread, for a caller that would only wait for the
  // job (a task's own thread, blocking-pool work).
  tl::expected<Records, AuthError> all_blocking() const;

  // Puts the record under `name` (logged as "Setting auth" at debug level with
  // the field `provider`, the slot name only).
  Pending<void> set(std::string name, AuthInfo info) const;

  // Removes the record `name` ("Removing auth"); when none remains, the
  // backend's secret is deleted.
  Pending<void> remove(std::string name) const;

  // The records as last read by `all` (and changed since by `set` and
  // `remove`); none before the first `all`.
  std::optional<Records> cached() const;

  struct State;

 private:
  explicit AuthStorage(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brenvik_auth::storage

template <>
struct platform::json::Codec<brenvik_auth::storage::AuthInfo> {
  static bool read(brenvik_auth::storage::AuthInfo& out, Node in, ReadContext& cx);
  static bool write(const brenvik_auth::storage::AuthInfo& in, Sink& out);
};
