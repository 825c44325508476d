/*
 * Pins down how markers are parsed, how JSON records become sources, and how buttons and embed
 * addresses are written. Most tests loop over a table of named cases and put the name in a
 * SCOPED_TRACE, so a failure says which row it came from. The helpers parsed_json and source
 * supply inputs, and the default title and label in source reappear inside the expected button
 * text, so changing them breaks the link test.
 */
#include "ostrel_vovi_citations/citations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/json/parse.hpp>

namespace ostrel_vovi_citations {
namespace {

namespace json = platform::json;
using Numbers = std::vector<std::uint32_t>;

// A parse failure is recorded with its text, but the test goes on with a default value rather than
// reading an empty optional.
json::Value parsed_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

CitedSource source(std::uint32_t n, std::string kind = "web", std::string title = "Report", std::string label = "p. 4") {
  CitedSource s;
  s.n = n;
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.label = std::move(label);
  s.url = "https://a.example/" + std::to_string(n);
  return s;
}

TEST(Markers, Group) {
  // An empty want means the marker is refused as a whole. "1,,2" and "1," fail on an empty piece,
  // and "-3" fails because the dash splits it into an empty piece and "3".
  const struct {
    std::string_view name;
    std::string_view marker;
    std::optional<Numbers> want;
  } cases[] = {
      {"list and en-dash range", "1, 3\xE2\x80\x93" "5", Numbers{1, 3, 4, 5}},
      {"range of one", "2-2", Numbers{2}},
      {"backwards range", "5-3", std::nullopt},
      {"empty piece", "1,,2", std::nullopt},
      {"trailing comma", "1,", std::nullopt},
      {"letter", "a", std::nullopt},
      {"negative", "-3", std::nullopt},
      {"three range pieces", "1-2-3", std::nullopt},
      {"space inside a number", "1 2", std::nullopt},
      {"trimmed", " 7 ", Numbers{7}},
      {"plus sign", "+7", Numbers{7}},
      {"zero only", "0", std::nullopt},
      {"zero removed last", "0, 2", Numbers{2}},
      {"range capped at 21", "1-100", [] {
         // The cap is 1 + 20, so 21 numbers remain of the hundred.
         Numbers n;
         for (std::uint32_t i = 1; i <= 21; ++i) n.push_back(i);
         return n;
       }()},
      {"huge range stays short", "4000000000-4294967295", [] {
         // The cap is 4000000000 + 20, so 21 numbers come back rather than about 295 million.
         Numbers n;
         for (std::uint32_t i = 4000000000U; i <= 4000000020U; ++i) n.push_back(i);
         return n;
       }()},
      {"range at the top saturates", "4294967295-4294967295", Numbers{4294967295U}},
      {"overflow", "4294967296", std::nullopt},
      {"repetition kept", "2, 2", Numbers{2, 2}},
      {"blank", "  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"fullwidth digit", "\xEF\xBC\x91", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(group(c.marker), c.want);
  }
}

TEST(Markers, CitedNumbers) {
  // In "[1 and [2]" the pair runs from the first opening bracket to the only closing one, so group
  // sees "1 and [2" and refuses it. In "[3-5] [4]" the 4 was already seen in the range.
  const struct {
    std::string_view name;
    std::string_view text;
    Numbers want;
  } cases[] = {
      {"first appearance order", "See [2] and later [2, 1].", {2, 1}},
      {"link text is not a marker", "a [3](https://x.example) b", {}},
      {"no closing bracket ends the scan", "x [1 and nothing", {}},
      {"pair runs to the first closing bracket", "[1 and [2]", {}},
      {"nested marker not seen", "[a [1]]", {}},
      {"after a link the scan goes on", "[3](u) then [4]", {4}},
      {"range", "[3-5] [4]", {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(cited_numbers(c.text), c.want);
  }
}

TEST(Markers, Unescape) {
  // A backslash goes only before ASCII punctuation; before a letter, a digit, a non-ASCII byte or
  // the end of the text it stays.
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"bracket", R"(a \[1\] b)", "a [1] b"},
      {"two backslashes before a bracket", R"(\\[)", "["},
      {"letter and digit stay", R"(\a\1)", R"(\a\1)"},
      {"last backslash stays", R"(end\)", R"(end\)"},
      {"non-ASCII after a backslash", "\\\xC3\xA9", "\\\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(unescape(c.text), c.want);
  }
}

TEST(Records, FromValue) {
  // The start column matters only where present is true. A record without a usable n is refused,
  // whereas an unusable start leaves the record in place with no start. The value 1e30 saturates,
  // and -0.0 passes because it is not less than zero.
  const struct {
    std::string_view name;
    std::string_view record;
    bool present;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"integer n", R"({"n":1})", true, std::nullopt},
      {"n 1.0", R"({"n":1.0})", false, std::nullopt},
      {"n -1", R"({"n":-1})", false, std::nullopt},
      {"n 2^32", R"({"n":4294967296})", false, std::nullopt},
      {"n 2^32-1", R"({"n":4294967295})", true, std::nullopt},
      {"n as text", R"({"n":"1"})", false, std::nullopt},
      {"no n", R"({"source_title":"x"})", false, std::nullopt},
      {"start truncated", R"({"n":1,"locator":{"start":12.9}})", true, 12},
      {"start -2", R"({"n":1,"locator":{"start":-2}})", true, std::nullopt},
      {"start text", R"({"n":1,"locator":{"start":"5"}})", true, std::nullopt},
      {"start 0.0", R"({"n":1,"locator":{"start":0.0}})", true, 0},
      {"start -0.0", R"({"n":1,"locator":{"start":-0.0}})", true, 0},
      {"start beyond 64 bits", R"({"n":1,"locator":{"start":1e30}})", true, 18446744073709551615ULL},
      {"locator not an object", R"({"n":1,"locator":5})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto s = from_value(parsed_json(c.record));
    // A mismatch here ends the whole test, so the rows after it do not run.
    ASSERT_EQ(s.has_value(), c.present);
    if (s) {
      EXPECT_EQ(s->start, c.start);
    }
  }

  // The doubled backslashes are JSON escapes for single ones. Title and label lose them, the
  // excerpt keeps them, and the keys chunk_id, origin and seq have no effect on the result.
  auto full = from_value(parsed_json(
      R"({"n":3,"chunk_id":"c","source_title":"A \\[draft\\]","kind":"pdf","label":"p\\. 4","excerpt":"x \\[1\\]",)"
      R"("url":"https://a.example/a.pdf","book_name":"Shelf","origin":"o","seq":2})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (CitedSource{3, "A [draft]", "pdf", "p. 4", R"(x \[1\])", "https://a.example/a.pdf", "Shelf",
                                std::nullopt}));
  // A title that is a number counts as missing, and the record is still kept.
  auto bare = from_value(parsed_json(R"({"n":2,"source_title":7})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, (CitedSource{2, "", "", "", "", "", "", std::nullopt}));
}

TEST(Records, Resolve) {
  // The second value has no citations and the third holds an object instead of a list, so both are
  // skipped. Number 3 appears in the first and last value, and the last one wins; the record with
  // 1.0 has no usable n.
  const std::vector<json::Value> values = {
      parsed_json(R"({"citations":[{"n":1,"source_title":"one"},{"n":3,"source_title":"old three"}]})"),
      parsed_json(R"({"other":true})"),
      parsed_json(R"({"citations":{"n":9}})"),
      parsed_json(R"({"citations":[{"n":3,"source_title":"new three"},{"n":1.0}]})"),
  };
  // Number 3 is cited twice but comes back once; 4 has no record and is left out.
  auto got = resolve(values, "First [3], then [1, 4] and [3].");
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].n, 3U);
  EXPECT_EQ(got[0].title, "new three");
  EXPECT_EQ(got[1].n, 1U);
  EXPECT_TRUE(resolve({}, "[1]").empty());
  EXPECT_TRUE(resolve(values, "nothing cited").empty());
}

TEST(Links, LinkCitations) {
  CitedSource two = source(2);
  CitedSource quoted = source(5, "pdf", "A \"<b>\" & co", "p>1");
  const std::vector<CitedSource> sources = {two, quoted, source(7, "youtube", "Talk", "1:05")};
  // In data-cite the first 7 is the message number passed in the loop below, and the second part
  // is the source number. The strings must match append_button byte for byte.
  const std::string b2 =
      R"(<button type="button" class="cite web" data-cite="7-2" title="Report · p. 4" aria-label="Source 2: Report · p. 4">2</button>)";
  const std::string b2on =
      R"(<button type="button" class="cite web on" data-cite="7-2" title="Report · p. 4" aria-label="Source 2: Report · p. 4">2</button>)";
  const std::string b7 =
      R"(<button type="button" class="cite youtube" data-cite="7-7" title="Talk · 1:05" aria-label="Source 7: Talk · 1:05">7</button>)";
  // In the row with the unmatched code tag the depth stays at 1, so nothing after it is linked.
  // The row with "[2](x)" shows a difference from cited_numbers, which skips a pair followed by a
  // parenthesis.
  const struct {
    std::string_view name;
    std::string_view html;
    std::optional<std::uint32_t> active;
    std::string want;
  } cases[] = {
      {"one marker", "<p>See [2].</p>", std::nullopt, "<p>See " + b2 + ".</p>"},
      {"selected number carries on", "<p>[2]</p>", 2, "<p>" + b2on + "</p>"},
      {"adjacent buttons in group order", "<p>[7, 2]</p>", std::nullopt, "<p>" + b7 + b2 + "</p>"},
      {"repetition gives two buttons", "<p>[2, 2]</p>", std::nullopt, "<p>" + b2 + b2 + "</p>"},
      {"a number without a source leaves the marker", "<p>[2, 9] [2]</p>", std::nullopt, "<p>[2, 9] " + b2 + "</p>"},
      {"inside code", "<p><code>[2]</code> [2]</p>", std::nullopt, "<p><code>[2]</code> " + b2 + "</p>"},
      {"inside pre and code", "<pre><code>[2]\n</code></pre>", std::nullopt, "<pre><code>[2]\n</code></pre>"},
      {"unmatched code tag", "<p><code>x</p><p>[2]</p>", std::nullopt, "<p><code>x</p><p>[2]</p>"},
      {"closing without opening keeps depth at 0", "</code><p>[2]</p>", std::nullopt, "</code><p>" + b2 + "</p>"},
      {"upper-case tag is not counted", "<CODE>[2]</CODE>", std::nullopt, "<CODE>" + b2 + "</CODE>"},
      {"marker interrupted by a tag", "<p>[<em>2</em>]</p>", std::nullopt, "<p>[<em>2</em>]</p>"},
      {"unclosed tag at the end", "<p>[2]</p><a href=\"[2]", std::nullopt, "<p>" + b2 + "</p><a href=\"[2]"},
      {"bracket then marker", "<p>[x [2]</p>", std::nullopt, "<p>[x " + b2 + "</p>"},
      {"link marker in html stays linked", "<p>[2](x)</p>", std::nullopt, "<p>" + b2 + "(x)</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(link_citations(c.html, 7, sources, c.active), c.want);
  }

  // With no sources the input comes back byte for byte, control character and entity included,
  // even though a number is active.
  const std::string html = "<p>[1] <a href=\"x\">[2]</a> &amp; é\x01</p>";
  EXPECT_EQ(link_citations(html, 7, {}, 2), html);

  // Source 5 holds all four characters that tip escapes, and they must appear as entities in both
  // title and aria-label.
  const std::string out = link_citations("<p>[5]</p>", 1, sources, std::nullopt);
  EXPECT_NE(out.find(R"(title="A &quot;&lt;b&gt;&quot; &amp; co · p&gt;1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(aria-label="Source 5: A &quot;&lt;b&gt;&quot; &amp; co · p&gt;1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(class="cite pdf")"), std::string::npos) << out;
}

TEST(Links, KindClass) {
  EXPECT_EQ(kind_class("pdf"), "pdf");
  EXPECT_EQ(kind_class("youtube"), "youtube");
  // Matching is case-sensitive, so this falls back to web, as does an empty kind.
  EXPECT_EQ(kind_class("PDF"), "web");
  EXPECT_EQ(kind_class(""), "web");
}

TEST(Links, VideoEmbed) {
  // The time comes from the start column, not from the address: t=5 is ignored and 65 is written.
  // Identifiers of ten and of twelve characters both give nothing, and a first v= that is too
  // short is not followed by a second try.
  const struct {
    std::string_view name;
    std::string_view kind;
    std::string_view url;
    std::optional<std::uint64_t> start;
    std::optional<std::string> want;
  } cases[] = {
      {"watch page with start", "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5", 65,
       "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=65&rel=0"},
      {"no start", "youtube", "https://www.youtube.com/watch?feature=x&v=dQw4w9WgXcQ", std::nullopt,
       "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=0&rel=0"},
      {"identifier ends at a stop character", "youtube", "https://y.example/watch?v=dQw4w9WgXcQ#t", 1,
       "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=1&rel=0"},
      {"ten characters", "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXc", 1, std::nullopt},
      {"twelve characters", "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXcQQ", 1, std::nullopt},
      {"later v= not tried", "youtube", "https://y.example/watch?v=short&v=dQw4w9WgXcQ", 1, std::nullopt},
      {"short link", "youtube", "https://youtu.be/dQw4w9WgXcQ", 1, std::nullopt},
      {"piece before the query counts", "youtube", "v=dQw4w9WgXcQ", 3,
       "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=3&rel=0"},
      {"web kind", "web", "https://www.youtube.com/watch?v=dQw4w9WgXcQ", 1, std::nullopt},
      {"kind in capitals", "YouTube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    CitedSource s = source(1, std::string(c.kind));
    s.url = std::string(c.url);
    s.start = c.start;
    EXPECT_EQ(video_embed(s), c.want);
    if (c.want) {
      // Both functions use their default prefix here, and an address that one produces has to be
      // accepted by the other.
      EXPECT_TRUE(stays_in_app(*c.want));
    }
  }
}

}  // namespace
}  // namespace ostrel_vovi_citations
