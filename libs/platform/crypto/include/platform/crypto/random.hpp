#pragma once
// Random bytes and identifiers from the operating system's generator (libsodium's
// randombytes, which reads getrandom). Safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::crypto {

// Fills `out` with random bytes.
void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A random (version 4, variant 1) UUID in its lower-case hyphenated form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b. Its bytes
// come from a per-thread block of the system generator's output, refilled
// when used up and after a fork (a child never repeats its parent's ids).
std::string uuid_v4();

}  // namespace platform::crypto
