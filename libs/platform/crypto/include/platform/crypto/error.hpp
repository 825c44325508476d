#pragma once
// The error of the crypto layer: which operation failed and why.

#include <string>

namespace platform::crypto {

struct CryptoError {
  enum class Kind {
    kBackend,      // the crypto library refused the operation (allocation, state)
    kInvalidInput  // the caller's input was malformed (for example odd-length hex)
  };

  Kind kind = Kind::kBackend;
  std::string detail;

  std::string message() const;
};

}  // namespace platform::crypto
