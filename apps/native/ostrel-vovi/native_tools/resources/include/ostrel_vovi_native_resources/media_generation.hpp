#pragma once
// `generate_image` and `generate_video`: media made on the user's account by
// the maker's hosted service, through one shared media client. Both need the
// user's approval; every call is charged in account credits.
//
// - Arguments: "prompt" (1 to 4000 bytes once trimmed), "model" (one of two;
//   a missing or non-string model is the first), and optional keys copied
//   into the request unchecked ("size", "n" for images; "seconds", "size"
//   for videos).
// - An image request is abandoned when the call's token fires ("Stopped").
// - A video job is started once and never sent again (a second one would be
//   charged too); its status is asked every 5 seconds until it ends or 900
//   seconds have passed since the job was accepted. A status request that
//   fails for a while (no connection or answer, a cut reply, a 5xx, a 429) is
//   tried again within that budget, after the reply's Retry-After when it
//   names at least 5 seconds.
//
// Stateless between calls; calls may run at once from several threads.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace media_generation::provider::ostrel_client {
class OstrelMediaClient;
}

namespace ostrel_vovi_native_resources::resources::media_generation {

using MediaClient = std::shared_ptr<const ::media_generation::provider::ostrel_client::OstrelMediaClient>;

class GenerateImage final : public brenvik_tools_core::Tool {
 public:
  explicit GenerateImage(MediaClient client);

  std::string id() const override { return "generate_image"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  MediaClient client_;
};

class GenerateVideo final : public brenvik_tools_core::Tool {
 public:
  // Waits and the time budget run on `clock`, which must outlive the tool.
  explicit GenerateVideo(MediaClient client, const platform::async::Clock& clock = platform::async::Clock::real());

  std::string id() const override { return "generate_video"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  MediaClient client_;
  const platform::async::Clock& clock_;
};

// The media tools of a run, in registry order (`generate_image`, then
// `generate_video`, sharing one client): "Image and video generation needs a
// ostrel.ai connection" without media access, else the access's own text, or
// the media client's when it cannot be made from the credentials.
tl::expected<std::vector<std::shared_ptr<brenvik_tools_core::Tool>>, std::string> tools(
    const native_tool_config::NativeToolConfig& config, const platform::async::CancellationToken& token);

}  // namespace ostrel_vovi_native_resources::resources::media_generation
