#pragma once

#include <chrono>

#include "platform/async/cancellation.hpp"

namespace platform::async {

// How long a test waits for what should happen at once before it fails.
inline constexpr std::chrono::seconds kGuard{30};

// The token of a wait nobody cancels.
inline const CancellationToken kNoCancel = CancellationToken::none();

}  // namespace platform::async
