// Answers kept as blocks: a text streamed in pieces of every size gives,
// after every piece, blocks that end to end are the whole render; an earlier
// block that a later line changes is rendered again; blocks nothing can
// change are kept, not made again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

#include "ostrel_vovi/citations_ui/citations_ui.hpp"

namespace ostrel_vovi::citations_ui {
namespace {

namespace fs = std::filesystem;
using ostrel_vovi_citations::CitedSource;
using platform::reactive::SharedText;

// Compares two ways of turning answer text into HTML: a kept `AnswerHtml` that is rendered again
// and again as its input changes, and a one-shot `answer_html` call on the same input. Both read
// the same citation state, message number, sources and media, so a difference can only come from
// what the kept object carries from one call to the next. The fixture's `stream` makes the
// comparison at a list of byte offsets from `every_byte` or `random_cuts`. Later tests also
// compare the addresses of block texts, to see which were reused, and change the other inputs
// between renders.
constexpr std::string_view kHost = "media.test";

// The fields follow from `n`, so a citation in the output can be traced to its source: 2 gives
// "Source 2", "p. 2" and an address ending in /2.
CitedSource source(std::uint32_t n) {
  CitedSource s;
  s.n = n;
  s.title = "Source " + std::to_string(n);
  s.kind = "web";
  s.label = "p. " + std::to_string(n);
  s.url = "https://s.example/" + std::to_string(n);
  return s;
}

// Members are built in the order written and destroyed in reverse. The reactor needs the main
// thread, the runtime and the page, and the signals come from the reactor's root, so the
// declarations can't be reordered freely.
struct Answers : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  // Starts with no focus. Each test gets a fresh fixture, so a focus set in one test doesn't reach
  // another.
  CitationState state{reactor.root().signal(std::optional<FocusTarget>()), reactor.root().signal(false)};

  // The reference result: nothing is kept between calls. The state, the 7 and the host must match
  // what the kept object is given, or the two sides would differ for reasons that have nothing to
  // do with streaming.
  std::string whole(std::string_view text, const std::vector<CitedSource>& sources = {},
                    const std::vector<std::string>& media = {}) {
    return answer_html(&state, 7, text, sources, media, kHost);
  }

  // Feeds `text` cut at `cuts` (increasing offsets) and compares every step.
  void stream(AnswerHtml& kept, std::string_view text, const std::vector<std::size_t>& cuts,
              const std::vector<CitedSource>& sources = {}, const std::vector<std::string>& media = {}) {
    for (std::size_t cut : cuts) {
      // Each step passes the whole prefix, not just the new piece: cuts 3 and 8 render bytes 0 to
      // 3, then 0 to 8. Offsets count bytes, so a cut may fall inside a fence marker, a CR LF pair
      // or the byte order mark.
      const std::string_view shown = text.substr(0, cut);
      const std::string got = joined(kept.render(&state, 7, shown, sources, media));
      // A fatal assertion returns only from `stream`, not from the test that called it. A caller
      // that must stop has to ask `HasFatalFailure`.
      ASSERT_EQ(got, whole(shown, sources, media)) << "after " << cut << " bytes of:\n" << text;
    }
  }
};

// "abc" gives 1, 2, 3. Empty text gives no cuts, so `stream` would then compare nothing.
std::vector<std::size_t> every_byte(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i <= text.size(); ++i) out.push_back(i);
  return out;
}

// Cuts rise by 1 to `longest` bytes, so `longest` must be at least 1. The fixed seed makes a
// failing run repeatable with the same standard library.
std::vector<std::size_t> random_cuts(std::string_view text, unsigned seed, std::size_t longest) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> step(1, longest);
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < text.size();) {
    // Clamping makes the last cut exactly the text's size, which also ends the loop: for 10 bytes,
    // steps of 4, 5 and 6 give 4, 9, 10.
    at = std::min(text.size(), at + step(rng));
    out.push_back(at);
  }
  return out;
}

TEST_F(Answers, StreamedTextIsTheWholeRenderAfterEveryPiece) {
  const std::vector<CitedSource> three = {source(1), source(2), source(3)};
  const std::vector<std::string> media = {"https://media.test/a.png", "https://media.test/v.mp4",
                                          "https://media.test/b.png"};
  // Each row pairs a text with the sources and media it may use. The citation row also cites 4,
  // for which there is no source. The byte order mark stands in a literal of its own because a hex
  // escape takes in every hex digit after it, and the F of "First" is one.
  const struct {
    std::string_view name;
    std::string_view text;
    std::vector<CitedSource> sources;
    std::vector<std::string> media;
  } cases[] = {
      {"plain paragraphs", "First paragraph with some words.\n\nSecond one, longer than the first.\n\nThird.\n", {}, {}},
      {"a code fence opened and closed across pieces",
       "Before.\n\n```python\nfor x in a[1:]:\n\n    print(x) # [k]: no definition\n```\n\nAfter the fence.\n\n"
       "~~~\nnever closed\n\nstill code",
       {},
       {}},
      {"a reference definition after its use",
       "See [the docs] and [Docs][].\n\nMiddle paragraph.\n\n[the  DOCS]: https://example.com/docs \"Docs\"\n"
       "[docs]: https://example.com/other\n\nEnd [the docs] [docs].\n\n[docs]: https://example.com/ignored\n",
       {},
       {}},
      {"setext headings", "A title\n===\n\nText under it\nand more\n---\n\nNot a heading\n\n---\n", {}, {}},
      {"a list that becomes loose", "- one\n- two\n\n- three\n\nAfter the list.\n\n1. a\n2. b\n\n   continued\n3. c\n\n4. d\n",
       {},
       {}},
      {"citation markers", "Claim [1].\n\nTwo claims [2, 3] and a [link](https://a.example).\n\n`[1]` in code [4].\n",
       three,
       {}},
      {"appended media", "Here is the picture:\n\n![Generated image](https://media.test/a.png)\n\nAnd text.", {},
       media},
      {"tables", "| a | b |\n|---|---|\n| 1 | 2 |\nrow\n\nafter\n\nx\n\na\nb|c\n-|-\nd|e\n\nz\n", {}, {}},
      {"quotes with lazy lines", "> quote\nlazy\n\n> second\n>\n> more\n\nplain\n", {}, {}},
      {"indented code over blank lines", "para\n\n    code 1\n\n    code 2\n\nafter\n", {}, {}},
      {"raw HTML over blank lines", "<!-- comment\n\nstill -->\n\n<div>\n\n*emph*\n</div>\n\ntext\n", {}, {}},
      {"other line endings and a byte order mark",
       "\xEF\xBB\xBF" "First\r\n\r\nSecond\r\rThird [a]\r\n\r\n[a]: https://a.example\r\n\r\n[a]\r\n", {}, {}},
      {"definitions in containers, over lines and twice",
       "[q] and [t] and [u v]\n\n> [q]: https://q.example\n\n- [t]:\n  https://t.example\n  'a title'\n\n"
       "[u\nv]: https://uv.example\n\n[q]: https://ignored.example\n",
       {},
       {}},
      {"a list, a paragraph, a list", "- a\n- b\n\npara\n\n- c\n\n* d\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single bytes reach each half-written state, such as two backticks of a fence. Steps of up to
    // 12 and 40 bytes let several lines or blocks arrive at once.
    for (const auto& cuts : {every_byte(c.text), random_cuts(c.text, 1, 12), random_cuts(c.text, 2, 40)}) {
      // A new store for each cut list; a reused one would begin with the blocks of the finished
      // text.
      AnswerHtml kept{std::string(kHost)};
      stream(kept, c.text, cuts, c.sources, c.media);
    }
  }
}

TEST_F(Answers, GoldenAnswersStreamToTheirWholeRender) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FIXTURES_DIR) / "answers")) {
    if (entry.path().extension() != ".case") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    // Binary mode keeps line endings as they are in the file.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t head = file.find("====\n");
    ASSERT_NE(head, std::string::npos);
    // The newline before the second separator belongs to the separator. With "cite: 1", "====",
    // "Hi", "====" on separate lines, `head` is 8 and `end` is 15, so the Markdown is the 2 bytes
    // from offset 13.
    const std::size_t end = file.find("\n====\n", head + 5);
    ASSERT_NE(end, std::string::npos);
    const std::string markdown = file.substr(head + 5, end - head - 5);
    AnswerHtml kept{std::string(kHost)};
    // Only the Markdown of the case is used. The header lines and recorded HTML are ignored, and
    // the same two sources serve for each file.
    stream(kept, markdown, random_cuts(markdown, 3, 9), {source(1), source(2)});
  }
  // Keeps the test from passing when the directory holds few or no cases and the loop compared
  // little.
  EXPECT_GE(seen, 10U);
}

// Documents made of pieces that reach back, stream in pieces of random size.
TEST_F(Answers, MixedDocumentsStreamToTheirWholeRender) {
  // The pieces matter for what they do to their neighbours: "[x]: ..." gives a target to "[X]"
  // before or after it, an open fence swallows what follows, and "-" right under a paragraph line
  // turns it into a heading.
  const std::vector<std::string_view> parts = {
      "Plain words [1] here.", "A title\n===", "Words\n---", "- a\n- b", "- c\n\n- d", "1. one\n\n   more", "2. two",
      "```\ncode [x]: y\n\n```", "~~~\nopen", "    indented", "> quote\nlazy", "| a | b |\n|---|---|\n| 1 | 2 |",
      "x|y\n-|-", "[x]: https://x.example", "[X] and [y][x] and [z]", "[z]:\nhttps://z.example 'T'", "<!--\n",
      "-->", "<b>raw</b>", "***", "# Heading", "  [y]: https://y.example", "![pic](https://media.test/a.png)",
      "a\\\nb", "text with trailing  ", "[1]: https://one.example", "-", "=", "\t- tab item",
  };
  // The join decides whether pieces meet: a space puts them on one line, a single newline lets the
  // next continue or change the block, and blank lines usually part them.
  const std::vector<std::string_view> joins = {"\n", "\n\n", "\n\n\n", " ", "\r\n\r\n"};
  std::mt19937 rng(11);
  for (int doc = 0; doc < 60; ++doc) {
    std::string text;
    // 4 to 15 pieces. One generator makes the draws for all documents, so adding a part or a draw
    // changes the documents that follow.
    const std::size_t count = 4 + rng() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      text += parts[rng() % parts.size()];
      text += joins[rng() % joins.size()];
    }
    SCOPED_TRACE(text);
    AnswerHtml kept{std::string(kHost)};
    // Every fourth document lists as its own media the picture that one of the pieces shows, so
    // that picture is tried both with and without being listed.
    const std::vector<std::string> media = doc % 4 == 0 ? std::vector<std::string>{"https://media.test/a.png"}
                                                        : std::vector<std::string>{};
    // The longest step runs from 1 to 17 bytes: document 0 goes byte by byte, document 16 in steps
    // of up to 17, and document 17 byte by byte again.
    stream(kept, text, random_cuts(text, static_cast<unsigned>(doc), 1 + doc % 17), {source(1)}, media);
    // Stops at the first failing document, whose text the trace prints.
    if (HasFatalFailure()) return;
  }
}

TEST_F(Answers, SettledBlocksAreKeptAndOnlyAReachingLineRendersThemAgain) {
  std::string text;
  for (int i = 0; i < 160; ++i) {
    text += "Paragraph " + std::to_string(i) + " about [ref] and more, long enough to fill a few lines of the page";
    text += " with words that go on and on, as answers do, until the paragraph ends and another one begins.\n\n";
  }
  AnswerHtml kept{std::string(kHost)};
  stream(kept, text, random_cuts(text, 5, 300));
  // A separate vector, so the earlier list is still there to compare with after the store renders
  // again.
  std::vector<SharedText> before = kept.render(&state, 7, text, {}, {});
  // More prose: the earlier blocks (runs of kept groups joined into one)
  // are the same texts, not equal copies.
  const std::string more = text + "Another paragraph.\n\nAnd one more";
  const auto& after = kept.render(&state, 7, more, {}, {});
  // Counts the leading blocks whose characters lie at the same address in both lists. Equal text
  // at another address ends the count, since that block was made again.
  std::size_t same = 0;
  while (same < before.size() && same < after.size() && after[same].data() == before[same].data()) ++same;
  EXPECT_GE(same, 5U);
  // A definition of the label they use reaches back into every one of them.
  const std::string defined = more + "\n\n[ref]: https://ref.example\n";
  const auto& linked = kept.render(&state, 7, defined, {}, {});
  EXPECT_EQ(joined(linked), whole(defined));
  EXPECT_NE(linked[0].view().find("https://ref.example"), std::string_view::npos);
  // A definition of a label nobody uses leaves them alone.
  before = linked;
  // `defined` ends in a newline, so the added one makes a blank line and "Between." starts its own
  // paragraph.
  const std::string unused = defined + "\nBetween.\n\n[other]: https://other.example\n\nTail.";
  const auto& untouched = kept.render(&state, 7, unused, {}, {});
  EXPECT_EQ(joined(untouched), whole(unused));
  // Comparing the text alone would not show whether the first block was made again; the address
  // does.
  EXPECT_EQ(untouched[0].data(), before[0].data());
}

TEST_F(Answers, EditsSourcesFocusAndMediaGiveTheWholeRender) {
  const std::string text = "One [1].\n\nTwo [2].\n\n```\n[1]\n```\n\nThree [1, 2] ![a](https://media.test/a.png).\n";
  AnswerHtml kept{std::string(kHost)};
  // Streams without sources or media first, so the store already holds blocks for this very text
  // when the first step brings sources.
  stream(kept, text, random_cuts(text, 9, 7));
  const std::vector<CitedSource> two = {source(1), source(2)};
  const std::vector<std::string> media = {"https://media.test/a.png", "https://media.test/c.mp4"};
  // Holds the full input of a render. Nothing carries over from the step before, so an empty list
  // takes the sources or media away.
  struct Step {
    std::string_view name;
    std::string text;
    std::vector<CitedSource> sources;
    std::vector<std::string> media;
    std::optional<FocusTarget> focus;
  };
  // The order matters, because one store goes through all the steps and each is tested as a change
  // from the one before. From the second step to the third, for example, only the focus differs,
  // moving from message 7 to message 8.
  const Step steps[] = {
      {"sources arrive", text, two, {}, {}},
      {"a citation is selected", text, two, {}, FocusTarget{7, 2}},
      {"another message is focused", text, two, {}, FocusTarget{8, 1}},
      {"media arrive", text, two, media, {}},
      {"a middle block is rewritten", "One [1].\n\nTwo, changed [2].\n\nThree.\n", two, media, {}},
      {"the text shrinks", "One [1].\n\nTw", two, media, {}},
      {"another text", "Something else entirely.\n\n- a\n", {}, {}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Set before both renders so they read the same focus. Steps without one clear what an earlier
    // step selected.
    state.focus.set(s.focus);
    EXPECT_EQ(joined(kept.render(&state, 7, s.text, s.sources, s.media)), whole(s.text, s.sources, s.media));
  }
}

}  // namespace
}  // namespace ostrel_vovi::citations_ui
