#pragma once
// The one error of SourceBook reading; its text is what a failed source
// records and the interface shows.

#include <cstdint>
#include <string>

namespace sb_ingest {

struct IngestError {
  enum class Kind {
    kHttpStatus,   // the page answered with a status that is not success
    kUnreachable,  // the request failed; `text` is the cause
    kNoCaptions,
    kUnavailable,
    kBlocked,
    kFailed,       // a reader or embedding failure; `text` is the message
    kPersist,      // storing failed; `text` is the message
  };

  Kind kind = Kind::kFailed;
  std::uint16_t status = 0;
  std::string text;

  static IngestError http_status(std::uint16_t status) { return {Kind::kHttpStatus, status, {}}; }
  static IngestError unreachable(std::string cause) { return {Kind::kUnreachable, 0, std::move(cause)}; }
  static IngestError no_captions() { return {Kind::kNoCaptions, 0, {}}; }
  static IngestError unavailable() { return {Kind::kUnavailable, 0, {}}; }
  static IngestError blocked() { return {Kind::kBlocked, 0, {}}; }
  static IngestError failed(std::string message) { return {Kind::kFailed, 0, std::move(message)}; }
  static IngestError persist(std::string message) { return {Kind::kPersist, 0, std::move(message)}; }

  std::string message() const;

  friend bool operator==(const IngestError&, const IngestError&) = default;
};

}  // namespace sb_ingest
