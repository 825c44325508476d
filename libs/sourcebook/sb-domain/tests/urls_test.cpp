/*
 * Checks the URL helpers: cleaning a typed address, finding the video id in a link, sorting a link
 * into a kind, and building a watch link with a start time. The table tests run named cases
 * through one function, and SCOPED_TRACE puts the case name into a failure's message. EXPECT
 * checks do not stop a test, so one run can report several failing rows. Links and expected values
 * are built from the same id, which keeps them in step.
 */
#include "sb_domain/urls.hpp"

#include <gtest/gtest.h>

namespace sb_domain::urls {
namespace {

using model::Kind;
// Eleven characters mixing both letter cases, digits, '_' and '-', so a helper that folds case or
// drops a symbol fails the comparison.
constexpr std::string_view kId = "abcDEF12_-9";

std::string with_id(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kId) + std::string(after);
}

TEST(NormaliseUrl, Cases) {
  const struct {
    std::string_view name;
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"scheme added", "example.org/a", "https://example.org/a"},
      {"wrapped in brackets, quotes and spaces", "  <'\"example.org/a\"'>\n", "https://example.org/a"},
      {"letter case and default port kept as written", "HTTP://Example.ORG:80/A?b=C", "HTTP://Example.ORG:80/A?b=C"},
      {"no dot in the host", "localhost:8080", std::nullopt},
      {"ftp refused", "ftp://files.example.org/x", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t\xe3\x80\x80 ", std::nullopt},
      {"only wrapping characters", "<\"'>", std::nullopt},
      {"does not parse", "https://exa mple.org", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalise_url(c.in), c.out);
  }
}

// Rows marked false need only an empty result; rows marked true must also give exactly kId. The
// percent-encoded row expects a decoded query: %5F becomes '_'.
TEST(VideoId, Cases) {
  const struct {
    std::string_view name;
    std::string in;
    bool found;
  } cases[] = {
      {"watch link with www and more parameters", with_id("https://www.youtube.com/watch?v=", "&t=10s&list=x"), true},
      {"v not first", with_id("https://youtube.com/watch?feature=share&v="), true},
      {"percent-encoded v", "https://youtube.com/watch?v=abcDEF12%5F-9", true},
      {"shorts through m.", with_id("https://m.youtube.com/shorts/"), true},
      {"www. then m.", with_id("https://www.m.youtube.com/live/"), true},
      {"upper-case host", with_id("https://WWW.YouTube.COM/embed/"), true},
      {"short link", with_id("https://youtu.be/", "?si=abc"), true},
      {"embed host", with_id("https://www.youtube-nocookie.com/embed/"), true},
      {"music host", with_id("https://music.youtube.com/watch?v="), true},
      {"surrounding whitespace", with_id("  https://youtu.be/", " "), true},
      {"watch without v", "https://www.youtube.com/watch?list=x", false},
      {"watch path not exact", with_id("https://www.youtube.com/watch/?v="), false},
      {"channel path", "https://www.youtube.com/channel/UCabcdefghijk", false},
      {"other host", with_id("https://example.org/watch?v="), false},
      {"m. then www. is another host", with_id("https://m.www.youtube.com/shorts/"), false},
      {"ten characters", "https://youtu.be/abcDEF12_-", false},
      {"twelve characters", "https://youtu.be/abcDEF12_-9x", false},
      {"character outside the set", "https://youtu.be/abcDEF12_.9", false},
      {"single segment after shorts", "https://youtube.com/shorts", false},
      {"not a URL", "youtu.be/abcDEF12_-9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = video_id(c.in);
    EXPECT_EQ(id.has_value(), c.found);
    // The check above does not end the test, so this guard keeps an unexpected empty result from
    // being dereferenced.
    if (id) {
      EXPECT_EQ(*id, kId);
    }
  }
}

// Setting short_link_host replaces the default, so youtu.be stops counting as a short link.
TEST(VideoId, HostsAreSettings) {
  VideoSite site;
  site.short_link_host = "vid.example";
  EXPECT_EQ(video_id(with_id("https://vid.example/"), site), std::string(kId));
  EXPECT_FALSE(video_id(with_id("https://youtu.be/"), site));
  site.watch_host = "watch.example";
  EXPECT_EQ(watch_url(kId, 3.0, site), with_id("https://watch.example/watch?v=", "&t=3s"));
}

// The extension of the path decides: "/docs/pdf" has no dot before pdf and stays kWeb. Text that
// does not parse is kWeb even when it ends in ".pdf".
TEST(KindOfUrl, Cases) {
  const struct {
    std::string_view name;
    std::string in;
    Kind kind;
  } cases[] = {
      {"pdf in any case", "https://example.org/papers/Report.PDF", Kind::kPdf},
      {"pdf before a query", "https://example.org/a.pdf?download=1", Kind::kPdf},
      {"path ending in /pdf", "https://example.org/docs/pdf", Kind::kWeb},
      {"video", with_id("https://www.youtube.com/watch?v="), Kind::kYoutube},
      {"does not parse", "not a url.pdf", Kind::kWeb},
      {"plain page", "https://example.org/", Kind::kWeb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of_url(c.in), c.kind);
  }
}

TEST(WatchUrl, Starts) {
  const std::string plain = with_id("https://www.youtube.com/watch?v=");
  EXPECT_EQ(watch_url(kId, 95.7), plain + "&t=95s");
  EXPECT_EQ(watch_url(kId, 0.0), plain);
  EXPECT_EQ(watch_url(kId), plain);
  // Zero is judged before the fraction is dropped: 0.4 still writes t=0s, while 0.0 writes no
  // parameter.
  EXPECT_EQ(watch_url(kId, 0.4), plain + "&t=0s");
  // The fraction is cut towards zero: -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(watch_url(kId, -3.9), plain + "&t=-3s");
}

}  // namespace
}  // namespace sb_domain::urls
