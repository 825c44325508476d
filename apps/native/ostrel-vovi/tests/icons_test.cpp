/*
 * Checks the icon table and its lookup on their own, then the markup an icon produces once mounted
 * in a mirrored page. The rendering test drives the main thread by hand, so each mount is followed
 * by run_pending before the page is read.
 */
#include "ostrel_vovi/icons.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

namespace ostrel_vovi::icons {
namespace {

TEST(Icons, GlyphTable) {
  std::size_t count = 0;
  const GlyphEntry* table = glyph_table(&count);
  ASSERT_EQ(count, 48u);
  std::set<std::string_view> names;
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < count; ++i) {
    names.insert(table[i].name);
    paths.insert(table[i].path);
    EXPECT_EQ(glyph(table[i].name), table[i].path);
  }
  EXPECT_EQ(names.size(), 48u);
  // Two fewer than the names, because "arrow" shares its path with "up" and "plus" with
  // "square-plus"; an icon added with a new drawing raises both totals.
  EXPECT_EQ(paths.size(), 46u);

  // Lookup is exact: a capital letter or leading space misses, and a miss yields the fallback
  // path, not an empty one.
  const struct {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"check", "M20 6 9 17l-5-5"},
      {"arrow", "m5 12 7-7 7 7M12 19V5"},
      {"up", "m5 12 7-7 7 7M12 19V5"},
      {"plus", "M5 12h14M12 5v14"},
      {"square-plus", "M5 12h14M12 5v14"},
      {"", kFallbackGlyph},
      {"menu", kFallbackGlyph},
      {"Close", kFallbackGlyph},
      {" close", kFallbackGlyph},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(glyph(c.name), c.want);
  }
}

TEST(Icons, RendersOneSvgWithOnePath) {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page(main);
  platform::reactive::Reactor reactor(main, runtime.handle(), page);
  page.connect(reactor);
  page.load();
  main.run_pending();

  reactor.mount(icon("check"));
  main.run_pending();
  EXPECT_EQ(page.serialize(),
            "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.75\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><path d=\"M20 6 9 17l-5-5\">"
            "</path></svg>");

  // An unknown name still draws; only its path is compared here.
  reactor.mount(icon("no-such-icon"));
  main.run_pending();
  EXPECT_NE(page.serialize().find("<path d=\"M4 6h16M4 12h16M4 18h16\"></path>"), std::string::npos);
}

}  // namespace
}  // namespace ostrel_vovi::icons
