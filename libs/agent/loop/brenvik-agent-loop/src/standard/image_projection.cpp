/*
 * Prepares a copy of the conversation according to what is known of the model's image support.
 * With confirmed support the image input adapter builds the view; otherwise image parts are taken
 * out and a text notice tells the model that images existed and what can be done about them. The
 * messages passed in stay unchanged.
 */
#include "brenvik_agent_loop/standard/image_projection.hpp"

#include <algorithm>

#include "brenvik_agent_loop/image_input_adapter.hpp"

namespace brenvik_agent_loop::standard::image_projection {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;

const std::string_view kSupportUnknownNotice =
    "[Images were retained but not sent: image input support could not be confirmed because the model is not "
    "listed in the catalog or the catalog is unavailable. A retry may succeed later; otherwise ask the user to "
    "attach the image directly.]";
const std::string_view kNoSupportNotice =
    "[Images were retained but not sent: this model does not accept inline images and no vision fallback is "
    "available. Ask the user to attach the image directly or switch to a vision-capable model.]";
const std::string_view kVisionToolNotice =
    "[Images were retained but not sent: this model receives image input through the vision tool, not inline. "
    "Call vision with the image file's local path to inspect it.]";

std::vector<Message> project(std::span<const Message> messages, std::optional<bool> image_support,
                             bool vision_tool_fallback) {
  // An unset optional does not equal true, so unknown support falls through to the notices along
  // with a plain no.
  if (image_support == true) return image_input_adapter::saved_view(messages);
  const std::string_view notice = !image_support.has_value() ? kSupportUnknownNotice
                                  : vision_tool_fallback    ? kVisionToolNotice
                                                            : kNoSupportNotice;
  std::vector<Message> out(messages.begin(), messages.end());
  for (auto& message : out) {
    // One notice stands for however many images were removed: three images and a text end up as
    // the notice followed by the text.
    const auto removed = std::erase_if(message.content, [](const ContentPart& part) {
      return std::holds_alternative<ContentPart::Image>(part.kind);
    });
    if (removed > 0) {
      message.content.insert(message.content.begin(), ContentPart{ContentPart::Text{std::string(notice)}});
    }
  }
  return out;
}

}  // namespace brenvik_agent_loop::standard::image_projection
