/*
 * Builds the values that carry a sandbox command's output or failure, and renders them as text.
 * Each factory puts its details into the fields that message() reads for that kind, so a factory
 * and its rendering must change together.
 */
#include "brenvik_sandbox/sandbox.hpp"

#include <cstring>
#include <utility>

#include <brenvik_util/duration.hpp>

namespace brenvik_sandbox {

// The exit code plays no part. With both streams empty the first test already returns the empty
// stdout.
std::string SandboxOutput::combined() const {
  if (stderr_text.empty()) return stdout_text;
  if (stdout_text.empty()) return stderr_text;
  return stdout_text + "\n" + stderr_text;
}

SandboxError SandboxError::with_text(Kind kind, std::string text) {
  SandboxError e(kind);
  // Kinds whose rendering quotes a name must store it in name_, or message() would print empty
  // quotes: "lima" with RuntimeNotAvailable gives "sandbox runtime 'lima' is not available on this
  // system". A new kind of that sort needs a case here.
  switch (kind) {
    case Kind::LimaVmNotFound:
    case Kind::RuntimeNotAvailable:
    case Kind::OperationNotSupported:
    case Kind::SnapshotNotFound:
      e.name_ = std::move(text);
      break;
    default:
      e.text_ = std::move(text);
  }
  return e;
}

SandboxError SandboxError::image_pull(std::string image, std::string text) {
  SandboxError e(Kind::ImagePull);
  e.name_ = std::move(image);
  e.text_ = std::move(text);
  return e;
}

SandboxError SandboxError::command_timeout(std::chrono::nanoseconds after) {
  SandboxError e(Kind::CommandTimeout);
  e.timeout_ = after;
  return e;
}

SandboxError SandboxError::with_path(Kind kind, std::filesystem::path path, std::string text) {
  SandboxError e(kind);
  // Stored whatever the kind; for a kind whose rendering leaves the text out, it still counts in
  // operator==.
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

SandboxError SandboxError::io(int error_number) {
  char buffer[256] = {};
  // This is the GNU form, which returns a pointer that need not point into the buffer, so the
  // returned pointer is the one to read.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  SandboxError e(Kind::Io);
  // Copied before the buffer goes out of scope. The number survives only inside this text: ENOENT
  // ends in "(os error 2)".
  e.text_ = std::string(text) + " (os error " + std::to_string(error_number) + ")";
  return e;
}

std::string SandboxError::message() const {
  const std::string path = path_.string();
  // Without a default label, compilers can warn when a new kind has no rendering.
  switch (kind_) {
    case Kind::DockerConnection: return "failed to connect to Docker daemon: " + text_;
    case Kind::ImagePull: return "failed to pull image '" + name_ + "': " + text_;
    case Kind::ImageNotFound: return "image not found: " + text_;
    case Kind::ContainerCreate: return "failed to create container: " + text_;
    case Kind::ContainerStart: return "failed to start container: " + text_;
    case Kind::ContainerStop: return "failed to stop container: " + text_;
    case Kind::ContainerRemove: return "failed to remove container: " + text_;
    case Kind::NotRunning: return "sandbox is not running";
    case Kind::AlreadyRunning: return "sandbox is already running";
    case Kind::CommandFailed: return "command execution failed: " + text_;
    case Kind::CommandTimeout: return "command timed out after " + brenvik_util::duration::short_form(timeout_);
    case Kind::FileNotFound: return "file not found: " + path;
    case Kind::FileRead: return "failed to read file '" + path + "': " + text_;
    case Kind::FileWrite: return "failed to write file '" + path + "': " + text_;
    case Kind::PathOutsideWorkspace: return "path '" + path + "' is outside the workspace";
    case Kind::InvalidPath: return "invalid path: " + text_;
    case Kind::Lima: return "Lima error: " + text_;
    case Kind::LimaVmNotFound: return "Lima VM '" + name_ + "' not found";
    case Kind::Configuration: return "configuration error: " + text_;
    case Kind::RuntimeNotAvailable: return "sandbox runtime '" + name_ + "' is not available on this system";
    case Kind::OperationNotSupported: return "operation '" + name_ + "' is not supported by this sandbox runtime";
    case Kind::SnapshotNotFound: return "snapshot '" + name_ + "' not found";
    case Kind::SnapshotFailed: return "snapshot operation failed: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
  }
  // Reached only by a value outside the enumerators.
  return "sandbox error";
}

}  // namespace brenvik_sandbox
