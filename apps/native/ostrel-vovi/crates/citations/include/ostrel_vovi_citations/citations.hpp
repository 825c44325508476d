#pragma once
// `stays_in_app`: the web view's navigation test. Only the video site's
// privacy-enhanced embed player loads inside the window: a URL that begins
// with the whole embed prefix, has at least one character after it and no
// further "://" there. Pure; any thread.

#include <string_view>

namespace ostrel_vovi_citations {

// The embed prefix (a setting): scheme, embed host and the path start.
inline constexpr std::string_view kEmbedPrefix = "https://www.youtube-nocookie.com/embed/";

bool stays_in_app(std::string_view url, std::string_view embed_prefix = kEmbedPrefix);

}  // namespace ostrel_vovi_citations
