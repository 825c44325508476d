/*
 * Words each kind of ingest error as one sentence, adding the HTTP status or the cause where
 * needed.
 */
#include "sb_ingest/error.hpp"

namespace sb_ingest {

std::string IngestError::message() const {
  switch (kind) {
    case Kind::kHttpStatus: return "the page answered " + std::to_string(status);
    case Kind::kUnreachable: return "could not reach the page (" + text + ")";
    case Kind::kNoCaptions: return "this video has no captions";
    case Kind::kUnavailable: return "the video is unavailable";
    case Kind::kBlocked: return "YouTube is blocking caption requests from this network right now";
    case Kind::kFailed:
    case Kind::kPersist: return text;
  }
  // Reached for a value no case names, so that path returns a string too.
  return text;
}

}  // namespace sb_ingest
