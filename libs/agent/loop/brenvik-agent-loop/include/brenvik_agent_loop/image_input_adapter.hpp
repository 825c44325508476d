#pragma once
// Images attached to a prompt: recognising their type from their first bytes,
// turning them into the prompt's user message, and checking images kept in
// the history again before they are sent to a model once more.
//
// Limits: an image holds at most 20,971,520 bytes (20 MiB); its base64 text
// must be shorter than 27,962,029 characters (the encoding of 20 MiB is one
// character shorter).
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>

namespace brenvik_agent_loop::image_input_adapter {

inline constexpr std::size_t kMaxImageBytes = 20'971'520;
inline constexpr std::size_t kMaxBase64Chars = 27'962'029;  // refused from this length on

// One image attached to a prompt.
struct ImageInput {
  std::string id;          // a message identifier ("msg_…")
  std::string data;        // standard base64 with padding
  std::string media_type;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// The media type the bytes start with, or "unsupported image type".
tl::expected<std::string_view, std::string> sniff(std::span<const std::uint8_t> bytes);

// The image input for `bytes`, or "image exceeds the 20 MiB limit" /
// "unsupported image type".
tl::expected<ImageInput, std::string> from_bytes(std::span<const std::uint8_t> bytes);

// The prompt's user message: one image part per input in order, then the
// prompt text (also when empty). No provenance.
brenvik_message::conversation::Message message(std::string prompt, std::span<const ImageInput> images);

// A copy of `messages` in which every inline image that no longer passes the
// checks is replaced by "[Saved image unavailable: <reason>]".
std::vector<brenvik_message::conversation::Message> saved_view(
    std::span<const brenvik_message::conversation::Message> messages);

}  // namespace brenvik_agent_loop::image_input_adapter
