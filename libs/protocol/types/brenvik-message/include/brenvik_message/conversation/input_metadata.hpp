#pragma once
// The provenance of a user input as stored in the metadata of the message's
// text parts: JSON values under two keys (not strings holding JSON).
//
//   {"brenvik_input_origin_v1":{"type":"tool","call_id":"c1"},
//    "brenvik_skill_bindings_v1":[{"raw_start":0,...}]}
//
// The identifiers are not stored here: the stored message carries them.
// Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

#include "brenvik_message/conversation.hpp"

namespace brenvik_message::conversation::input_metadata {

inline constexpr std::string_view kOriginKey = "brenvik_input_origin_v1";
inline constexpr std::string_view kSkillBindingsKey = "brenvik_skill_bindings_v1";

// The metadata object of a provenance: the origin when set, then the bindings
// when there are any; nothing at all (not an empty object) when there is neither.
std::optional<platform::json::Value> metadata(const UserInputProvenance& provenance);

// The provenance put together again: the given identifiers, the first origin
// and the first non-empty list of bindings, in part order, that read whole.
// `text_part_metadata` holds the metadata of the message's text parts in part
// order (parts of other kinds and text parts without metadata are not listed).
UserInputProvenance from_metadata(std::string input_id, std::string turn_id,
                                  std::span<const platform::json::Value* const> text_part_metadata);

}  // namespace brenvik_message::conversation::input_metadata
