#pragma once
// The shell tool: runs one command with `bash -l -c` (or the context's shell
// program) in a working folder inside the project root, or through the
// context's sandbox runtime, and returns what it printed.
//
// - The command runs in its own process group with null standard input, only
//   descriptors 0–2, TERM=dumb, GIT_TERMINAL_PROMPT=0 and NO_COLOR=1. Its two
//   output pipes are drained by two tasks on the tool's runtime, each keeping
//   the first and the last 30 000 bytes and a count, so memory stays bounded
//   whatever the command prints.
// - One deadline covers the exit and the closing of both pipes: a background
//   job that keeps a pipe open holds the call until the deadline. On the
//   deadline, on cancellation and when the call is dropped the whole process
//   group is killed; after a normal exit nothing is signalled.
// - A background run (`run_in_background`) writes to the null device and is
//   reaped by a detached waiter; the call returns at once.
// - The permission table only chooses the log line (or refuses); the caller
//   asks the user before every call (`requires_permission`).
//
// Blocking; call from the tool's own thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <platform/async/runtime.hpp>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_bash {

// The arguments of a call.
struct BashArgs {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout;  // milliseconds
  bool run_in_background = false;
};

inline constexpr std::uint64_t kDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;
inline constexpr std::size_t kOutputLimit = 30000;
// Which of the context's pass-through texts names the shell program.
inline constexpr std::size_t kShellProgramText = 0;

// The first line of the command, cut to 47 bytes and "..." beyond 50 bytes.
std::string truncate_command(std::string_view command);

// `text` itself when at most `limit` bytes; else its head (two thirds of the
// limit), a notice of the bytes left out, and its tail. The flag tells
// whether it cut.
std::pair<std::string, bool> truncate_output(std::string_view text, std::size_t limit);

class BashTool final : public brenvik_tools_core::Tool {
 public:
  explicit BashTool(platform::async::RuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  std::string id() const override { return "bash"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  platform::async::RuntimeHandle runtime_;
};

}  // namespace brenvik_tools_bash
