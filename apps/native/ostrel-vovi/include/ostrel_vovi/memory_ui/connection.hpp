#pragma once
// `MemoryConnection`: the interface's handle on the memory engine. It holds
// the memory configuration unconfigured memories get, the default execution
// settings of memory chats (none while no hosted connection is usable), the
// profile's memory runtime and, once attached, the native tool host that
// lends memory chats the application's tools.
//
// A connection is a value: copies share the runtime, the tool host, the
// approval control and the tool configuration, so replacing the connection in
// the interface never restarts the runtime or the tools. `tool_host`,
// `native_host` and `tool_config` are set together (all or none).
//
// Any thread for the value; the shared parts are thread-safe.

#include <memory>
#include <optional>
#include <string>

#include <memory_domain/config.hpp>
#include <vovi_memory_runtime/capture.hpp>
#include <vovi_memory_runtime/request.hpp>

#include "ostrel_vovi/memory_ui/selection.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace vovi_memory_runtime {
class MemoryRuntime;
}
namespace ostrel_vovi_native_memory_tools::host {
class NativeMemoryHost;
}
namespace ostrel_vovi_approval_control {
class ApprovalControl;
}
namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}

namespace ostrel_vovi::memory_ui {

using MemoryExecution = vovi_memory_runtime::capture::MemoryExecution;
using ToolHost = vovi_memory_runtime::request::ToolHostFn;

struct MemoryConnection {
  using ToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

  memory_domain::config::MemoryConfig config;
  std::optional<MemoryExecution> execution;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  // Called by the runtime when an answer attempt needs the application's
  // tools: the native host's tool factory for that memory.
  std::shared_ptr<const ToolHost> tool_host;
  std::shared_ptr<ostrel_vovi_native_memory_tools::host::NativeMemoryHost> native_host;
  // What readers fall back on without a native host; nothing sets it yet.
  std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> approvals;
  ToolConfig tool_config;

  // The reasoning effort of memory chats: the responder stage's (every stage
  // is given the same one); empty when none applies.
  const std::string& effort() const { return config.responder.effort; }

  // `config` and `execution` copied, everything else shared.
  MemoryConnection clone() const { return *this; }
  // The connection with `execution` replaced.
  MemoryConnection with_execution(MemoryExecution settings) const;
  // The connection with the host, its tool configuration and a tool host
  // over it, replacing any earlier three.
  MemoryConnection with_native_host(std::shared_ptr<ostrel_vovi_native_memory_tools::host::NativeMemoryHost> host) const;
};

}  // namespace ostrel_vovi::memory_ui
