#pragma once
// The profile-wide tool configuration that the window's native conversations
// open their tools from: the profile's saved MCP servers and chat-context
// folder, image and video generation through the signed-in account
// (`memory_live::AccountMedia`), web and code search at the service
// settings' search origin, and the profile's SourceBooks runtime: the one the
// memory connection opened, shared, never a second one.
//
// Blocking (file and database work): call from a task, never the interface
// thread.

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/runtime.hpp>

namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}
namespace zizo_diruzuzoro_vadivad {
class SourcebookRuntime;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
namespace profile {
struct ProfileConnector;
}
}  // namespace ostrel_vovi::native_access

namespace ostrel_vovi::native_session {

using SharedToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

// The configuration of the absolute `folder`. Without an access profile it
// has neither media, search nor SourceBooks; `sourcebooks` (the profile's
// runtime, when it opened) is added as it is. An invalid search origin in the
// settings fails ("Invalid search origin").
tl::expected<SharedToolConfig, std::string> open_profile_tools(
    const std::filesystem::path& folder, const std::shared_ptr<native_access::AccessProfile>& access,
    const platform::async::RuntimeHandle& runtime,
    std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> sourcebooks);

// Fills the connector's `tools` opener with `open_profile_tools`, over the
// SourceBooks runtime of the memory connection the opening made.
void connect_tools(native_access::profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime);

}  // namespace ostrel_vovi::native_session
