/*
 * Checks image bytes, packs them as base64 message parts, and checks saved parts again before they
 * are reused. The type is judged from the leading bytes alone, both for new input and for saved
 * images. New input that fails is refused with an error, while a failing saved image is replaced
 * by a text note, so the rest of its message survives.
 */
#include "brenvik_agent_loop/image_input_adapter.hpp"

#include <algorithm>
#include <array>

#include <brenvik_protocol/identity.hpp>
#include <platform/crypto/base64.hpp>

namespace brenvik_agent_loop::image_input_adapter {

namespace {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::ImageSource;
using brenvik_message::conversation::Message;

constexpr std::string_view kTooLarge = "image exceeds the 20 MiB limit";
constexpr std::string_view kUnsupported = "unsupported image type";

// The size test keeps std::equal inside the bytes: "WEBP" at 8 needs at least 12. The cast matters
// where char is signed, since 0x89 would otherwise compare as a negative number.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Why a saved image part no longer passes, or none when it does.
std::optional<std::string_view> saved_image_fault(const ContentPart::Image& image) {
  const auto* inline_source = std::get_if<ImageSource::Base64>(&image.source.kind);
  if (inline_source == nullptr) return "unsupported content";
  // Measured on the encoded text, so oversized data is refused before it is decoded. The decoded
  // size is checked exactly afterwards.
  if (inline_source->data.size() >= kMaxBase64Chars) return "ImageTooLarge";
  const auto bytes = platform::crypto::base64_decode(inline_source->data);
  if (!bytes) return "InvalidImageSnapshot";
  if (bytes->size() > kMaxImageBytes) return "ImageTooLarge";
  const auto type = sniff(*bytes);
  // The stored type must match the bytes: a PNG saved as "image/jpeg" is faulted.
  if (!type || *type != inline_source->media_type) return "InvalidImageSnapshot";
  return std::nullopt;
}

}  // namespace

// The returned view points to a string literal, so it stays valid after the bytes are gone.
tl::expected<std::string_view, std::string> sniff(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  // RIFF also opens other formats such as WAV, so the tag at byte 8 decides; the four length bytes
  // between are ignored.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
  return tl::unexpected(std::string(kUnsupported));
}

tl::expected<ImageInput, std::string> from_bytes(std::span<const std::uint8_t> bytes) {
  // Size comes first, so an oversized file of an unknown type is reported as too large.
  if (bytes.size() > kMaxImageBytes) return tl::unexpected(std::string(kTooLarge));
  auto type = sniff(bytes);
  if (!type) return tl::unexpected(std::move(type.error()));
  return ImageInput{brenvik_protocol::identity::Identifier::message(), platform::crypto::base64_encode(bytes),
                    std::string(*type)};
}

Message message(std::string prompt, std::span<const ImageInput> images) {
  Message out = Message::user(std::move(prompt));
  std::vector<ContentPart> parts;
  parts.reserve(images.size() + 1);
  for (const auto& image : images) {
    parts.push_back(ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{image.media_type, image.data}}}});
  }
  // Inserting at the front puts the images, in their given order, before the prompt text.
  out.content.insert(out.content.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  return out;
}

std::vector<Message> saved_view(std::span<const Message> messages) {
  // Works on a copy, so the caller's messages keep their original image parts.
  std::vector<Message> out(messages.begin(), messages.end());
  for (auto& message : out) {
    for (auto& part : message.content) {
      const auto* image = std::get_if<ContentPart::Image>(&part.kind);
      if (image == nullptr) continue;
      if (const auto fault = saved_image_fault(*image)) {
        // An image over the limit becomes "[Saved image unavailable: ImageTooLarge]". The part is
        // replaced in place, so the count and order of parts stay the same; `image` must not be
        // used after this.
        part = ContentPart{ContentPart::Text{"[Saved image unavailable: " + std::string(*fault) + "]"}};
      }
    }
  }
  return out;
}

}  // namespace brenvik_agent_loop::image_input_adapter
