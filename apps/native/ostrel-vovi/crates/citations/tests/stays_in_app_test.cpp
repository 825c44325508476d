/*
 * Checks that stays_in_app accepts only addresses that begin with the embed prefix and go on after
 * it without a second scheme.
 */
#include "ostrel_vovi_citations/citations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_vovi_citations {
namespace {

TEST(StaysInApp, OnlyEmbedPlayers) {
  // The rows use the default prefix. The comparison is exact, so http, capitals or a missing final
  // slash are refused, and the bare prefix fails because nothing follows it.
  const struct {
    std::string_view name;
    std::string_view url;
    bool want;
  } cases[] = {
      {"player with a query", "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=12&rel=0", true},
      {"one character after the prefix", "https://www.youtube-nocookie.com/embed/x", true},
      {"bare prefix", "https://www.youtube-nocookie.com/embed/", false},
      {"prefix without its slash", "https://www.youtube-nocookie.com/embed", false},
      {"another scheme after the prefix", "https://www.youtube-nocookie.com/embed/https://evil.example/", false},
      {"the watch page", "https://www.youtube.com/watch?v=dQw4w9WgXcQ", false},
      {"http", "http://www.youtube-nocookie.com/embed/x", false},
      {"prefix in capitals", "HTTPS://www.youtube-nocookie.com/embed/x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(stays_in_app(c.url), c.want);
  }
  // A prefix passed in takes the place of the default.
  EXPECT_TRUE(stays_in_app("https://v.example/e/1", "https://v.example/e/"));
}

}  // namespace
}  // namespace ostrel_vovi_citations
