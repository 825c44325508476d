#pragma once
// Web page text extraction: the readable article of a page (its navigation,
// forms and scripts left out) as Markdown, cleaned of citation markers and
// links, then cut into blocks labelled by the headings above them. Pure and
// CPU-bound; no call keeps state. Never recurses over the document tree, so a
// deep nest of elements costs time, never the stack.

#include <string>
#include <string_view>
#include <vector>

#include <sb_domain/model.hpp>

#include "sb_ingest/extraction.hpp"

namespace sb_ingest::web {

using Page = extraction::Document;

inline constexpr std::string_view kNoText = "no readable text on the page (it may need JavaScript or a login)";

// The page's title, meta ("author", "site", "published") and blocks, or
// `Failed` kNoText.
extraction::Result extract(std::string_view html, std::string_view url);

// Removes citation markers, then inline tags (sup, sub, pad, span, small,
// abbr; their text stays).
std::string clean_markdown(std::string_view text);
// Replaces each Markdown link by its label.
std::string strip_links(std::string_view text);
// Blocks of the paragraphs of `text`, with heading paths and locators
// {"section", "para"}.
std::vector<sb_domain::model::Block> blocks_from_markdown(std::string_view text, std::string_view title);

}  // namespace sb_ingest::web
