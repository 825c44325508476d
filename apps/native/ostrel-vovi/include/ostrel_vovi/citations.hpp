#pragma once
// What an answer's message parts give the interface: the sources it cites
// (from the completed SourceBooks tool calls' citation records) and the media
// it generated (the https addresses in the completed image and video
// generation calls' output). Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/session_record/part.hpp>
#include <ostrel_vovi_citations/cited_source.hpp>

namespace ostrel_vovi::citations {

// The cited sources of an answer whose text is `text`, in first-citation order.
std::vector<ostrel_vovi_citations::CitedSource> from_parts(
    const std::vector<brenvik_message::session_record::MessagePart>& parts, std::string_view text);

// Every generated media address, in order, repetitions included.
std::vector<std::string> generated_media(const std::vector<brenvik_message::session_record::MessagePart>& parts);

}  // namespace ostrel_vovi::citations
