/*
 * Stands in for a real sandbox in tests: a script answers commands, and file contents live in a
 * map keyed by normalized sandbox path. get_file() and file_info() read through file(), and
 * put_file() writes through add_file(), so files planted by a test and files put by its subject
 * share one map. Those helpers lock mutex_ themselves; it is not recursive, so their callers must
 * not hold it.
 */
#include "testing_sandbox/fake_runtime.hpp"

#include <utility>

namespace testing_sandbox {

using brenvik_sandbox::SandboxError;
using Kind = SandboxError::Kind;

namespace {

// Works on the text of the paths alone, without touching the disk: from /host to /box,
// /host/a/../b becomes /box/b.
std::optional<std::filesystem::path> rebase(const std::filesystem::path& path, const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  const std::filesystem::path normal = path.lexically_normal();
  const std::filesystem::path relative = normal.lexically_relative(from);
  // A leading ".." means the path lies outside `from`: /other against /host gives ../other.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // The root itself comes out as "."; joining that would give /box/. instead of /box.
  return relative == "." ? to : to / relative;
}

}  // namespace

FakeSandboxRuntime::FakeSandboxRuntime(std::filesystem::path host_root, std::filesystem::path sandbox_root)
    : host_root_(std::move(host_root)), sandbox_root_(std::move(sandbox_root)) {}

void FakeSandboxRuntime::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeSandboxRuntime::add_file(const std::filesystem::path& sandbox_path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[sandbox_path.lexically_normal()] = std::move(bytes);
}

std::optional<std::string> FakeSandboxRuntime::file(const std::filesystem::path& sandbox_path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(sandbox_path.lexically_normal());
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeSandboxRuntime::CommandRun> FakeSandboxRuntime::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

tl::expected<brenvik_sandbox::SandboxOutput, SandboxError> FakeSandboxRuntime::run_command(
    std::string_view command, const std::filesystem::path& workdir, std::chrono::nanoseconds timeout,
    const brenvik_sandbox::RunOptions& options, const platform::async::CancellationToken& token) {
  CommandRun run{std::string(command), workdir, timeout, options};
  Script script;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the cancellation check, so commands() lists cancelled runs too.
    commands_.push_back(run);
    // Copied so that it runs after the lock is released; a script can then call add_file() or
    // file() without deadlock.
    script = script_;
  }
  if (token.is_cancelled()) return tl::unexpected(SandboxError::with_text(Kind::CommandFailed, "cancelled"));
  if (!script) return brenvik_sandbox::SandboxOutput{"", "", 0, true};
  return script(run);
}

tl::expected<std::string, SandboxError> FakeSandboxRuntime::get_file(const std::filesystem::path& path) {
  if (auto bytes = file(path)) return *bytes;
  return tl::unexpected(SandboxError::with_path(Kind::FileNotFound, path));
}

tl::expected<void, SandboxError> FakeSandboxRuntime::put_file(const std::filesystem::path& path,
                                                              std::string_view bytes) {
  add_file(path, std::string(bytes));
  return {};
}

tl::expected<bool, SandboxError> FakeSandboxRuntime::file_exists(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto normal = path.lexically_normal();
  return files_.contains(normal) || dirs_.contains(normal);
}

tl::expected<brenvik_sandbox::FileInfo, SandboxError> FakeSandboxRuntime::file_info(
    const std::filesystem::path& path) {
  if (auto bytes = file(path)) return brenvik_sandbox::FileInfo{bytes->size()};
  return tl::unexpected(SandboxError::with_path(Kind::FileNotFound, path));
}

tl::expected<void, SandboxError> FakeSandboxRuntime::make_dirs(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Stores the path and its ancestors: /a/b/c adds /a/b/c, /a/b and /a. The root is its own
  // parent, so without the root check the loop would never end.
  for (std::filesystem::path p = path.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    dirs_.insert(p);
  }
  return {};
}

std::optional<std::filesystem::path> FakeSandboxRuntime::to_sandbox_path(const std::filesystem::path& host) const {
  return rebase(host, host_root_, sandbox_root_);
}

std::optional<std::filesystem::path> FakeSandboxRuntime::to_host_path(const std::filesystem::path& sandbox) const {
  return rebase(sandbox, sandbox_root_, host_root_);
}

}  // namespace testing_sandbox
