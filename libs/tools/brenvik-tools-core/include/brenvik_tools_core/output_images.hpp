#pragma once
// Images in a tool's output. They travel in the output's metadata under one
// reserved key, so everything that stores or copies tool results keeps them
// without knowing about images:
//
//   {"ostrel_tool_images": {"version": 1, "images": [
//     {"media_type": "image/png", "data": "<base64>", "width": 640, "height": 480}]}}
//
// Limits: at most 100 images; media types image/png, image/jpeg, image/gif,
// image/webp exactly (case matters); data 1 to 5 242 880 bytes of canonical
// standard base64 (padded, unused bits zero); sides 1 to 8000.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

#include "brenvik_tools_core/output.hpp"

namespace brenvik_tools_core::output_images {

inline constexpr std::string_view kMetadataKey = "ostrel_tool_images";
inline constexpr std::size_t kMaxImages = 100;
inline constexpr std::size_t kMaxEncodedBytes = 5'242'880;
inline constexpr std::uint32_t kMaxSide = 8000;

struct ToolImageError {
  enum class Kind : std::uint8_t {
    UnsupportedMediaType,  // "Unsupported tool image media type"
    EncodedTooLarge,       // "Tool image exceeds the 5 MiB encoded limit"
    DimensionsTooLarge,    // "Tool image dimensions exceed 8000 pixels per side"
    InvalidBase64,         // "Invalid tool image base64"
    TooMany,               // "Too many tool images"
    MetadataNotObject,     // "Image tool metadata must be an object"
    UnsupportedVersion,    // "Unsupported tool image metadata version"
    InvalidMetadata,       // "Invalid tool image metadata"
  };
  Kind kind;
  std::string message() const;
  friend bool operator==(const ToolImageError&, const ToolImageError&) = default;
};

struct ToolImage {
  std::string media_type;
  std::string data;  // base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Checks, in order: media type, encoded length, sides, base64. The decoded
  // bytes are not kept and not compared with the type or the sides.
  tl::expected<void, ToolImageError> validate() const;

  // The images a metadata value carries: none when it is not an object or
  // lacks the key; all of them or an error, never part of the list.
  static tl::expected<std::vector<ToolImage>, ToolImageError> from_metadata(const platform::json::Value& metadata);

  // {"media_type":…,"data":…,"width":…,"height":…}
  platform::json::Value to_json() const;

  friend bool operator==(const ToolImage&, const ToolImage&) = default;
};

}  // namespace brenvik_tools_core::output_images
