/*
 * Pins down the image rules at their edges: what `validate()` accepts, the error texts, and how
 * images are written to and read back from metadata. The tables pair an input with the expected
 * error kind, or with none when it must succeed. Many inputs break two rules at once, so that the
 * reported kind proves which check runs first. Reordering checks in the code therefore fails here
 * even if the same inputs are still refused.
 */
#include "brenvik_tools_core/output_images.hpp"

#include <gtest/gtest.h>

#include <platform/crypto/base64.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace brenvik_tools_core::output_images {
namespace {

namespace json = platform::json;
using Kind = ToolImageError::Kind;

// Eight bytes, none of them zero, so the view built from the literal covers them all. They encode
// to twelve characters, the last one padding.
const std::string kPng = platform::crypto::base64_encode(std::string_view("\x89PNG\r\n\x1a\n"));

// The default sides differ, so swapping width and height would show in the written JSON and in the
// round trip.
ToolImage png(std::uint32_t width = 2, std::uint32_t height = 3) { return {"image/png", kPng, width, height}; }

// Base64 text of exactly `length` characters ("AAAA..." decodes to zeros).
std::string base64_of_length(std::size_t length) { return std::string(length, 'A'); }

// The size cases rest on arithmetic: 5 242 880 is a multiple of four, so that run of `A` is also
// well-formed base64 and passes every check. One character more is no longer a multiple of four,
// yet the expected kind is EncodedTooLarge because the length is tested before decoding. The sides
// of 8000 in the passing case cover the upper side limit as well.
TEST(ToolImage, ValidationInOrder) {
  const struct {
    std::string_view name;
    ToolImage image;
    std::optional<Kind> error;
  } cases[] = {
      {"valid", png(), std::nullopt},
      {"each supported type", {"image/webp", kPng, 1, 1}, std::nullopt},
      {"upper case type", {"image/PNG", kPng, 1, 1}, Kind::UnsupportedMediaType},
      {"jpg spelling", {"image/jpg", kPng, 1, 1}, Kind::UnsupportedMediaType},
      {"type checked before size", {"image/bmp", "", 0, 0}, Kind::UnsupportedMediaType},
      {"empty data", {"image/gif", "", 1, 1}, Kind::EncodedTooLarge},
      {"exactly 5 MiB encoded", {"image/png", base64_of_length(5'242'880), 8000, 8000}, std::nullopt},
      {"one byte more", {"image/png", base64_of_length(5'242'881), 8000, 8000}, Kind::EncodedTooLarge},
      {"size checked before sides", {"image/png", base64_of_length(5'242'881), 0, 0}, Kind::EncodedTooLarge},
      {"width 8001", png(8001, 1), Kind::DimensionsTooLarge},
      {"height 0", png(1, 0), Kind::DimensionsTooLarge},
      {"sides checked before base64", {"image/png", "!!!!", 0, 1}, Kind::DimensionsTooLarge},
      {"unpadded base64", {"image/png", "iVBORw0KGgo", 1, 1}, Kind::InvalidBase64},
      {"non-zero unused bits", {"image/png", "AB==", 1, 1}, Kind::InvalidBase64},
      {"url-safe alphabet", {"image/png", "-_-_", 1, 1}, Kind::InvalidBase64},
  };
  // The trace puts the case name into a failure message, as all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.image.validate();
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
    }
  }
}

// The texts are spelled out again instead of taken from the code, so a changed wording fails here.
TEST(ToolImageError, Texts) {
  const struct {
    Kind kind;
    std::string_view text;
  } cases[] = {
      {Kind::UnsupportedMediaType, "Unsupported tool image media type"},
      {Kind::EncodedTooLarge, "Tool image exceeds the 5 MiB encoded limit"},
      {Kind::DimensionsTooLarge, "Tool image dimensions exceed 8000 pixels per side"},
      {Kind::InvalidBase64, "Invalid tool image base64"},
      {Kind::TooMany, "Too many tool images"},
      {Kind::MetadataNotObject, "Image tool metadata must be an object"},
      {Kind::UnsupportedVersion, "Unsupported tool image metadata version"},
      {Kind::InvalidMetadata, "Invalid tool image metadata"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolImageError{c.kind}.message(), c.text);
}

// Compares serialized text, which fixes the key order as well as the values: version before
// images, and media type, data, width, height within an image.
TEST(WithImages, WritesTheEntryAndKeepsOtherKeys) {
  auto null_meta = ToolOutput{"t", "o", nullptr}.with_images({png()});
  ASSERT_TRUE(null_meta.has_value());
  EXPECT_EQ(json::to_text(null_meta->metadata),
            R"({"ostrel_tool_images":{"version":1,"images":[{"media_type":"image/png","data":")" + kPng +
                R"(","width":2,"height":3}]}})");

  // An empty image list still writes an entry, with `images` as `[]`, and a new key goes after the
  // existing ones.
  auto other_keys = ToolOutput{"t", "o", json::parse(R"({"z":1,"a":2})").value()}.with_images({});
  ASSERT_TRUE(other_keys.has_value());
  EXPECT_EQ(json::to_text(other_keys->metadata), R"({"z":1,"a":2,"ostrel_tool_images":{"version":1,"images":[]}})");

  // An existing entry is replaced where it stands.
  auto replaced =
      ToolOutput{"t", "o", json::parse(R"({"z":1,"ostrel_tool_images":null,"a":2})").value()}.with_images({png()});
  ASSERT_TRUE(replaced.has_value());
  // Index 1 is where the null entry stood; removing and appending it would have moved it to index
  // 2 and `a` to index 1.
  EXPECT_EQ(replaced->metadata.object()[1].key(), "ostrel_tool_images");
  EXPECT_EQ(replaced->metadata.object()[2].key(), "a");

  // Round trip: the images read back equal, the other keys untouched.
  EXPECT_EQ(ToolImage::from_metadata(replaced->metadata).value(), std::vector<ToolImage>{png()});
}

// The sides of 0 in the second case would give DimensionsTooLarge if images were validated before
// being counted. Likewise `false` as metadata would give MetadataNotObject if it were looked at
// before the images.
TEST(WithImages, Refusals) {
  const struct {
    std::string_view name;
    std::string_view metadata;
    std::vector<ToolImage> images;
    Kind error;
  } cases[] = {
      {"101 images", "null", std::vector<ToolImage>(101, png()), Kind::TooMany},
      {"101 invalid images: count first", "null", std::vector<ToolImage>(101, png(0, 0)), Kind::TooMany},
      {"invalid image", "null", {png(), png(9000, 1)}, Kind::DimensionsTooLarge},
      {"string metadata", R"("text")", {png()}, Kind::MetadataNotObject},
      {"array metadata", "[]", {png()}, Kind::MetadataNotObject},
      {"images checked before metadata", "false", {png(0, 1)}, Kind::DimensionsTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ToolOutput{"t", "o", json::parse(c.metadata).value()}.with_images(c.images);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.error);
  }
  // The limit is inclusive: 100 images pass, 101 do not.
  auto hundred = ToolOutput{"t", "o", nullptr}.with_images(std::vector<ToolImage>(100, png()));
  EXPECT_TRUE(hundred.has_value());
}

TEST(FromMetadata, ReadsAllOrNothing) {
  // The keys stand in another order than the code writes them and one is unknown, so each use also
  // shows that fields are matched by name and extras ignored.
  const std::string image = R"({"height":3,"extra":true,"width":2,"data":")" + kPng + R"(","media_type":"image/png"})";
  // Wraps the given JSON as the reserved entry, beside an unrelated key that reading must pass
  // over.
  const auto entry = [](std::string inner) { return R"({"other":1,"ostrel_tool_images":)" + inner + "}"; };
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + image;
  hundred += "]";
  // Drops the closing bracket of the 100-element list, then adds one more image and closes it
  // again.
  const std::string hundred_and_one = hundred.substr(0, hundred.size() - 1) + "," + image + "]";
  // One `1` here and 100 more from the loop make 101 numbers. None can be read as an image, so
  // TooMany shows that the count is checked before the elements are read.
  std::string ones = "[1";
  for (int i = 1; i < 101; ++i) ones += ",1";
  ones += "]";

  const struct {
    std::string name;
    std::string metadata;
    // Compared only in cases without an error; the 0 in the failing ones has no effect.
    std::size_t count;  // when it reads
    std::optional<Kind> error;
  } cases[] = {
      {"null metadata", "null", 0, std::nullopt},
      {"a string", R"("x")", 0, std::nullopt},
      {"no key", R"({"a":1})", 0, std::nullopt},
      {"keys in any order, extra keys ignored", entry(R"({"images":[)" + image + R"(],"version":1})"), 1,
       std::nullopt},
      {"100 images", entry(R"({"version":1,"images":)" + hundred + "}"), 100, std::nullopt},
      {"101 images", entry(R"({"version":1,"images":)" + hundred_and_one + "}"), 0, Kind::TooMany},
      {"101 unreadable elements: count first", entry(R"({"version":1,"images":)" + ones + "}"), 0, Kind::TooMany},
      {"version 2", entry(R"({"version":2,"images":[]})"), 0, Kind::UnsupportedVersion},
      {"version 1.0", entry(R"({"version":1.0,"images":[]})"), 0, Kind::UnsupportedVersion},
      {"version as text", entry(R"({"version":"1","images":[]})"), 0, Kind::UnsupportedVersion},
      {"no version", entry(R"({"images":[]})"), 0, Kind::UnsupportedVersion},
      {"entry not an object", entry("[]"), 0, Kind::UnsupportedVersion},
      {"images not an array", entry(R"({"version":1,"images":{}})"), 0, Kind::InvalidMetadata},
      {"missing key", entry(R"({"version":1,"images":[{"media_type":"image/png","data":"AAAA","width":1}]})"), 0,
       Kind::InvalidMetadata},
      {"side above u32", entry(R"({"version":1,"images":[{"media_type":"image/png","data":"AAAA","width":4294967296,"height":1}]})"),
       0, Kind::InvalidMetadata},
      {"one bad image among good ones",
       entry(R"({"version":1,"images":[)" + image + R"(,{"media_type":"image/png","data":"AAAA","width":9000,"height":1}]})"),
       0, Kind::DimensionsTooLarge},
      {"unpadded data", entry(R"({"version":1,"images":[{"media_type":"image/png","data":"AAA","width":1,"height":1}]})"),
       0, Kind::InvalidBase64},
  };
  // Two oversized widths end differently: 4294967296 is one more than a 32-bit field holds, so
  // reading the element fails with InvalidMetadata, while 9000 fits the field and is refused later
  // by `validate()` with DimensionsTooLarge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ToolImage::from_metadata(json::parse(c.metadata).value());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      // Stops the case here on failure, since the size check below needs a value; the message
      // names the unexpected error.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->size(), c.count);
    }
  }
}

}  // namespace
}  // namespace brenvik_tools_core::output_images
