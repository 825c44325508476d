#pragma once
// libsodium must be initialised once before use; sodium_init is thread-safe and
// idempotent, and fails only when the system has no random source.

namespace platform::crypto::detail {

void ensure_sodium();

}  // namespace platform::crypto::detail
