#pragma once
// The profile-wide tool configuration that the window's native conversations
// open their tools from: the profile's saved MCP servers and chat-context
// folder, image and video generation through the signed-in account
// (`memory_live::AccountMedia`), web and code search at the service
// settings' search origin, and the profile's SourceBooks runtime.
//
// Blocking (file and database work, SourceBooks resuming their reading):
// call from a task, never the interface thread.

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/runtime.hpp>

namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
namespace profile {
struct ProfileConnector;
}
}  // namespace ostrel_vovi::native_access

namespace ostrel_vovi::native_session {

struct ToolSetup {
  // The extraction program SourceBooks read web pages and PDFs in (installed
  // beside the application).
  std::filesystem::path extract_program;
};

using SharedToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

// The configuration of the absolute `folder`. Without an access profile it
// has neither media, search nor SourceBooks. An invalid search origin in the
// settings fails ("Invalid search origin"); SourceBooks that cannot be opened
// are logged and left out, and the configuration goes on without them.
tl::expected<SharedToolConfig, std::string> open_profile_tools(
    const std::filesystem::path& folder, const std::shared_ptr<native_access::AccessProfile>& access,
    const platform::async::RuntimeHandle& runtime, const ToolSetup& setup);

// Fills the connector's `tools` opener with `open_profile_tools`.
void connect_tools(native_access::profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                   ToolSetup setup);

}  // namespace ostrel_vovi::native_session
