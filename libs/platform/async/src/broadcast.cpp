/*
 * Turns a receive error into short text; only a lag carries a number, `missed`.
 */
#include "platform/async/broadcast.hpp"

namespace platform::async::broadcast {

std::string RecvError::message() const {
  switch (kind) {
    case Kind::kLagged:
      return "lagged, missed " + std::to_string(missed);
    case Kind::kEmpty:
      return "empty";
    case Kind::kClosed:
      return "closed";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kTimedOut:
      return "timed out";
  }
  // Catches a `kind` matching no case; falling off the end would be undefined behaviour.
  return "unknown";
}

}  // namespace platform::async::broadcast
