/*
 * Adds the native tools to a memory connection: media through the account, web and code search,
 * and SourceBooks where they can be opened. with_sourcebooks builds up one tool config step by
 * step, wraps it in a host and attaches that to the connection. bind_sourcebooks then ties the
 * opened SourceBooks to the account binding and the observer's model, the last step because it
 * reads the attached connection.
 */
#include "ostrel_vovi/memory_live/sourcebooks.hpp"

#include <utility>

#include <memory_llm/traced.hpp>
#include <ostrel_vovi_native_memory_tools/memory_host.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/log/log.hpp>
#include <sb_service/config.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "ostrel_vovi/memory_live/account_media.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_live {

namespace {
const platform::log::Logger kLog{"ostrel_vovi::memory_live::sourcebooks"};
}  // namespace

tl::expected<memory_ui::MemoryConnection, std::string> with_sourcebooks(
    memory_ui::MemoryConnection connection, std::shared_ptr<native_access::AccessProfile> profile,
    const std::filesystem::path& profile_folder, platform::async::RuntimeHandle runtime,
    const platform::async::Clock& clock, const SourcebookSetup& setup) {
  namespace tool_config = ostrel_vovi_native_resources::native_tool_config;
  // A failure here or in the search origin ends the whole call, unlike a failure to open
  // SourceBooks, which is logged and passed over.
  auto created = tool_config::NativeToolConfig::create(profile_folder, runtime);
  if (!created) return tl::unexpected(std::move(created.error()));
  std::shared_ptr<const tool_config::NativeToolConfig> config =
      (*created)->with_media(std::make_shared<const AccountMedia>(profile));
  // Web and code search go where the window's conversations send them.
  auto searching = config->with_search_origin(profile->settings().search_origin);
  if (!searching) return tl::unexpected(std::move(searching.error()));
  // Each step yields a config that replaces the previous one, so later steps must start from this
  // value or they would lose the media and search settings.
  config = std::move(*searching);

  sb_service::config::Settings settings;
  settings.embedder = setup.embedder;
  settings.extract_program = setup.extract_program;
  // The profile's settings are read before the provider below takes the profile pointer over;
  // after that move it must not be used.
  settings.model_source = profile->settings().model_hub;
  settings.model_pins = setup.model_pins;
  settings.video_origin = profile->settings().video_origin;
  // The SourceBooks answer through the account like the memories do, each
  // call traced.
  auto traced = std::make_shared<memory_llm::traced::TracedProvider>(std::string(kSourcebooksProviderName),
                                                                     build_provider(std::move(profile)), clock);
  // Start-up goes on without SourceBooks when they cannot open here.
  auto books = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(profile_folder, std::move(settings), std::move(traced),
                                                                 std::move(runtime), clock);
  // On failure the config goes on without books, and the host is created from it all the same.
  if (books) {
    config = config->with_sourcebooks(std::move(*books));
  } else {
    kLog.warn("SourceBooks are unavailable", {{"error", books.error()}});
  }

  auto host = ostrel_vovi_native_memory_tools::host::NativeMemoryHost::create(std::move(config));
  memory_ui::MemoryConnection attached = connection.with_native_host(std::move(host));
  bind_sourcebooks(attached);
  return attached;
}

// Does nothing unless the connection has a tool config with SourceBooks and an execution. A
// connection built without an account has no execution, hence no binding to hand over.
void bind_sourcebooks(const memory_ui::MemoryConnection& connection) {
  if (!connection.tool_config || !connection.tool_config->has_sourcebooks() || !connection.execution) return;
  // SourceBooks use the observer stage's model and effort, so a change to that stage reaches them
  // through another call of this function.
  const auto& observer = connection.config.observer;
  // A refusal keeps the earlier binding; nothing to tell the user here.
  (void)connection.tool_config->sourcebooks()->bind(connection.execution->binding, {observer.model, observer.effort});
}

}  // namespace ostrel_vovi::memory_live
