/*
 * Checks the functions that turn book and source states into the words shown to the user, with
 * tables of inputs and exact results. No store or runtime is needed, as the sources are plain
 * values filled in by the helper below.
 */
#include "zizo_diruzuzoro_vadivad/view.hpp"

#include <gtest/gtest.h>

namespace {

namespace view = zizo_diruzuzoro_vadivad::view;
using sb_domain::model::Source;
using zizo_diruzuzoro_vadivad::BookView;

// Sets only the fields the view reads for most cases; the error texts are added by the test that
// needs them.
Source source(std::string status, std::string wiki_status, std::string progress = {}, std::int64_t chunks = 0) {
  Source s;
  s.status = std::move(status);
  s.wiki_status = std::move(wiki_status);
  s.wiki_progress = std::move(progress);
  s.chunks = chunks;
  return s;
}

// The short form is used when all sources are ready: 3 of 3 gives "3 sources", while 2 of 5 names
// both numbers.
TEST(View, Summary) {
  const struct Case {
    std::uint64_t sources, ready;
    std::string want;
  } cases[] = {{0, 0, "No sources yet"}, {1, 1, "1 source"}, {3, 3, "3 sources"},
               {1, 0, "0 of 1 sources ready"}, {5, 2, "2 of 5 sources ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(view::summary(BookView{"id", "name", c.sources, c.ready}), c.want);
  }
  // For a book that did not open the counts say nothing, so this text replaces "No sources yet".
  EXPECT_EQ(view::summary(BookView{"id", "name", 0, 0, true}),
            "This SourceBook could not be opened; its files are left as they are.");
}

TEST(View, LinksIn) {
  const struct Case {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"see https://a.test/x and WWW.B.test", {"https://a.test/x"}},
      {"(https://a.test) http://b.test\u00a0www.c.test\u2003www.c.test", {"http://b.test", "www.c.test", "www.c.test"}},
      {"https:// http:// www.", {"https://", "http://", "www."}},
      {"  \n ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(view::links_in(c.text), c.want);
  }
}

// The reading comes before the wiki: a failed reading with a wiki still "building" is shown as
// failed, and a queued source as being read even if its wiki is "ready". Both kinds of failure
// count as settled, since nothing more will happen by itself.
TEST(View, StatusAndSettled) {
  Source failed = source("failed", "building");
  failed.error = "timed out";
  Source wiki_failed = source("ready", "failed");
  wiki_failed.wiki_error = "the model refused";
  const struct Case {
    std::string_view name;
    Source source;
    std::string text;
    bool failure;
    bool settled;
  } cases[] = {
      {"reading", source("fetching", "pending"), "Reading\u2026", false, false},
      {"queued", source("queued", "ready"), "Reading\u2026", false, false},
      {"failed reading", failed, "Couldn\u2019t read it: timed out", true, true},
      {"failed without error", source("failed", ""), "Couldn\u2019t read it: ", true, true},
      {"wiki pending", source("ready", "pending"), "Adding to the wiki\u2026", false, false},
      {"wiki building with progress", source("ready", "building", "3 of 7"), "Adding to the wiki \u00b7 3 of 7", false,
       false},
      {"wiki building without progress", source("ready", "building"), "Adding to the wiki\u2026", false, false},
      {"wiki failed", wiki_failed, "Wiki not built: the model refused", true, true},
      {"ready, one passage", source("ready", "ready", "", 1), "1 passage", false, true},
      {"ready, no passages", source("ready", "ready", "", 0), "0 passages", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view::status(c.source), std::make_pair(c.text, c.failure));
    EXPECT_EQ(view::settled({c.source}), c.settled);
  }
  EXPECT_TRUE(view::settled(std::vector<sb_domain::model::Source>{}));
  // One source still at work is enough to make the whole list unsettled.
  EXPECT_FALSE(view::settled({source("ready", "ready"), source("indexing", "")}));
}

}  // namespace
