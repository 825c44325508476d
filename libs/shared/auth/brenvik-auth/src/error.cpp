/*
 * Turns an error into one line of text, adding the stored detail for every listed kind except
 * Unavailable, whose detail has to be read separately.
 */
#include "brenvik_auth/error.hpp"

namespace brenvik_auth::error {

std::string AuthError::message() const {
  switch (kind_) {
    case Kind::Unavailable: return "Credential store unavailable";
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::SaveTaskFailed: return "Auth save task failed: " + detail_;
    case Kind::RemoveTaskFailed: return "Auth remove task failed: " + detail_;
    case Kind::LoadTaskFailed: return "Auth load task failed: " + detail_;
  }
  // Reached when kind_ matches none of the cases above.
  return "Credential store unavailable";
}

}  // namespace brenvik_auth::error
