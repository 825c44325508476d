/*
 * Runs https() and is_video() over one table, so each row fixes both answers for the same link.
 */
#include "ostrel_markdown_core/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_markdown_core {
namespace {

TEST(Links, HttpsAndVideo) {
  const struct {
    std::string_view name;
    std::string_view link;
    bool https;
    bool video;
  } cases[] = {
      {"mp4", "https://a.example/clip.mp4", true, true},
      {"upper-case extension", "https://a.example/CLIP.MP4", true, true},
      {"webm with a query", "https://a.example/v.webm?t=3", true, true},
      {"mov with a fragment", "https://a.example/v.mov#start", true, true},
      {"mp4 only in the query", "https://a.example/page?file=v.mp4", true, false},
      {"mp4 only in the fragment", "https://a.example/page#v.mp4", true, false},
      {"fragment before the query", "https://a.example/v.mp4#x?y", true, true},
      {"scheme in capitals", "HTTPS://a.example/v.mp4", false, false},
      {"http", "http://a.example/v.mp4", false, false},
      {"an image", "https://a.example/p.png", true, false},
      {"just the prefix", "https://", true, false},
      {"seven bytes", "https:/", false, false},
      {"empty", "", false, false},
      {"extension of the host only", "https://mp4", true, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the two checks below.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(https(c.link), c.https);
    EXPECT_EQ(is_video(c.link), c.video);
  }
}

}  // namespace
}  // namespace ostrel_markdown_core
