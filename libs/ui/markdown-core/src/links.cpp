/*
 * Tests a link by comparing its first and last characters; is_video also requires https() to hold
 * and looks only at the part before the query or fragment.
 */
#include "ostrel_markdown_core/links.hpp"

namespace ostrel_markdown_core {

namespace {

// Whether `text` ends in `suffix`, comparing ASCII letters of `text` in lower case.
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool https(std::string_view link) { return link.size() >= 8 && link.substr(0, 8) == "https://"; }

bool is_video(std::string_view link) {
  // Whichever of the two characters comes first ends the path; with neither, cut is npos and
  // substr keeps the whole link.
  const auto cut = link.find_first_of("?#");
  const auto path = link.substr(0, cut);
  if (!https(link)) return false;
  if (path.size() < 4) return false;
  return ends_with_folded(path, ".mp4") || (path.size() > 4 && ends_with_folded(path, ".webm")) ||
         ends_with_folded(path, ".mov");
}

}  // namespace ostrel_markdown_core
