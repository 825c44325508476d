#pragma once
// Which images of the history a model gets: all of them (checked again) when
// it accepts images, otherwise none, with one plain notice at the front of
// each message that held any, so the model knows images were left out.
//
// Pure; any thread.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <brenvik_message/conversation.hpp>

namespace brenvik_agent_loop::standard::image_projection {

// The notices (237, 193 and 165 characters).
extern const std::string_view kSupportUnknownNotice;
extern const std::string_view kNoSupportNotice;
extern const std::string_view kVisionToolNotice;

// `image_support`: the model's image input support, absent when unknown.
std::vector<brenvik_message::conversation::Message> project(
    std::span<const brenvik_message::conversation::Message> messages, std::optional<bool> image_support,
    bool vision_tool_fallback);

}  // namespace brenvik_agent_loop::standard::image_projection
