#pragma once
// The interface an isolated sandbox (a container or a virtual machine) offers
// to the tools, the result of a command run in it and its error.
//
// No runtime is part of the system: a tool call's context carries one only
// when the embedding application supplies it, and tools fall back to the host
// otherwise. Runtimes are shared between calls and threads; every operation
// blocks the calling thread until it is done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>

namespace brenvik_sandbox {

// The result of one command.
struct SandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  bool success = false;

  // The text shown for a finished command: stdout alone, stderr alone, or
  // stdout, a line feed and stderr (also when stdout already ends with one).
  std::string combined() const;

  friend bool operator==(const SandboxOutput&, const SandboxOutput&) = default;
};

class SandboxError {
 public:
  // In rendering order; the comment shows each rendering.
  enum class Kind : std::uint8_t {
    DockerConnection,       // "failed to connect to Docker daemon: " + text
    ImagePull,              // "failed to pull image '" + name + "': " + text
    ImageNotFound,          // "image not found: " + text
    ContainerCreate,        // "failed to create container: " + text
    ContainerStart,         // "failed to start container: " + text
    ContainerStop,          // "failed to stop container: " + text
    ContainerRemove,        // "failed to remove container: " + text
    NotRunning,             // "sandbox is not running"
    AlreadyRunning,         // "sandbox is already running"
    CommandFailed,          // "command execution failed: " + text
    CommandTimeout,         // "command timed out after " + duration ("90s")
    FileNotFound,           // "file not found: " + path
    FileRead,               // "failed to read file '" + path + "': " + text
    FileWrite,              // "failed to write file '" + path + "': " + text
    PathOutsideWorkspace,   // "path '" + path + "' is outside the workspace"
    InvalidPath,            // "invalid path: " + text
    Lima,                   // "Lima error: " + text
    LimaVmNotFound,         // "Lima VM '" + name + "' not found"
    Configuration,          // "configuration error: " + text
    RuntimeNotAvailable,    // "sandbox runtime '" + name + "' is not available on this system"
    OperationNotSupported,  // "operation '" + name + "' is not supported by this sandbox runtime"
    SnapshotNotFound,       // "snapshot '" + name + "' not found"
    SnapshotFailed,         // "snapshot operation failed: " + text
    Io,                     // "I/O error: " + the error's text
    Serialization,          // "serialization error: " + text
  };

  // Kinds that carry one text (a message, or a name for the kinds that render
  // a name); `image_pull` carries both.
  static SandboxError with_text(Kind kind, std::string text);
  static SandboxError image_pull(std::string image, std::string text);
  static SandboxError not_running() { return SandboxError(Kind::NotRunning); }
  static SandboxError already_running() { return SandboxError(Kind::AlreadyRunning); }
  static SandboxError command_timeout(std::chrono::nanoseconds after);
  // Kinds that carry a path: FileNotFound, PathOutsideWorkspace; FileRead and
  // FileWrite also carry a text.
  static SandboxError with_path(Kind kind, std::filesystem::path path, std::string text = {});
  // An operating-system error number.
  static SandboxError io(int error_number);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  std::string message() const;

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  explicit SandboxError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string name_;
  std::filesystem::path path_;
  std::chrono::nanoseconds timeout_{0};
};

// Options of one command run; all off by default.
struct RunOptions {
  // Run through a login shell, so the sandbox user's profile applies.
  bool login_shell = false;
};

struct FileInfo {
  std::uint64_t size = 0;
};

class SandboxRuntime {
 public:
  virtual ~SandboxRuntime() = default;

  // Runs `command` in `workdir` (a sandbox path) for at most `timeout`; stops
  // early with a CommandFailed error when `token` is cancelled.
  virtual tl::expected<SandboxOutput, SandboxError> run_command(std::string_view command,
                                                                const std::filesystem::path& workdir,
                                                                std::chrono::nanoseconds timeout,
                                                                const RunOptions& options,
                                                                const platform::async::CancellationToken& token) = 0;
  // The whole file's bytes.
  virtual tl::expected<std::string, SandboxError> get_file(const std::filesystem::path& path) = 0;
  // Creates or replaces the file with exactly `bytes`.
  virtual tl::expected<void, SandboxError> put_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  virtual tl::expected<bool, SandboxError> file_exists(const std::filesystem::path& path) = 0;
  virtual tl::expected<FileInfo, SandboxError> file_info(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing ancestors.
  virtual tl::expected<void, SandboxError> make_dirs(const std::filesystem::path& path) = 0;

  // Path mappings between host and sandbox; none when a path has no
  // counterpart.
  virtual std::optional<std::filesystem::path> to_sandbox_path(const std::filesystem::path& host) const = 0;
  virtual std::optional<std::filesystem::path> to_host_path(const std::filesystem::path& sandbox) const = 0;
};

}  // namespace brenvik_sandbox
