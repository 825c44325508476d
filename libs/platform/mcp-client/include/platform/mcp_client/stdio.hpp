#pragma once
// The child-process transport: one JSON-RPC message per line on the child's
// standard input and output.
//
// - The child runs in its own process group with only descriptors 0-2;
//   standard error is the caller's choice (inherited by default). Its output
//   is read from the pipe by the thread that calls `receive` (the worker).
// - A line longer than kMaxLine is a protocol failure (kProtocol), not a hang.
// - close(): closes the child's input, waits up to `exit_grace` for it to
//   end, then sends SIGTERM to the group and waits `term_grace`, then the
//   group is killed and the child reaped. Destroying the transport kills the
//   group and reaps the child at once.

#include <chrono>
#include <cstddef>
#include <memory>

#include <tl/expected.hpp>

#include <platform/mcp_client/transport.hpp>
#include <platform/process/process.hpp>

namespace platform::mcp_client {

inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

struct StdioOptions {
  std::chrono::milliseconds exit_grace{1000};
  std::chrono::milliseconds term_grace{1000};
};

// Starts `command` (its stdin and stdout are made pipes; stderr is as the
// command says). The process layer's error when it cannot start.
tl::expected<std::unique_ptr<Transport>, platform::process::Error> spawn_stdio(platform::process::Command command,
                                                                               StdioOptions options = {});

}  // namespace platform::mcp_client
