/*
 * Gives the MCP tests scratch files, log readers, a bounded wait and counts of descriptors and
 * child processes. ScriptedServer ties these together: it picks a log path, hands it to the server
 * through the environment, and later reads the process id and request counts back from that log.
 * The process checks read /proc, so they need Linux.
 */
#pragma once
// Shared helpers of the MCP tests: the scripted stdio server of testing/,
// the npm peers, and process and descriptor checks.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <brenvik_mcp/native.hpp>
#include <brenvik_tools/registry/live.hpp>

namespace mcp_test {

namespace native = brenvik_mcp::native;
using namespace std::chrono_literals;

// Only names a path and creates nothing. The process id keeps parallel test processes apart and
// the counter separates calls within one; remove_all clears what an earlier process with the same
// id may have left.
inline std::filesystem::path scratch_path(const std::string& name) {
  static int counter = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("brenvik_tools_mcp_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path);
  return path;
}

// A file that does not exist yet gives an empty list, so a log can be polled before the server has
// created it.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline int lines_containing(const std::filesystem::path& log, std::string_view needle) {
  int n = 0;
  for (const auto& line : lines_of(log)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Polls a condition that another process or thread makes true, with a
// generous bound (a guard against hangs only).
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 20s) {
  // The condition is tested before the clock, so it runs at least once and one that already holds
  // returns without sleeping.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Answers 0 while no pid line has been logged. process_gone refuses that value, so a server that
// never started does not pass for one that has ended.
inline pid_t logged_pid(const std::filesystem::path& log) {
  for (const auto& line : lines_of(log)) {
    if (line.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return 0;
}

// Gone and reaped (a zombie still answers kill 0).
inline bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted as well. Compare two results of this function with
  // each other, not with an absolute number.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes whose parent is this one, zombies included.
inline std::size_t child_processes() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries without a readable stat file, such as those that are not processes or have just
    // ended, are skipped.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. For "7 (a) b) S 42 1" the rest is "S 42 1",
    // and the text between its first two spaces is the parent, 42.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = text.substr(close + 2);  // "S ppid ..."
    auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    auto next = rest.find(' ', space + 1);
    if (rest.substr(space + 1, next - space - 1) == me) ++n;
  }
  return n;
}

// One scripted server: its transport and its request log.
struct ScriptedServer {
  explicit ScriptedServer(std::string mode = "legacy:2025-11-25", native::StringMap env = {})
      : log(scratch_path("log")) {
    // Reads the log member, which is initialized before the body runs, and replaces any MCP_LOG
    // the caller passed in.
    env["MCP_LOG"] = log.string();
    transport = native::StdioTransport{MCP_SCRIPT_SERVER, {std::move(mode)}, std::move(env), "/"};
  }
  ~ScriptedServer() { std::filesystem::remove(log); }
  // The destructor deletes the log, so a copy would remove the file while the other object still
  // reads it.
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  pid_t pid() const { return logged_pid(log); }
  int listings() const { return lines_containing(log, "\"tools/list\""); }

  std::filesystem::path log;
  native::NativeTransport transport;
};

inline std::vector<std::string> tool_ids(const brenvik_tools::registry::live::ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool->id());
  return out;
}

inline const std::filesystem::path kPeers = OV_PEERS_DIR;

inline std::filesystem::path peer(const std::string& package) {
  return kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js";
}

}  // namespace mcp_test
