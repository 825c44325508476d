/*
 * Puts a readable prefix for the error's kind before its detail; a kind outside the two cases
 * gives the detail alone.
 */
#include "platform/crypto/error.hpp"

namespace platform::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::kBackend:
      return "Crypto backend failed: " + detail;
    case Kind::kInvalidInput:
      return "Invalid crypto input: " + detail;
  }
  return detail;
}

}  // namespace platform::crypto
