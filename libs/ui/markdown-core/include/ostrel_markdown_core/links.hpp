#pragma once
// Two tests on a link target that the answer renderer applies: an https link
// (the exact, case-sensitive prefix "https://"), and an https link to a video
// file (".mp4", ".webm" or ".mov" at the end of its path, in any case). Pure,
// allocation-free, any thread.

#include <string_view>

namespace ostrel_markdown_core {

bool https(std::string_view link);
bool is_video(std::string_view link);

}  // namespace ostrel_markdown_core
