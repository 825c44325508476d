#include "sodium_init.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace platform::crypto::detail {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      // Without a random source no key, nonce or identifier can be made safely.
      std::fputs("libsodium could not be initialised: no random source\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace platform::crypto::detail
