/*
 * Builds the tool configuration for an opened profile and hooks that step into the profile
 * connector. The configuration starts from the profile's folder and, given account access, gains
 * media, a search origin and optional sourcebooks in turn. The connector's callback takes the
 * sourcebooks from the memory connection and passes them on with its own copy of the runtime.
 */
#include "ostrel_vovi/native_session/profile_tools.hpp"

#include <utility>

#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "ostrel_vovi/memory_live/account_media.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::native_session {

using ostrel_vovi_native_resources::native_tool_config::NativeToolConfig;

tl::expected<SharedToolConfig, std::string> open_profile_tools(
    const std::filesystem::path& folder, const std::shared_ptr<native_access::AccessProfile>& access,
    const platform::async::RuntimeHandle& runtime,
    std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> sourcebooks) {
  auto config = NativeToolConfig::create(folder, runtime);
  if (!config) return tl::unexpected(std::move(config.error()));
  SharedToolConfig tools = std::move(*config);
  // Without account access the plain folder configuration is the result, and sourcebooks passed in
  // are not used.
  if (!access) return tools;
  tools = tools->with_media(std::make_shared<memory_live::AccountMedia>(access));
  // Unlike the media and sourcebook steps, this one can fail, and its error ends the opening.
  auto searching = tools->with_search_origin(access->settings().search_origin);
  if (!searching) return tl::unexpected(std::move(searching.error()));
  tools = std::move(*searching);
  if (sourcebooks) tools = tools->with_sourcebooks(std::move(sourcebooks));
  return tools;
}

void connect_tools(native_access::profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime) {
  connector.tools = [runtime = std::move(runtime)](const std::filesystem::path& folder,
                                                   const std::shared_ptr<native_access::AccessProfile>& access,
                                                   const std::shared_ptr<memory_ui::MemoryConnection>& memory) {
    // The memory connection's SourceBooks: one runtime per profile opening.
    std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> sourcebooks;
    // With no memory connection, or one without a tool configuration, the pointer stays null and
    // the sourcebook step is skipped.
    if (memory && memory->tool_config) sourcebooks = memory->tool_config->sourcebooks();
    return open_profile_tools(folder, access, runtime, std::move(sourcebooks));
  };
}

}  // namespace ostrel_vovi::native_session
