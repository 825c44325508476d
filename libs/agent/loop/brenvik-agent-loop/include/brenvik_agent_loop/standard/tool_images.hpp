#pragma once
// Pictures a tool returned in its output metadata, as an extra user message
// that follows the tool's result (a tool result can carry only text). The
// message says the pictures are untrusted, or, when the metadata is bad, that
// none were attached.
//
// Pure apart from the fresh message id; any thread.

#include <optional>
#include <string_view>

#include <brenvik_message/conversation.hpp>
#include <platform/json/value.hpp>

namespace brenvik_agent_loop::standard::tool_images {

// None when the metadata carries no images.
std::optional<brenvik_message::conversation::Message> message(std::string_view call_id,
                                                              const platform::json::Value& metadata,
                                                              std::string_view turn_id);

}  // namespace brenvik_agent_loop::standard::tool_images
