/*
 * Turns the error values of the conversation library into the text shown for them. Each of the
 * config, session and workstream errors holds a kind and its details, and its message() picks a
 * sentence by kind. CoreError wraps one error of several sorts and puts the area in front of the
 * inner text, so prefixes stack up from the outside in. The text is built anew on each call and no
 * state is changed.
 */
#include "brenvik_conversation/error.hpp"

namespace brenvik_conversation::error {

std::string_view sentence(SnapshotRefusal reason) {
  switch (reason) {
    case SnapshotRefusal::kOwnershipMismatch: return "Conversation message ownership mismatch";
    case SnapshotRefusal::kPartNotObject: return "Message part is not an object";
    case SnapshotRefusal::kLiveIdentityMismatch: return "Live assistant identity mismatch";
    case SnapshotRefusal::kLiveSequenceMismatch: return "Live assistant sequence mismatch";
  }
  // Reached only by a value outside the four listed reasons; the caller then gets an empty
  // sentence.
  return "";
}

std::string ConfigError::message() const {
  switch (kind_) {
    // The one kind here that uses path_: with path "a.json" and text "bad key" it reads "invalid
    // config at a.json: bad key".
    case Kind::Invalid: return "invalid config at " + path_ + ": " + text_;
    case Kind::ValidationFailed: return "config validation failed: " + text_;
    case Kind::FileNotFound: return "config file not found: " + text_;
    case Kind::EnvVarNotFound: return "environment variable not found: " + text_;
    case Kind::FileReferenceNotFound: return "file reference not found: " + text_;
    case Kind::InvalidPath: return "invalid path: " + text_;
  }
  return "config validation failed: " + text_;
}

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "session not found: " + text_;
    case Kind::MessageNotFound: return "message not found: " + text_;
    case Kind::PartNotFound: return "part not found: " + text_;
    case Kind::Locked: return "session is locked: " + text_;
  }
  return "session not found: " + text_;
}

std::string WorkstreamError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "workstream not found: " + text_;
    case Kind::AlreadyExists: return "workstream already exists: " + text_;
    case Kind::NotActive: return "workstream is not active: " + text_;
    case Kind::HasClients: return "workstream has " + std::to_string(clients_) + " connected clients: " + text_;
    // text_ is left out, since this refusal concerns the main workstream alone.
    case Kind::CannotDeleteDirect: return "cannot delete direct (main) workstream";
    case Kind::Git: return "git error: " + text_;
    case Kind::NotGitRepository: return "not a git repository: " + text_;
  }
  return "workstream not found: " + text_;
}

std::string CoreError::message() const {
  // One overload for each sort of error; std::visit does not compile if the variant gains an
  // alternative that no overload accepts. A missing message "m1" comes out as "session error:
  // message not found: m1".
  struct Visit {
    std::string operator()(const ConfigError& e) const { return "config error: " + e.message(); }
    std::string operator()(const SessionError& e) const { return "session error: " + e.message(); }
    std::string operator()(const WorkstreamError& e) const { return "workstream error: " + e.message(); }
    std::string operator()(const StorageError& e) const { return "storage error: " + e.message(); }
    std::string operator()(const GraphError& e) const { return "graph error: " + e.message(); }
    std::string operator()(const std::error_code& e) const { return "io error: " + e.message(); }
    std::string operator()(const platform::json::Error& e) const { return "json error: " + e.message(); }
    std::string operator()(const NotInitialized&) const {
      return "instance not initialized - call Instance::provide() first";
    }
    std::string operator()(const ProjectNotFound& e) const { return "project not found: " + e.name; }
  };
  return std::visit(Visit{}, value_);
}

}  // namespace brenvik_conversation::error
