#pragma once

#include <chrono>

namespace platform::async {

// How long a test waits for what should happen at once before it fails.
inline constexpr std::chrono::seconds kGuard{30};

}  // namespace platform::async
