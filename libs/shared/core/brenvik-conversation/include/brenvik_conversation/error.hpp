/*
 * Gathers the failures of several subsystems into one value type that callers can pass through
 * `tl::expected`. The nested error classes and `CoreError` all have private constructors, so a
 * value comes from a named factory that sets the kind together with the data belonging to it.
 * `CoreError` then holds exactly one nested error in a variant and derives its kind from the
 * alternative held. A snapshot refusal travels as an ordinary storage error and carries its reason
 * beside it, so code that knows only storage errors still handles it.
 */
#pragma once
// `CoreError`: the error of the session repository and the snapshot checks,
// with its nested errors. Every display text is fixed: a prefix naming the
// variant, then the wrapped value's own text ("storage error: " + "Invalid
// key: " + ...). Decide on `kind()` and on the wrapped values, never on the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <brenvik_graph/error.hpp>
#include <brenvik_storage/error.hpp>
#include <platform/json/error.hpp>

namespace brenvik_conversation::error {

using brenvik_graph::error::GraphError;
using brenvik_storage::StorageError;

// Callers can read only `kind()` and `message()`; the path and the text have no accessors of their
// own. `invalid` is the one factory that fills `path_`, and the others leave it empty.
class ConfigError {
 public:
  enum class Kind { Invalid, ValidationFailed, FileNotFound, EnvVarNotFound, FileReferenceNotFound, InvalidPath };

  static ConfigError invalid(std::string path, std::string message) {
    return ConfigError(Kind::Invalid, std::move(path), std::move(message));
  }
  static ConfigError validation_failed(std::string text) { return ConfigError(Kind::ValidationFailed, {}, std::move(text)); }
  static ConfigError file_not_found(std::string text) { return ConfigError(Kind::FileNotFound, {}, std::move(text)); }
  static ConfigError env_var_not_found(std::string text) { return ConfigError(Kind::EnvVarNotFound, {}, std::move(text)); }
  static ConfigError file_reference_not_found(std::string text) {
    return ConfigError(Kind::FileReferenceNotFound, {}, std::move(text));
  }
  static ConfigError invalid_path(std::string text) { return ConfigError(Kind::InvalidPath, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string message() const;
  // Compares the kind, path and text, so two errors of one kind with different texts are unequal.
  // To test for a sort of failure, compare `kind()`.
  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind kind, std::string path, std::string text) : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
  Kind kind_;
  std::string path_;
  std::string text_;
};

class SessionError {
 public:
  enum class Kind { NotFound, MessageNotFound, PartNotFound, Locked };

  static SessionError not_found(std::string session_id) { return SessionError(Kind::NotFound, std::move(session_id)); }
  static SessionError message_not_found(std::string text) { return SessionError(Kind::MessageNotFound, std::move(text)); }
  static SessionError part_not_found(std::string text) { return SessionError(Kind::PartNotFound, std::move(text)); }
  static SessionError locked(std::string text) { return SessionError(Kind::Locked, std::move(text)); }

  Kind kind() const { return kind_; }
  // Refers into this error, so copy the string if it must outlive the error. For `NotFound` it is
  // the session id passed to the factory.
  const std::string& text() const { return text_; }
  std::string message() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  SessionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class WorkstreamError {
 public:
  enum class Kind { NotFound, AlreadyExists, NotActive, HasClients, CannotDeleteDirect, Git, NotGitRepository };

  static WorkstreamError not_found(std::string text) { return WorkstreamError(Kind::NotFound, std::move(text)); }
  static WorkstreamError already_exists(std::string text) { return WorkstreamError(Kind::AlreadyExists, std::move(text)); }
  static WorkstreamError not_active(std::string text) { return WorkstreamError(Kind::NotActive, std::move(text)); }
  // The constructor takes no count, so it is set afterwards. `text_` holds the workstream here,
  // and equality includes the count: `has_clients("a", 1)` differs from `has_clients("a", 2)`.
  static WorkstreamError has_clients(std::string workstream, std::uint32_t clients) {
    WorkstreamError e(Kind::HasClients, std::move(workstream));
    e.clients_ = clients;
    return e;
  }
  static WorkstreamError cannot_delete_direct() { return WorkstreamError(Kind::CannotDeleteDirect, {}); }
  static WorkstreamError git(std::string text) { return WorkstreamError(Kind::Git, std::move(text)); }
  static WorkstreamError not_git_repository(std::string text) {
    return WorkstreamError(Kind::NotGitRepository, std::move(text));
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const WorkstreamError&, const WorkstreamError&) = default;

 private:
  WorkstreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  // Stays 0 for every kind but `HasClients`.
  std::uint32_t clients_ = 0;
};

// Why a snapshot check refused; each reason has its fixed sentence.
enum class SnapshotRefusal {
  kOwnershipMismatch,     // "Conversation message ownership mismatch"
  kPartNotObject,         // "Message part is not an object"
  kLiveIdentityMismatch,  // "Live assistant identity mismatch"
  kLiveSequenceMismatch,  // "Live assistant sequence mismatch"
};

std::string_view sentence(SnapshotRefusal reason);

// Unlike the nested errors it has no equality operator; compare `kind()`, the refusal reason or
// the nested values.
class CoreError {
 public:
  // In declaration order; the index of the held value.
  enum class Kind { Config, Session, Workstream, Storage, Graph, Io, Json, InstanceNotInitialized, ProjectNotFound };

  static CoreError config(ConfigError e) { return CoreError(std::move(e)); }
  static CoreError session(SessionError e) { return CoreError(std::move(e)); }
  static CoreError workstream(WorkstreamError e) { return CoreError(std::move(e)); }
  static CoreError storage(StorageError e) { return CoreError(std::move(e)); }
  static CoreError graph(GraphError e) { return CoreError(std::move(e)); }
  // There is no accessor for the wrapped code: an `Io` error shows only its kind and its message.
  // The same holds for the name given to `project_not_found`.
  static CoreError io(std::error_code e) { return CoreError(e); }
  static CoreError json(platform::json::Error e) { return CoreError(std::move(e)); }
  static CoreError instance_not_initialized() { return CoreError(NotInitialized{}); }
  static CoreError project_not_found(std::string name) { return CoreError(ProjectNotFound{std::move(name)}); }
  // A snapshot check's refusal: `StorageError::InvalidKey` with the reason's sentence.
  static CoreError refusal(SnapshotRefusal reason) {
    // For `kPartNotObject` the result has `kind()` `Storage`, a non-null `storage_error()` and
    // `snapshot_refusal()` equal to `kPartNotObject`. Calling `storage` with an `invalid_key` of
    // the same sentence gives the same text but no reason, so build refusals here.
    CoreError error = storage(StorageError::invalid_key(std::string(sentence(reason))));
    error.snapshot_refusal_ = reason;
    return error;
  }

  // Works only while `Kind` and `Value` list their entries in the same order: a `StorageError` is
  // alternative 3 and `Storage` is enumerator 3. Add, remove or move an entry in both at the same
  // position, or kinds are silently misreported.
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Null when another alternative is held. The pointer leads into this object and must not be used
  // after it is destroyed or assigned to; the accessors below follow the same rule.
  const StorageError* storage_error() const { return std::get_if<StorageError>(&value_); }
  const SessionError* session_error() const { return std::get_if<SessionError>(&value_); }
  const ConfigError* config_error() const { return std::get_if<ConfigError>(&value_); }
  const WorkstreamError* workstream_error() const { return std::get_if<WorkstreamError>(&value_); }
  const GraphError* graph_error() const { return std::get_if<GraphError>(&value_); }
  const platform::json::Error* json_error() const { return std::get_if<platform::json::Error>(&value_); }

  // The snapshot check's reason, when this is its refusal.
  std::optional<SnapshotRefusal> snapshot_refusal() const { return snapshot_refusal_; }
  // An empty optional equals no reason, so this is false for errors not made by `refusal`.
  bool is_refusal(SnapshotRefusal reason) const { return snapshot_refusal_ == reason; }

  std::string message() const;

 private:
  // An empty type gives this state its own place in the variant, and so its own `Kind`, without
  // any data.
  struct NotInitialized {};
  struct ProjectNotFound {
    std::string name;
  };
  using Value = std::variant<ConfigError, SessionError, WorkstreamError, StorageError, GraphError, std::error_code,
                             platform::json::Error, NotInitialized, ProjectNotFound>;
  // The factories pass exactly one of the alternative types, and as these are all distinct the
  // variant picks the matching one.
  template <class V>
  explicit CoreError(V value) : value_(std::move(value)) {}
  Value value_;
  // Set by `refusal` alone and carried along by copies and moves.
  std::optional<SnapshotRefusal> snapshot_refusal_;
};

}  // namespace brenvik_conversation::error

namespace brenvik_conversation {
using error::CoreError;
}  // namespace brenvik_conversation
