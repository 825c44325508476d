/*
 * Turns the kind of a failed join into a sentence for people; a panic also carries its detail
 * text.
 */
#include "platform/async/future.hpp"

namespace platform::async {

std::string JoinError::message() const {
  switch (kind) {
    case Kind::kPanicked:
      return "Task panicked: " + detail;
    case Kind::kRejected:
      return "The runtime is shut down";
    case Kind::kCancelled:
      return "The wait was cancelled";
    case Kind::kTimedOut:
      return "The wait timed out";
    case Kind::kTaken:
      return "The outcome was already taken";
  }
  // Reached when kind holds a value that none of the cases above names.
  return "Unknown join error";
}

}  // namespace platform::async
