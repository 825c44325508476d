#pragma once
// `ToolOutput`: the result of a successful tool call, a plain value owned by
// the caller.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

namespace brenvik_tools_core::output_images {
struct ToolImage;
struct ToolImageError;
}  // namespace brenvik_tools_core::output_images

namespace brenvik_tools_core::output {

struct ToolOutput {
  std::string title;   // short label for the conversation view
  std::string output;  // the text given to the model
  platform::json::Value metadata;  // structured details; null when none

  // Replaces the metadata as a whole (nothing is merged).
  ToolOutput with_metadata(platform::json::Value value) && {
    metadata = std::move(value);
    return std::move(*this);
  }

  // Writes `images` into the metadata under "ostrel_tool_images"
  // (brenvik_tools_core/output_images.hpp). On failure nothing is kept.
  tl::expected<ToolOutput, output_images::ToolImageError> with_images(
      std::vector<output_images::ToolImage> images) &&;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

}  // namespace brenvik_tools_core::output

namespace brenvik_tools_core {
using output::ToolOutput;
}
