/*
 * Defines compile-time modality and capability values that model rows copy into their descriptors.
 * The modality constants come first because each capability set below is built from two of them,
 * one for input and one for output. A row takes a whole set and may then change its own copy, as
 * gpt_reasoning does with tool_call, so an edit to a set reaches every row that uses it.
 */
#pragma once
// The capability sets the built-in model rows share. What a set does not name
// is clear.

#include "brenvik_message/model.hpp"

namespace brenvik_provider_catalog::capability_sets {

using brenvik_message::model::ModalitySupport;
using brenvik_message::model::ModelCapabilities;

// Designated initializers must follow the order in which the struct declares its members, so a new
// flag goes at its declared place.
inline constexpr ModalitySupport kText{.text = true};
inline constexpr ModalitySupport kTextImage{.text = true, .image = true};
inline constexpr ModalitySupport kTextImagePdf{.text = true, .image = true, .pdf = true};
inline constexpr ModalitySupport kTextImageAudio{.text = true, .image = true, .audio = true};
inline constexpr ModalitySupport kTextImageAudioPdf{.text = true, .image = true, .audio = true, .pdf = true};
inline constexpr ModalitySupport kTextAudio{.text = true, .audio = true};

// Reasoning models without a temperature setting.
inline constexpr ModelCapabilities kA{.temperature = false, .reasoning = true, .attachment = true, .tool_call = true,
                                      .input = kTextImagePdf, .output = kText, .interleaved = true};
// Differs from kA only in temperature, which is true here.
inline constexpr ModelCapabilities kB{.temperature = true, .reasoning = true, .attachment = true, .tool_call = true,
                                      .input = kTextImagePdf, .output = kText, .interleaved = true};
// kB with audio added to the input; the output stays text.
inline constexpr ModelCapabilities kC{.temperature = true, .reasoning = true, .attachment = true, .tool_call = true,
                                      .input = kTextImageAudioPdf, .output = kText, .interleaved = true};
// kB without pdf input.
inline constexpr ModelCapabilities kD{.temperature = true, .reasoning = true, .attachment = true, .tool_call = true,
                                      .input = kTextImage, .output = kText, .interleaved = true};
// kD with both reasoning and interleaved cleared.
inline constexpr ModelCapabilities kE{.temperature = true, .reasoning = false, .attachment = true, .tool_call = true,
                                      .input = kTextImage, .output = kText, .interleaved = false};
// The output includes audio here, unlike the sets above.
inline constexpr ModelCapabilities kF{.temperature = true, .reasoning = false, .attachment = true, .tool_call = true,
                                      .input = kTextImageAudioPdf, .output = kTextAudio, .interleaved = false};
// kF without pdf input.
inline constexpr ModelCapabilities kG{.temperature = true, .reasoning = false, .attachment = true, .tool_call = true,
                                      .input = kTextImageAudio, .output = kTextAudio, .interleaved = false};
// kD with temperature cleared.
inline constexpr ModelCapabilities kO{.temperature = false, .reasoning = true, .attachment = true, .tool_call = true,
                                      .input = kTextImage, .output = kText, .interleaved = true};
// The hosted models: text only, no attachments, no reasoning.
inline constexpr ModelCapabilities kH{.temperature = true, .reasoning = false, .attachment = false, .tool_call = true,
                                      .input = kText, .output = kText, .interleaved = false};

}  // namespace brenvik_provider_catalog::capability_sets
