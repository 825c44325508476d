#pragma once
// `FakeSandboxRuntime`: files in memory, commands answered by a script, and
// one folder mapping between host and sandbox (host root <-> sandbox root).
// Every command run is recorded. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <brenvik_sandbox/sandbox.hpp>

namespace testing_sandbox {

class FakeSandboxRuntime final : public brenvik_sandbox::SandboxRuntime {
 public:
  struct CommandRun {
    std::string command;
    std::filesystem::path workdir;
    std::chrono::nanoseconds timeout{0};
    brenvik_sandbox::RunOptions options;
  };
  using Script = std::function<tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(
      const CommandRun&)>;

  // Paths under `host_root` map to the same relative path under
  // `sandbox_root`, and back; other paths have no counterpart.
  FakeSandboxRuntime(std::filesystem::path host_root, std::filesystem::path sandbox_root);

  // How commands are answered; without a script every command succeeds with
  // empty output.
  void set_script(Script script);
  void add_file(const std::filesystem::path& sandbox_path, std::string bytes);
  std::optional<std::string> file(const std::filesystem::path& sandbox_path) const;
  std::vector<CommandRun> commands() const;

  tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError> run_command(
      std::string_view command, const std::filesystem::path& workdir, std::chrono::nanoseconds timeout,
      const brenvik_sandbox::RunOptions& options, const platform::async::CancellationToken& token) override;
  tl::expected<std::string, brenvik_sandbox::SandboxError> get_file(const std::filesystem::path& path) override;
  tl::expected<void, brenvik_sandbox::SandboxError> put_file(const std::filesystem::path& path,
                                                             std::string_view bytes) override;
  tl::expected<bool, brenvik_sandbox::SandboxError> file_exists(const std::filesystem::path& path) override;
  tl::expected<brenvik_sandbox::FileInfo, brenvik_sandbox::SandboxError> file_info(
      const std::filesystem::path& path) override;
  tl::expected<void, brenvik_sandbox::SandboxError> make_dirs(const std::filesystem::path& path) override;
  std::optional<std::filesystem::path> to_sandbox_path(const std::filesystem::path& host) const override;
  std::optional<std::filesystem::path> to_host_path(const std::filesystem::path& sandbox) const override;

 private:
  const std::filesystem::path host_root_;
  const std::filesystem::path sandbox_root_;
  mutable std::mutex mutex_;  // guards everything below
  Script script_;
  std::map<std::filesystem::path, std::string> files_;
  std::set<std::filesystem::path> dirs_;
  std::vector<CommandRun> commands_;
};

}  // namespace testing_sandbox
