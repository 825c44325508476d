#pragma once
// `ToolContext`: what one tool call may know about its surroundings. Built by
// the caller for each call and lent to the tool, which only reads it; the
// `abort` token is how a call learns that the user stopped the turn.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <platform/async/cancellation.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/json/value.hpp>

namespace brenvik_sandbox {
class SandboxRuntime;
}
namespace brenvik_snapshot {
class SnapshotStore;
}
namespace brenvik_util::file_time {
class FileTimeState;
}

namespace brenvik_tools_core::context {

// What a tool may report while it runs. No tool sends events yet; contexts and
// the executor only carry the sender on.
struct ToolEvent {
  friend bool operator==(const ToolEvent&, const ToolEvent&) = default;
};

struct ToolContext {
  std::string session_id;
  std::string message_id;
  std::string agent;
  std::filesystem::path directory;
  std::filesystem::path root;
  platform::async::CancellationToken abort;
  // Where mutating tools take a snapshot before a change.
  std::shared_ptr<brenvik_snapshot::SnapshotStore> snapshot_store;
  // The read-before-write record, keyed by `session_id`.
  std::shared_ptr<brenvik_util::file_time::FileTimeState> file_time_state;
  std::shared_ptr<brenvik_sandbox::SandboxRuntime> sandbox;
  // Where the tool's events go; sending never waits.
  std::optional<platform::async::mpsc::UnboundedSender<ToolEvent>> events;

  // Values the executor copies unchanged into every call's context; the
  // components that set and read them give them their meaning.
  struct PassThrough {
    std::optional<platform::json::Value> value;
    std::array<std::shared_ptr<void>, 6> services;
    std::array<std::optional<std::string>, 2> texts;
    bool empty() const;
  };
  PassThrough pass_through;

  // A context with the five given values, `root` equal to `directory`, and
  // every optional slot empty.
  static ToolContext minimal(std::string session_id, std::string message_id, std::string agent,
                             std::filesystem::path directory, platform::async::CancellationToken abort);

  // The sandbox's name for a host path, or `path` itself without a sandbox or
  // when the sandbox has no name for it.
  std::filesystem::path to_sandbox_path(const std::filesystem::path& path) const;
  // The reverse mapping, with the same fallback.
  std::filesystem::path to_host_path(const std::filesystem::path& path) const;
};

}  // namespace brenvik_tools_core::context

namespace brenvik_tools_core {
using context::ToolContext;
}
