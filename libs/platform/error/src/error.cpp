/*
 * Joins an error's message and those of its causes, outermost first, with colons.
 */
#include "platform/error/error.hpp"

namespace platform {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace platform
