#include "ostrel_vovi/native_session/profile_tools.hpp"

#include <utility>

#include <memory_llm/traced.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/log/log.hpp>
#include <sb_service/config.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "ostrel_vovi/memory_live/account_media.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access/memory_provider.hpp"
#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::native_session {

using ostrel_vovi_native_resources::native_tool_config::NativeToolConfig;

namespace {

const platform::log::Logger kToolsLog{"ostrel_vovi::native_session"};

// The name SourceBooks' model calls are traced under.
constexpr std::string_view kSourcebookProviderName = "ostrel";

// The profile's SourceBooks, their model calls made through the hosted
// service's provider over the profile's saved connections.
std::shared_ptr<zizo_diruzuzoro_vadivad::SourcebookRuntime> open_sourcebooks(
    const std::filesystem::path& folder, const std::shared_ptr<native_access::AccessProfile>& access,
    const platform::async::RuntimeHandle& runtime, const ToolSetup& setup) {
  auto resolver = std::make_shared<native_access::memory_provider::MemoryResolver>(access);
  auto provider = std::make_shared<memory_llm::traced::TracedProvider>(
      std::string(kSourcebookProviderName), std::make_shared<memory_provider_ostrel::OstrelProvider>(resolver),
      runtime.clock());
  sb_service::config::Settings settings;
  settings.model_source = access->settings().model_hub;
  settings.video_origin = access->settings().video_origin;
  settings.extract_program = setup.extract_program;
  auto opened = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(folder, std::move(settings), std::move(provider),
                                                                 runtime, runtime.clock());
  if (!opened) {
    kToolsLog.warn("SourceBooks are unavailable", {{"error", opened.error()}});
    return nullptr;
  }
  if (!(*opened)->embedder_notice().empty()) {
    kToolsLog.info("SourceBooks embedder", {{"notice", (*opened)->embedder_notice()}});
  }
  return std::move(*opened);
}

}  // namespace

tl::expected<SharedToolConfig, std::string> open_profile_tools(
    const std::filesystem::path& folder, const std::shared_ptr<native_access::AccessProfile>& access,
    const platform::async::RuntimeHandle& runtime, const ToolSetup& setup) {
  auto config = NativeToolConfig::create(folder, runtime);
  if (!config) return tl::unexpected(std::move(config.error()));
  SharedToolConfig tools = std::move(*config);
  if (!access) return tools;
  tools = tools->with_media(std::make_shared<memory_live::AccountMedia>(access));
  auto searching = tools->with_search_origin(access->settings().search_origin);
  if (!searching) return tl::unexpected(std::move(searching.error()));
  tools = std::move(*searching);
  if (auto sourcebooks = open_sourcebooks(folder, access, runtime, setup)) {
    tools = tools->with_sourcebooks(std::move(sourcebooks));
  }
  return tools;
}

void connect_tools(native_access::profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                   ToolSetup setup) {
  connector.tools = [runtime = std::move(runtime), setup = std::move(setup)](
                        const std::filesystem::path& folder,
                        const std::shared_ptr<native_access::AccessProfile>& access) {
    return open_profile_tools(folder, access, runtime, setup);
  };
}

}  // namespace ostrel_vovi::native_session
