/*
 * Runs the reading tools through `run_tool` and checks both results of a call: the text and the
 * short label. `Library` supplies one book with known passages and a small wiki, and `args` turns
 * JSON literals into tool arguments. A `Context` carries the passage numbers from one call to the
 * next, so a test that needs known numbers starts from a new one or from `Library::numbered`.
 * Expected passage texts are rendered by that same context, since the numbers have meaning only
 * there.
 */
#include "sb_chat/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "books.hpp"

namespace sb_chat_test {
namespace {

namespace json = platform::json;
using sb_chat::context::Context;
using sb_chat::tools::run_tool;

// Takes the parsed value without checking for an error, so the literals must be valid JSON. Wrong
// types inside them are fine and are what several tests are about.
json::Value args(std::string_view text) { return json::parse(text).value(); }

// One book: a five-passage guide and a small wiki over it.
struct Library {
  // Members are initialised in the order they are declared, and each one below uses those above
  // it: the sources need the book, the page needs the guide's id, and the placement needs the
  // page. Keep this order.
  Books books;
  Book growth = books.add("growth", "Growth");
  model::Source guide = books.source(growth, model::Kind::kWeb, "Guide",
                                     {"Alpha setup text.", "Bravo wiring text.", "Charlie testing text.",
                                      "Delta tuning text.", "Echo closing text."});
  // A source with a single passage, so that passage has no neighbour on either side.
  model::Source single = books.source(growth, model::Kind::kWeb, "Note", {"Lonely passage."});
  // The claims cite positions 1 and 2 counted from 0, the guide's second and third passages. In a
  // new context they still become [1] and [2], because numbers follow first use and not position.
  model::Page wiring = books.page(growth, "topic", "Wiring", "How to wire it.",
                                  {claim("Wire the bravo port", {guide.id + ":1"}),
                                   claim("Test with charlie", {guide.id + ":2"})},
                                  guide.id);
  std::string area = books.place(growth, wiring.id, "Hardware > Cables", "Cables and ports.");

  // A context that has numbered the guide's passages 1 to 5 in order.
  Context numbered() {
    Context cx({growth.shelf});
    // Numbers start at 1 but ids at 0: passage [3] is the one whose id ends in ":2".
    for (int i = 0; i < 5; ++i) cx.passages.number(guide.id + ":" + std::to_string(i));
    return cx;
  }
};

TEST(ReadingTools, DefinitionsAreFixedAndBuiltOnce) {
  std::string lines;
  for (const auto& spec : sb_chat::tools::tools()) {
    json::Object o;
    o.insert_or_assign("name", json::Value(spec.name));
    o.insert_or_assign("description", json::Value(spec.description));
    o.insert_or_assign("parameters", spec.parameters);
    // One JSON object per line, so a change to one tool shows up as one changed line in the golden
    // file.
    lines += json::to_text(json::Value(std::move(o))) + "\n";
  }
  expect_golden("reading_tools.jsonl", lines);
  EXPECT_EQ(sb_chat::tools::tools(), sb_chat::tools::tools());
}

TEST(ReadingTools, ReadPassages) {
  Library lib;
  // With five passages numbered, `[0,9,"2",2,-1,2.5]` leaves only 2: 0, 9 and -1 are out of range,
  // "2" is a string and 2.5 is not whole. The limit of four counts what is left after this, so
  // four zeros do not use it up.
  const struct Case {
    std::string_view name;
    std::string args;
    std::vector<std::size_t> rendered;
    std::string label;
  } cases[] = {
      {"repeats are kept", R"({"passages":[3,3]})", {3, 3}, "Read passages [3][3]"},
      {"invalid elements are skipped", R"({"passages":[0,9,"2",2,-1,2.5]})", {2}, "Read passages [2]"},
      {"at most four", R"({"passages":[1,2,3,4,5,1]})", {1, 2, 3, 4}, "Read passages [1][2][3][4]"},
      {"invalid ones do not count towards four", R"({"passages":[0,0,0,0,5]})", {5}, "Read passages [5]"},
      {"not an array", R"({"passages":"1"})", {}, "Read passages (none valid)"},
      {"missing", R"({})", {}, "Read passages (none valid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case keeps the numbers 1 to 5 whatever an earlier case did.
    Context cx = lib.numbered();
    auto ran = run_tool("read_passages", args(c.args), cx);
    EXPECT_EQ(ran.text, c.rendered.empty() ? std::string("No such passage numbers.") : cx.passages.render(c.rendered));
    EXPECT_EQ(ran.label, c.label);
  }
}

TEST(ReadingTools, ReadAround) {
  Library lib;
  const struct Case {
    std::string_view name;
    std::string args;
    std::string text;  // "" for a render of `numbers`
    // The neighbours expected in the text, without the passage asked for: 3 gives 2 and 4.
    std::vector<std::size_t> numbers;
    std::string label;
  } cases[] = {
      {"the first passage has only a following one", R"({"passage":1})", "", {2}, "Read around [1] in Guide"},
      {"the middle has both", R"({"passage":3})", "", {2, 4}, "Read around [3] in Guide"},
      {"the last has only the one before", R"({"passage":5})", "", {4}, "Read around [5] in Guide"},
      {"zero", R"({"passage":0})", "There is no passage 0.", {}, "Read around (invalid passage)"},
      {"past the count", R"({"passage":99})", "There is no passage 99.", {}, "Read around (invalid passage)"},
      {"a string reads as zero", R"({"passage":"3"})", "There is no passage 0.", {}, "Read around (invalid passage)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context cx = lib.numbered();
    auto ran = run_tool("read_around", args(c.args), cx);
    EXPECT_EQ(ran.text, c.text.empty() ? cx.passages.render(c.numbers) : c.text);
    EXPECT_EQ(ran.label, c.label);
    EXPECT_EQ(cx.passages.count(), 5u);  // neighbours keep their numbers
  }
  // Not `numbered()`: here the lone passage must be the first to get a number. The assertion stops
  // the test if it is not 1, as the next call asks for passage 1.
  Context cx({lib.growth.shelf});
  ASSERT_EQ(cx.passages.number(lib.single.id + ":0"), 1u);
  auto ran = run_tool("read_around", args(R"({"passage":1})"), cx);
  EXPECT_EQ(ran.text, "Nothing before or after that passage.");
  EXPECT_EQ(ran.label, "Read around [1] in Note");
}

TEST(ReadingTools, SearchSourcesNeverRepeatsAPassage) {
  Library lib;
  Context cx = lib.numbered();
  // The spaces around the query are trimmed before it appears in the label. The guide's passages
  // already have numbers, so a match among them would not be returned.
  auto first = run_tool("search_sources", args(R"({"query":"  lonely passage "})"), cx);
  EXPECT_EQ(first.label, "Searched the sources for \u201clonely passage\u201d");
  EXPECT_EQ(cx.passages.count(), 6u);  // only the one passage not yet numbered
  EXPECT_EQ(first.text, cx.passages.render({6}));
  // The same passage matches again, but it was numbered by the first search, so there is nothing
  // new to show.
  auto again = run_tool("search_sources", args(R"({"query":"lonely passage"})"), cx);
  EXPECT_EQ(again.text, "No new passages for \u201clonely passage\u201d.");
  // A query that is not a string is read as an empty one, which finds nothing and is not an error.
  auto empty = run_tool("search_sources", args(R"({"query":7})"), cx);
  EXPECT_EQ(empty.text, "No new passages for \u201c\u201d.");
}

TEST(ReadingTools, PagesAreasAndWikiSearch) {
  Library lib;
  auto other = lib.books.add("other", "Other");
  // The same title as the page in Growth, so the result shows which book was searched.
  lib.books.page(other, "topic", "Wiring", "Elsewhere.", {claim("Other wiring", {})}, "answer/1");
  {
    SCOPED_TRACE("open_page in one book");
    Context cx({lib.growth.shelf});
    // The title need not be exact: lower case and a leading "the" still find "Wiring".
    auto ran = run_tool("open_page", args(R"({"title":"the wiring"})"), cx);
    EXPECT_EQ(ran.label, "Read \u201cWiring\u201d");
    EXPECT_EQ(ran.text,
              "### Wiring (topic page)\nHow to wire it.\nFrom \u201cGuide\u201d (web):\n- Wire the bravo port [1]\n"
              "- Test with charlie [2]");
    EXPECT_EQ(cx.opened_pages.size(), 1u);
  }
  {
    SCOPED_TRACE("a named book is the only one tried");
    // Other comes first, so a lookup that ignored the book name would return its page. The name is
    // matched after trimming, and with two books in the context the label names the book.
    Context cx({other.shelf, lib.growth.shelf});
    auto ran = run_tool("open_page", args(R"({"title":"Wiring","sourcebook":" growth "})"), cx);
    EXPECT_EQ(ran.label, "Read \u201cWiring\u201d in Growth");
    // An unknown book name does not fail the call; the books are tried in context order and
    // Other's page is found first.
    auto unnamed = run_tool("open_page", args(R"({"title":"Wiring","sourcebook":"nowhere"})"), cx);
    EXPECT_EQ(unnamed.label, "Read \u201cWiring\u201d in Other");
  }
  {
    SCOPED_TRACE("no page, close matches from every book");
    Context cx({lib.growth.shelf, other.shelf});
    // The named book limits only the title lookup. The suggestions still cover both books, and the
    // one from Other is marked with its name.
    auto ran = run_tool("open_page", args(R"({"title":"Wiring diagrams","sourcebook":"growth"})"), cx);
    EXPECT_EQ(ran.label, "Looked for \u201cWiring diagrams\u201d");
    EXPECT_TRUE(ran.text.starts_with("No page titled \u201cWiring diagrams\u201d. Close matches:\n- Wiring")) << ran.text;
    EXPECT_NE(ran.text.find(" (in \u201cOther\u201d)"), std::string::npos) << ran.text;
  }
  {
    SCOPED_TRACE("no page and nothing similar");
    auto bare = lib.books.add("bare", "Bare");
    Context cx({bare.shelf});
    auto ran = run_tool("open_page", args(R"({"title":"Anything"})"), cx);
    EXPECT_EQ(ran.text, "No page titled \u201cAnything\u201d.");
    auto area = run_tool("open_area", args(R"({"title":"Hardware"})"), cx);
    EXPECT_EQ(area.text, "No area or domain called \u201cHardware\u201d. The map: empty.");
  }
  {
    SCOPED_TRACE("open_area");
    Context cx({lib.growth.shelf});
    // Accepts the full path, while the label and the text use only the area's own title.
    auto ran = run_tool("open_area", args(R"({"title":"Hardware > Cables"})"), cx);
    EXPECT_EQ(ran.label, "Looked through \u201cCables\u201d");
    EXPECT_EQ(ran.text, "Cables (area) \u2014 Cables and ports.\n- Wiring \u2014 How to wire it.");
    // A domain lists its areas but not the pages in them.
    auto domain = run_tool("open_area", args(R"({"title":"Hardware"})"), cx);
    EXPECT_EQ(domain.text, "Hardware (domain)\n- Cables (area) \u2014 Cables and ports.");
    auto missing = run_tool("open_area", args(R"({"title":"Software"})"), cx);
    EXPECT_EQ(missing.text, "No area or domain called \u201cSoftware\u201d. The map: Hardware > Cables.");
    EXPECT_EQ(missing.label, "Looked for area \u201cSoftware\u201d");
  }
  {
    SCOPED_TRACE("search_wiki");
    Context cx({lib.growth.shelf});
    auto none = run_tool("search_wiki", args(R"({"query":"   "})"), cx);
    EXPECT_EQ(none.text, "No wiki pages match \u201c\u201d. Try other words, or search_sources.");
    EXPECT_EQ(none.label, "Searched the wiki for \u201c\u201d");
    // Searches directly first to learn the order of the claims in the hit, which the tool's output
    // must follow.
    auto hits = cx.search_wiki("bravo charlie", 6, std::nullopt);
    // These two checks must stop the test, since the first hit and two of its claims are indexed
    // below.
    ASSERT_FALSE(hits.empty());
    const auto& claim_ids = hits[0].second.claims;
    ASSERT_EQ(claim_ids.size(), 2u);
    auto claims = lib.growth.store->claims(lib.wiring.id).value();
    auto text_of = [&](const std::string& id) {
      for (const auto& c : claims)
        if (c.id == id) return c.text;
      return std::string();
    };
    auto ran = run_tool("search_wiki", args(R"({"query":"bravo charlie"})"), cx);
    // Claims follow the hit's order; markers number the cited passages.
    const std::string first = text_of(claim_ids[0]);
    const std::string second = text_of(claim_ids[1]);
    EXPECT_LT(ran.text.find("\u00b7 " + first), ran.text.find("\u00b7 " + second)) << ran.text;
    EXPECT_TRUE(ran.text.starts_with("- Wiring \u2014 How to wire it.\n  \u00b7 ")) << ran.text;
    // The two claims cite one passage each. The blank query and the direct search have added no
    // further numbers.
    EXPECT_EQ(cx.passages.count(), 2u);
  }
}

TEST(ReadingTools, OpenPageShowsAtMostEightyClaims) {
  Books books;
  auto book = books.add("big", "Big");
  std::vector<model::NewClaim> many;
  // 83 claims against a limit of 80: facts 0 to 79 are shown and 3 are counted as left out. They
  // cite nothing, which is why the expected line has a space after "Fact 79" and no marker.
  for (int i = 0; i < 83; ++i) many.push_back(claim("Fact " + std::to_string(i), {}));
  books.page(book, "topic", "Facts", "", many, "answer/1");
  Context cx({book.shelf});
  auto ran = run_tool("open_page", args(R"({"title":"Facts"})"), cx);
  EXPECT_NE(ran.text.find("- Fact 79 \n(3 more claims on this page: open_page to see them all.)"), std::string::npos);
  EXPECT_EQ(ran.text.find("Fact 80"), std::string::npos);
}

TEST(ReadingTools, UnknownToolKeepsTheName) {
  Books books;
  Context cx({books.add("a", "A").shelf});
  // Tool names are matched with their case, so this is not `open_page`, and both results repeat
  // the name as it was given.
  auto ran = run_tool("Open_Page", args("{}"), cx);
  EXPECT_EQ(ran.text, "Unknown tool Open_Page.");
  EXPECT_EQ(ran.label, "Unknown tool Open_Page");
}

}  // namespace
}  // namespace sb_chat_test
