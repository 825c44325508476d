/*
 * Checks tool images and carries them through an output's metadata in both directions.
 * `with_images` validates the list, then writes it under the reserved key; `from_metadata` finds
 * that key, checks version and count, reads the elements and validates them. Both directions share
 * `validate()` and the same count limit, so what one writes the other accepts. The first failing
 * check decides the error, which makes the order of the checks part of the behaviour.
 */
#include "brenvik_tools_core/output_images.hpp"

#include <algorithm>

#include <platform/crypto/base64.hpp>
#include <platform/json/codec.hpp>

namespace brenvik_tools_core::output_images {

namespace json = platform::json;
using Kind = ToolImageError::Kind;

// The order of the fields is the order of the keys that `to_json()` writes.
const json::Record<ToolImage>& describe(json::Tag<ToolImage>) {
  static const json::Record<ToolImage> r{"ToolImage", {
      json::field("media_type", &ToolImage::media_type),
      json::field("data", &ToolImage::data),
      json::field("width", &ToolImage::width),
      json::field("height", &ToolImage::height),
  }};
  return r;
}

namespace {

tl::unexpected<ToolImageError> fail(Kind kind) { return tl::unexpected(ToolImageError{kind}); }

bool supported_media_type(std::string_view type) {
  constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

}  // namespace

std::string ToolImageError::message() const {
  switch (kind) {
    case Kind::UnsupportedMediaType: return "Unsupported tool image media type";
    case Kind::EncodedTooLarge: return "Tool image exceeds the 5 MiB encoded limit";
    case Kind::DimensionsTooLarge: return "Tool image dimensions exceed 8000 pixels per side";
    case Kind::InvalidBase64: return "Invalid tool image base64";
    case Kind::TooMany: return "Too many tool images";
    case Kind::MetadataNotObject: return "Image tool metadata must be an object";
    case Kind::UnsupportedVersion: return "Unsupported tool image metadata version";
    case Kind::InvalidMetadata: return "Invalid tool image metadata";
  }
  return "Invalid tool image metadata";
}

tl::expected<void, ToolImageError> ToolImage::validate() const {
  if (!supported_media_type(media_type)) return fail(Kind::UnsupportedMediaType);
  // Empty data shares the kind of oversized data: lengths 0 and 5 242 881 both fail here, 5 242
  // 880 goes on. Testing the length first also keeps oversized text from being decoded.
  if (data.empty() || data.size() > kMaxEncodedBytes) return fail(Kind::EncodedTooLarge);
  // A side of 0 is refused with the same kind as 8001.
  const auto side_ok = [](std::uint32_t side) { return side >= 1 && side <= kMaxSide; };
  if (!side_ok(width) || !side_ok(height)) return fail(Kind::DimensionsTooLarge);
  if (!platform::crypto::base64_decode(data, platform::crypto::Base64Form::kStandard))
    return fail(Kind::InvalidBase64);
  return {};
}

json::Value ToolImage::to_json() const { return json::write_value(*this); }

tl::expected<std::vector<ToolImage>, ToolImageError> ToolImage::from_metadata(const json::Value& metadata) {
  const json::Value* entry = metadata.find(kMetadataKey);
  if (entry == nullptr) return std::vector<ToolImage>{};
  // An entry that is not an object, such as `[]`, yields no version and so ends as
  // UnsupportedVersion, before the images are looked at.
  const json::Value* version = entry->find("version");
  // The integer 1 only: "1.0" and "1e0" are other numbers here.
  if (version == nullptr || !version->is_number() || version->number_text() != "1")
    return fail(Kind::UnsupportedVersion);
  const json::Value* images = entry->find("images");
  if (images == nullptr || !images->is_array()) return fail(Kind::InvalidMetadata);
  // Counted before any element is read, which also bounds the reservation below.
  if (images->array().size() > kMaxImages) return fail(Kind::TooMany);
  std::vector<ToolImage> out;
  out.reserve(images->array().size());
  for (const json::Value& element : images->array()) {
    auto image = json::read_value<ToolImage>(element);
    if (!image) return fail(Kind::InvalidMetadata);
    out.push_back(std::move(*image));
  }
  // A second pass, after every element has been read: if the first image is 9000 wide and the
  // second lacks its height, the result is InvalidMetadata, not DimensionsTooLarge.
  for (const ToolImage& image : out) {
    if (auto valid = image.validate(); !valid) return tl::unexpected(valid.error());
  }
  return out;
}

}  // namespace brenvik_tools_core::output_images

namespace brenvik_tools_core::output {

using output_images::ToolImage;
using output_images::ToolImageError;

tl::expected<ToolOutput, ToolImageError> ToolOutput::with_images(std::vector<ToolImage> images) && {
  using Kind = ToolImageError::Kind;
  if (images.size() > output_images::kMaxImages) return tl::unexpected(ToolImageError{Kind::TooMany});
  for (const ToolImage& image : images) {
    if (auto valid = image.validate(); !valid) return tl::unexpected(valid.error());
  }
  // Only null turns into an empty object; `false`, a string or an array is refused on the next
  // line.
  if (metadata.is_null()) metadata = platform::json::Object{};
  if (!metadata.is_object()) return tl::unexpected(ToolImageError{Kind::MetadataNotObject});
  platform::json::Array list;
  list.reserve(images.size());
  for (const ToolImage& image : images) list.push_back(image.to_json());
  platform::json::Object entry;
  entry.insert_or_assign("version", 1);
  entry.insert_or_assign("images", std::move(list));
  // An existing entry is overwritten as a whole and its images are not merged with the new ones;
  // the other keys stay.
  metadata.object().insert_or_assign(std::string(output_images::kMetadataKey), std::move(entry));
  return std::move(*this);
}

}  // namespace brenvik_tools_core::output
