/*
 * Builds small image headers byte by byte and checks how they are recognised, measured and turned
 * into tool output. The png and jpeg helpers feed recognise and output directly and, through a
 * file on disk, ReadTool. Their strings hold little beyond the size fields, so no test depends on
 * pixel data that can be decoded.
 */
#include <string>

#include <gtest/gtest.h>

#include <brenvik_tools_core/output_images.hpp>
#include <platform/json/write.hpp>

#include "brenvik_tools_fs/read.hpp"
#include "brenvik_tools_fs/read_images.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::read::images {
namespace {

namespace json = platform::json;

// High byte first, as PNG stores its integers: be32(640) gives the bytes 00 00 02 80.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// GIF and WebP put the low byte first: le24(99) gives 63 00 00.
std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }

// 29 bytes: 8 of signature, 4 of length, 4 of chunk name and the 13 of data that the length
// announces. The last five bytes contain NULs, so that string needs an explicit length.
std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n") + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5);
}
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  std::string app0 = std::string("\xFF\xE0\x00\x10", 4) + std::string("JFIF\0", 5) + std::string(9, '\0');
  // Segment lengths count their own two bytes: 0x10 is 2 + 5 + 9 for APP0, and 0x11 is 2 + 1 + 2 +
  // 2 + 10 here. Height comes before width.
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h) +
                    static_cast<char>(w >> 8) + static_cast<char>(w) + std::string(10, '\1');
  return std::string("\xFF\xD8", 2) + app0 + sof;
}

TEST(ReadImages, RecognisesFormatsAndSizes) {
  // Extended and lossless WebP store each side minus one: 99 and 49 mean 100 x 50, and the
  // lossless case packs 19 and 29 into 14 bits each. A bare PNG signature still yields a media
  // type, with both sizes empty.
  const struct {
    std::string bytes, media_type;
    std::optional<std::uint32_t> width, height;
  } cases[] = {
      {png(640, 480), "image/png", 640, 480},
      {std::string("\x89PNG\r\n\x1a\n"), "image/png", std::nullopt, std::nullopt},
      {jpeg(33, 44), "image/jpeg", 33, 44},
      {"GIF89a" + le16(7) + le16(9) + std::string(4, '\0'), "image/gif", 7, 9},
      {"RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0') + le24(99) + le24(49), "image/webp", 100, 50},
      {"RIFF" + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0') + "\x2F" + le16(((20 - 1) | ((30 - 1) << 14)) & 0xFFFF) +
           le16(((20 - 1) | ((30 - 1) << 14)) >> 16),
       "image/webp", 20, 30},
      {"RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(7, '\0') + "\x9D\x01\x2A" + le16(12) + le16(34),
       "image/webp", 12, 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    const auto header = recognise(c.bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->media_type, c.media_type);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
  EXPECT_FALSE(recognise("plain text").has_value());
  EXPECT_FALSE(recognise("BM\0\0").has_value());
}

TEST(ReadImages, AttachedOrTheReasonWhyNot) {
  // The outer value says that the call did not fail, the inner one that the bytes were an image.
  // The plain text at the end gives the first without the second.
  auto out = output(png(2, 3), "/p/a.png", false);
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->output, "Image attached: /p/a.png (image/png, 2 x 3)");
  EXPECT_EQ((*out)->title, "Read /p/a.png");
  auto images = brenvik_tools_core::output_images::ToolImage::from_metadata((*out)->metadata);
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].width, 2u);
  EXPECT_TRUE(json::to_text((*out)->metadata).starts_with(R"({"path":"/p/a.png","size":29,"sandboxed":false,"media_type":"image/png",)"));

  // Base64 turns 3 bytes into 4, so 3932160 zero bytes alone encode to exactly 5242880, and the
  // PNG header in front tips them over 5 MiB. A side of 0 gets the same reason as one of 8001.
  const struct {
    std::string bytes, reason;
  } refused[] = {
      {png(8001, 10), "image exceeds the 8000 pixel limit per side"},
      {png(0, 10), "image exceeds the 8000 pixel limit per side"},
      {std::string("\x89PNG\r\n\x1a\n"), "could not determine valid image dimensions"},
      {png(10, 10) + std::string(3932160, '\0'), "image exceeds the 5 MiB encoded limit"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.reason);
    auto answer = output(c.bytes, "/p/b.png", true);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ((*answer)->output, "Image not attached: image/png, " + std::to_string(c.bytes.size()) + " bytes; " +
                                     c.reason +
                                     ". Use an available image tool to save a smaller copy to a new file, then read_file "
                                     "the copy. If no image tool is available, ask before installing one.");
    EXPECT_EQ(json::to_text((*answer)->metadata), R"({"path":"/p/b.png","size":)" + std::to_string(c.bytes.size()) +
                                                      R"(,"sandboxed":true,"media_type":"image/png"})");
  }
  auto text = output("hello", "/p/c.txt", false);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
}

TEST(ReadImages, OnlyTheReadWithAttachmentAttaches) {
  testing_support::TempDir dir;
  const auto path = dir.write_file("a.png", png(4, 4)).string();
  auto ctx = fs_tools_test::context(dir.path());
  ReadTool tool;
  auto attached = tool.read(fs_tools_test::args({{"filePath", path}}), ctx, false, true);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->output, "Image attached: " + path + " (image/png, 4 x 4)");
  // The same file through execute gets the binary notice, so a caller has to ask read for the
  // attachment.
  auto plain = tool.execute(fs_tools_test::args({{"filePath", path}}), ctx);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->output.starts_with("[Binary file: ")) << plain->output;
}

}  // namespace
}  // namespace brenvik_tools_fs::read::images
