/*
 * Recognises PNG, JPEG, GIF and WebP data by its leading bytes, reads the pixel size from the
 * header without decoding the picture, and builds the tool output. output() starts with
 * recognise(); no result there means the caller must treat the bytes as something else. An image
 * of unknown or excessive size still gives a normal output that states the reason, while a failure
 * to attach gives an error. The byte helpers check no bounds, so their callers test the length
 * first.
 */
#include "brenvik_tools_fs/read_images.hpp"

#include <platform/crypto/base64.hpp>

#include <brenvik_tools_core/output_images.hpp>

#include "common.hpp"

namespace brenvik_tools_fs::read::images {

namespace {

// The casts through unsigned char matter where char is signed: 0xFF would otherwise widen to a
// negative number. Bytes 01 2C give 300 here, as 2C 01 do in le16().
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) | static_cast<unsigned char>(b[at]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

// Walks the segments after the two-byte start marker up to the first frame header. Data that is
// malformed or cut short leaves `out` without a size.
void jpeg_size(std::string_view b, ImageHeader& out) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return;
    while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;
    if (at >= b.size()) return;
    const auto marker = static_cast<unsigned char>(b[at++]);
    if (marker == 0xD9 || marker == 0xDA) return;  // end of image, start of scan
    // These markers stand alone and have no length field to skip.
    if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) continue;
    if (at + 2 > b.size()) return;
    const std::uint32_t length = be16(b, at);
    // The length includes its own two bytes, so a smaller value is malformed, and 0 would leave
    // `at` in place.
    if (length < 2) return;
    // C4, C8 and CC lie in the frame range but do not start a frame.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 7 > b.size()) return;
      // Length (2 bytes) and precision (1) come first: 00 11 08 02 58 03 20 gives height 600 and
      // width 800.
      out.height = be16(b, at + 3);
      out.width = be16(b, at + 5);
      return;
    }
    at += length;
  }
}

}  // namespace

std::optional<ImageHeader> recognise(std::string_view b) {
  ImageHeader out;
  if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    out.media_type = "image/png";
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at
    // 16.
    if (b.size() >= 24 && b.substr(12, 4) == "IHDR") {
      out.width = be32(b, 16);
      out.height = be32(b, 20);
    }
    return out;
  }
  if (b.starts_with("\xFF\xD8\xFF")) {
    out.media_type = "image/jpeg";
    jpeg_size(b, out);
    return out;
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    out.media_type = "image/gif";
    if (b.size() >= 10) {
      out.width = le16(b, 6);
      out.height = le16(b, 8);
    }
    return out;
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    out.media_type = "image/webp";
    if (b.size() >= 30 && b.substr(12, 4) == "VP8 " && b.substr(23, 3) == "\x9D\x01\x2A") {
      // The upper two bits of each field hold a scaling hint, not size.
      out.width = le16(b, 26) & 0x3FFF;
      out.height = le16(b, 28) & 0x3FFF;
    } else if (b.size() >= 25 && b.substr(12, 4) == "VP8L" && static_cast<unsigned char>(b[20]) == 0x2F) {
      // Width and height are packed as 14 bits each, stored less one: 799 means 800 pixels.
      const std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
      out.width = (bits & 0x3FFF) + 1;
      out.height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (b.size() >= 30 && b.substr(12, 4) == "VP8X") {
      out.width = le24(b, 24) + 1;
      out.height = le24(b, 27) + 1;
    }
    return out;
  }
  return std::nullopt;
}

tl::expected<std::optional<brenvik_tools_core::ToolOutput>, brenvik_tools_core::ToolError> output(
    std::string_view bytes, const std::string& path, bool sandboxed) {
  namespace images = brenvik_tools_core::output_images;
  const auto header = recognise(bytes);
  if (!header) return std::nullopt;
  std::optional<std::string> reason;
  // Base64 length with padding: 10 bytes give 4 * (12 / 3) = 16. Working it out first avoids
  // encoding an image that is too large.
  const std::uint64_t encoded = 4 * ((static_cast<std::uint64_t>(bytes.size()) + 2) / 3);
  // Must come first, since the next test dereferences both values.
  if (!header->width || !header->height) {
    reason = "could not determine valid image dimensions";
  } else if (*header->width < 1 || *header->width > images::kMaxSide || *header->height < 1 ||
             *header->height > images::kMaxSide) {
    reason = "image exceeds the 8000 pixel limit per side";
  } else if (encoded > images::kMaxEncodedBytes) {
    reason = "image exceeds the 5 MiB encoded limit";
  }
  const auto size = static_cast<std::uint64_t>(bytes.size());
  brenvik_tools_core::ToolOutput out{
      "Read " + path, "",
      common::object({{"path", path}, {"size", size}, {"sandboxed", sandboxed}, {"media_type", header->media_type}})};
  if (reason) {
    out.output = "Image not attached: " + header->media_type + ", " + std::to_string(size) + " bytes; " + *reason +
                 ". Use an available image tool to save a smaller copy to a new file, then read_file the copy. If no "
                 "image tool is available, ask before installing one.";
    return out;
  }
  out.output = "Image attached: " + path + " (" + header->media_type + ", " + std::to_string(*header->width) + " x " +
               std::to_string(*header->height) + ")";
  images::ToolImage image{header->media_type, platform::crypto::base64_encode(bytes), *header->width, *header->height};
  // Consumes `out`; from here on only `attached` may be used.
  auto attached = std::move(out).with_images({std::move(image)});
  if (!attached) return tl::unexpected(brenvik_tools_core::ToolError::execution_failed(attached.error().message()));
  return std::optional<brenvik_tools_core::ToolOutput>(std::move(*attached));
}

}  // namespace brenvik_tools_fs::read::images
