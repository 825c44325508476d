#pragma once
// The read tool's image answer: a PNG, JPEG, GIF or WebP file becomes an
// output with the image attached (metadata "ostrel_tool_images"), or a text
// saying why it was not attached (unreadable size, a side over 8000 pixels,
// over 5 MiB of Base64). Only `ReadTool::read` with image attachment on uses
// it; the tool's two entry points keep it off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_tools_core/error.hpp>
#include <brenvik_tools_core/output.hpp>

namespace brenvik_tools_fs::read::images {

struct ImageHeader {
  std::string media_type;                // "image/png", …
  std::optional<std::uint32_t> width;    // none when the header does not tell
  std::optional<std::uint32_t> height;
};

// The format and size the leading bytes tell, or none for other bytes.
std::optional<ImageHeader> recognise(std::string_view bytes);

// The image answer for a file's bytes; none when the bytes are not an image.
tl::expected<std::optional<brenvik_tools_core::ToolOutput>, brenvik_tools_core::ToolError> output(
    std::string_view bytes, const std::string& path, bool sandboxed);

}  // namespace brenvik_tools_fs::read::images
