#pragma once
// Citation markers and links in answers. Pure functions; any thread.
//
// - `unescape`: drops Markdown backslash escapes (a backslash before ASCII
//   punctuation) from a title or label.
// - `from_value`: one SourceBooks tool citation record to a `CitedSource`;
//   none without an unsigned integer "n" below 2^32.
// - `group`: the numbers inside one marker ("1, 3–5"), ranges capped at 21
//   numbers; none when any piece is malformed or only zeros remain.
// - `cited_numbers`: the distinct numbers an answer cites, first appearance
//   first; a bracket pair followed by "(" is a link, not a marker.
// - `resolve`: the cited sources of a text, from the "citations" lists of
//   tool metadata values (a later record with the same number wins).
// - `link_citations`: replaces each marker of sanitised HTML whose numbers all
//   have a source by one button per number, outside code and pre elements.
// - `video_embed`: the privacy-enhanced player address of a video source.
// - `stays_in_app`: the web view's navigation test. Only the video site's
//   privacy-enhanced embed player loads inside the window: a URL that begins
//   with the whole embed prefix, has at least one character after it and no
//   further "://" there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel_services/defaults.hpp>
#include <platform/json/value.hpp>

#include "ostrel_vovi_citations/cited_source.hpp"

namespace ostrel_vovi_citations {

// The embed prefix (a setting): scheme, embed host and the path start.
inline constexpr std::string_view kEmbedPrefix = ostrel_services::defaults::kVideoEmbedPrefix;

std::string unescape(std::string_view text);
std::optional<CitedSource> from_value(const platform::json::Value& record);
std::optional<std::vector<std::uint32_t>> group(std::string_view marker);
std::vector<std::uint32_t> cited_numbers(std::string_view text);
std::vector<CitedSource> resolve(const std::vector<platform::json::Value>& values, std::string_view text);

// "pdf", "youtube", or "web" for every other kind.
std::string_view kind_class(std::string_view kind);
// title + " · " + label with & " < > written as entities.
std::string tip(const CitedSource& source);

std::string link_citations(std::string_view html, std::uint64_t message, const std::vector<CitedSource>& sources,
                           std::optional<std::uint32_t> active);

std::optional<std::string> video_embed(const CitedSource& source, std::string_view embed_prefix = kEmbedPrefix);

bool stays_in_app(std::string_view url, std::string_view embed_prefix = kEmbedPrefix);

}  // namespace ostrel_vovi_citations
