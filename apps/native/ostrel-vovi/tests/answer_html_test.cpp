// Answers as safe HTML: golden cases (one per file under fixtures/answers),
// media classification, the parts' sources and media, the cited answer the
// panel shows, and hostile nesting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/reactive/reactor.hpp>

#include "frame_fixture.hpp"
#include "ostrel_vovi/citations.hpp"
#include "ostrel_vovi/citations_ui/citations_ui.hpp"

namespace ostrel_vovi::citations_ui {
namespace {

namespace fs = std::filesystem;
namespace record = brenvik_message::session_record;
using ostrel_vovi_citations::CitedSource;

// Checks the HTML made from answers and the functions that supply its sources, media and focus.
// Golden files are split by `read_case`, rendered as message 7 and compared both with their
// recorded HTML and with a kept `AnswerHtml`. With OV_UPDATE_GOLDENS set, that test rewrites the
// files instead of comparing. The other tests build their input in code, from addresses, tool
// parts and workspaces, and check what is picked, in what order, and what is left out.
constexpr std::string_view kTestMediaHost = "media.test";
// The newlines on both sides mean that only a line of exactly four equals signs matches, so a
// heading underlined with three can stand in a case's Markdown.
constexpr std::string_view kSeparator = "\n====\n";

// The fields are fixed by `n`, so recorded HTML can rely on them: "cite: 2" stands for "Source 2",
// "p. 2" and an address ending in /2.
CitedSource numbered_source(std::uint32_t n) {
  CitedSource s;
  s.n = n;
  s.title = "Source " + std::to_string(n);
  s.kind = "web";
  s.label = "p. " + std::to_string(n);
  s.url = "https://s.example/" + std::to_string(n);
  return s;
}

// A golden case: header lines ("media: URL", "cite: N", "focus: MESSAGE N"),
// then "====", the Markdown, "====" and the expected HTML of message 7.
struct GoldenCase {
  std::vector<std::string> media;
  std::vector<CitedSource> sources;
  std::optional<FocusTarget> focus;
  std::string markdown;
  std::string expected;
  // The header lines as read, with their last newline, so that an update can write them back
  // unchanged.
  std::string head;
};

// Gives nothing when either separator can't be found, which the golden test reports as a malformed
// case.
std::optional<GoldenCase> read_case(const std::string& text) {
  GoldenCase c;
  // The added newline lets the first separator match at the very start of a file that has no
  // header lines.
  const std::string framed = "\n" + text;
  const std::size_t first = framed.find(kSeparator);
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = framed.find(kSeparator, first + kSeparator.size() - 1);
  if (second == std::string::npos) return std::nullopt;
  // Position 1 skips the added newline, and the length takes in the one that ends the header. For
  // "cite: 1" and then the separator, `first` is 8 and the head is those 7 characters and their
  // newline.
  c.head = framed.substr(1, first);
  c.markdown = framed.substr(first + kSeparator.size(), second - first - kSeparator.size());
  // Everything to the end of the file, so a trailing newline in the file counts as part of the
  // expected HTML.
  c.expected = framed.substr(second + kSeparator.size());
  std::istringstream lines(c.head);
  for (std::string line; std::getline(lines, line);) {
    // Repeated media and cite lines add up in file order, while the last focus line wins. Lines
    // with another prefix are ignored.
    if (line.starts_with("media: ")) c.media.push_back(line.substr(7));
    if (line.starts_with("cite: ")) c.sources.push_back(numbered_source(static_cast<std::uint32_t>(std::stoul(line.substr(6)))));
    if (line.starts_with("focus: ")) {
      // Both numbers start at 0, so "focus: 7" selects citation 0 of message 7 and not "no
      // selection". "focus: 8 1" puts the focus on a message other than the rendered one.
      std::istringstream f(line.substr(7));
      std::uint64_t m = 0;
      std::uint32_t n = 0;
      f >> m >> n;
      c.focus = FocusTarget{m, n};
    }
  }
  return c;
}

TEST(AnswerHtml, GoldenCases) {
  const fs::path dir = fs::path(OV_FIXTURES_DIR) / "answers";
  // Being set is enough; the value isn't looked at.
  const bool update = std::getenv("OV_UPDATE_GOLDENS") != nullptr;
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page(main);
  platform::reactive::Reactor reactor(main, runtime.handle(), page);
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".case") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto c = read_case(text);
    // Ends the whole test, so the files after a malformed one aren't tried, and `c` is never read
    // when empty.
    ASSERT_TRUE(c.has_value()) << "malformed case";
    // New signals for each case, so the focus cleared at the end of one can't affect the next.
    CitationState state{reactor.root().signal(c->focus), reactor.root().signal(false)};
    const std::string got = answer_html(&state, 7, c->markdown, c->sources, c->media, kTestMediaHost);
    if (update) {
      std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
      // The same layout that `read_case` splits. The case is then skipped, so an update run checks
      // only that files are well formed and that there are enough of them.
      out << c->head << "====\n" << c->markdown << "\n====\n" << got;
      continue;
    }
    EXPECT_EQ(got, c->expected);
    // The per-message store gives the same text, before and after a focus change.
    AnswerHtml kept{std::string(kTestMediaHost)};
    EXPECT_EQ(joined(kept.render(&state, 7, c->markdown, c->sources, c->media)), got);
    // Clears the focus on a store that has already rendered, so in a case that selects a citation
    // of message 7 the kept blocks must lose the selection.
    state.focus.set(std::nullopt);
    EXPECT_EQ(joined(kept.render(&state, 7, c->markdown, c->sources, c->media)),
              answer_html(&state, 7, c->markdown, c->sources, c->media, kTestMediaHost));
  }
  EXPECT_GE(seen, 10U);
}

TEST(AnswerHtml, MediaClasses) {
  // The second address is plain http on another host, to show that being listed is enough.
  const std::vector<std::string> own = {"https://media.test/mine.png", "http://x.example/own"};
  // The rows mark the edges of a host match: letter case and port don't count and subdomains are
  // accepted, but "evilmedia.test" only ends in the same letters. A user name before the host, an
  // empty host or plain http makes an unlisted address foreign.
  const struct {
    std::string_view address;
    MediaClass want;
  } cases[] = {
      {"https://media.test/mine.png", MediaClass::kOwn},
      {"http://x.example/own", MediaClass::kOwn},
      {"https://media.test/other.png", MediaClass::kMediaHost},
      {"https://a.b.media.test/x", MediaClass::kMediaHost},
      {"https://MEDIA.TEST:8443/x", MediaClass::kMediaHost},
      {"https://user@media.test/x", MediaClass::kForeign},
      {"https://evil.example/@media.test", MediaClass::kForeign},
      {"https://evilmedia.test/x", MediaClass::kForeign},
      {"https://media.test.evil.example/x", MediaClass::kForeign},
      {"https://:443/x", MediaClass::kForeign},
      {"https://", MediaClass::kForeign},
      {"http://media.test/x", MediaClass::kForeign},
      {"https://media.test?x", MediaClass::kMediaHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    EXPECT_EQ(classify_media(c.address, own, kTestMediaHost), c.want);
  }
}

TEST(AnswerHtml, HostileNestingBecomesText) {
  std::string quotes(100000, '>');
  quotes += " deep";
  const std::string html = safe_answer_html(quotes, {}, kTestMediaHost);
  EXPECT_NE(html.find("deep"), std::string::npos);
  // The limit is 1,640 bytes for an input of more than 100,000, so the output can't hold something
  // for each level.
  EXPECT_LE(html.size(), 48U * 30U + 200U);

  std::string lists;
  // Each item is indented two spaces more than the one before, so each can nest inside the last;
  // the final one starts after 3,998 spaces.
  for (int i = 0; i < 2000; ++i) lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
  EXPECT_NE(safe_answer_html(lists, {}, kTestMediaHost).find("item"), std::string::npos);

  std::string emphasis;
  // Gives 10,000 emphasis openers that are never closed. The test asks only that rendering ends
  // with some output.
  for (int i = 0; i < 5000; ++i) emphasis += "*a _b ";
  EXPECT_FALSE(safe_answer_html(emphasis, {}, kTestMediaHost).empty());
}

record::MessagePart tool_part(std::string tool, record::ToolState state) {
  record::ToolPart part;
  part.tool = std::move(tool);
  part.state = std::move(state);
  return part;
}

// The metadata is JSON text and must parse, because the result is read right after the check.
// `EXPECT_TRUE` is used because a fatal assertion can't return from a function that gives back a
// value.
record::ToolState completed(std::string output, std::string_view metadata = "null") {
  record::ToolState::Completed done;
  done.output = std::move(output);
  auto m = platform::json::parse(metadata);
  EXPECT_TRUE(m.has_value());
  done.metadata = *m;
  return done;
}

TEST(AnswerParts, SourcesFromCompletedSourceBookCalls) {
  const std::vector<record::MessagePart> parts = {
      tool_part("sourcebook_lookup", completed("", R"({"citations":[{"n":1,"source_title":"One"},{"n":2,"source_title":"Two"}]})")),
      tool_part("web_search", completed("", R"({"citations":[{"n":3,"source_title":"Not a book"}]})")),
      tool_part("sourcebook_lookup", record::ToolState::Running{}),
      tool_part("sourcebook_read", completed("", R"({"citations":[{"n":2,"source_title":"Two again"}]})")),
      record::MessagePart(record::TextPart{}),
  };
  // The result follows the order of citing in the text, not the order of the parts: 2, then 1. For
  // number 2 the later call's title replaces the earlier one. Number 3 comes only from a web
  // search and is left out without a gap.
  auto got = citations::from_parts(parts, "Cites [2] and [3] and [1].");
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].title, "Two again");
  EXPECT_EQ(got[1].title, "One");
  EXPECT_TRUE(citations::from_parts({tool_part("bash", completed("[1]"))}, "[1]").empty());
}

TEST(AnswerParts, GeneratedMedia) {
  // The outputs cover the edges of reading a link: blanks around the address are dropped, a blank
  // inside it or plain http rules it out, and an address cut off before its closing bracket still
  // counts. The plural tool name shows that the name must match exactly.
  const std::vector<record::MessagePart> parts = {
      tool_part("generate_image", completed("Done: ![a](https://m.test/a.png) and [b]( https://m.test/b.png )")),
      tool_part("generate_video", completed("[v](https://m.test/v.mp4) [x](http://m.test/x) [s](https://m.test/a b) [t](https://m.test/t")),
      tool_part("generate_image", record::ToolState::Running{}),
      tool_part("generate_images", completed("[a](https://m.test/no.png)")),
      tool_part("generate_image", completed("again ![a](https://m.test/a.png)")),
  };
  // In order of parts and links, with repeats kept: a.png is there twice.
  EXPECT_EQ(citations::generated_media(parts),
            (std::vector<std::string>{"https://m.test/a.png", "https://m.test/b.png", "https://m.test/v.mp4",
                                      "https://m.test/t", "https://m.test/a.png"}));
}

state::Message answer_with(std::uint64_t id, std::vector<std::uint32_t> numbers, bool user = false) {
  state::Message m;
  m.id = id;
  m.user = user;
  for (std::uint32_t n : numbers) m.sources.push_back(numbered_source(n));
  return m;
}

TEST(AnswerFocus, Focused) {
  state::Workspace w;
  state::Conversation open;
  open.id = 1;
  // Set up so that the last answer with sources isn't the last message: 9 has no sources and 8 has
  // one but is the user's, which leaves 7.
  open.messages = {answer_with(5, {1}), answer_with(6, {}), answer_with(7, {2, 3}), answer_with(8, {4}, true),
                   answer_with(9, {})};
  state::Conversation other;
  other.id = 2;
  other.messages = {answer_with(20, {9})};
  w.chats = {open, other};
  w.active = 1;
  // A focus that can't be used falls back to message 7 and loses its selection too: {6, 1} gives 7
  // with nothing selected, not citation 1 of message 7.
  const struct {
    std::string_view name;
    std::optional<FocusTarget> focus;
    std::optional<std::uint64_t> message;
    std::optional<std::uint32_t> selected;
  } cases[] = {
      {"no focus: last answer with sources", std::nullopt, 7, std::nullopt},
      {"focus with a selection", FocusTarget{5, 1}, 5, 1},
      {"focus without a selection", FocusTarget{7, std::nullopt}, 7, std::nullopt},
      {"focus on a message without sources", FocusTarget{6, 1}, 7, std::nullopt},
      {"focus on another conversation's message", FocusTarget{20, 9}, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = focused(w, c.focus);
    // Checked before `got` is read, so the values are compared only when both sides have one.
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (got) {
      EXPECT_EQ(got->message, *c.message);
      EXPECT_EQ(got->selected, c.selected);
    }
  }
  // Each variant below is a copy of `w` with one thing changed, so an empty result has one cause.
  state::Workspace archived = w;
  archived.chats[0].archived = true;
  EXPECT_FALSE(focused(archived, std::nullopt).has_value());
  state::Workspace none = w;
  none.active.reset();
  EXPECT_FALSE(focused(none, FocusTarget{5, 1}).has_value());
  state::Workspace bare = w;
  // No conversation has the id 3, so an active id that matches nothing gives no focus, as having
  // none does.
  bare.active = 3;
  EXPECT_FALSE(focused(bare, std::nullopt).has_value());
  state::Workspace no_sources = w;
  // One answer without sources and one user message with a source; neither may be picked.
  no_sources.chats[0].messages = {answer_with(5, {}), answer_with(8, {4}, true)};
  EXPECT_FALSE(focused(no_sources, std::nullopt).has_value());
}

TEST(SampleWorkspace, StudyAttachments) {
  EXPECT_TRUE(state::sample_attachments({}).empty());
  const auto sample = state::Workspace::sample();
  const state::Message* studies = nullptr;
  for (const auto& c : sample.chats) {
    // By reference, since `studies` keeps a pointer into `sample` after the loops; the address of
    // a copy would not outlive its turn. If several messages had attachments, the last would be
    // used.
    for (const auto& m : c.messages) {
      if (!m.attachments.empty()) studies = &m;
    }
  }
  ASSERT_NE(studies, nullptr);
  // Fatal, because the loop below indexes three attachments.
  ASSERT_EQ(studies->attachments.size(), 3U);
  // The labels skip 03, so names and paths follow the label and not the position: index 2 is
  // "Brand study 04" with "/assets/study-04.png".
  const char* labels[] = {"01", "02", "04"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(studies->attachments[i].name, std::string("Brand study ") + labels[i]);
    ASSERT_TRUE(studies->attachments[i].image.has_value());
    EXPECT_EQ(studies->attachments[i].image->str(), std::string("/assets/study-") + labels[i] + ".png");
    EXPECT_EQ(studies->attachments[i].size, 0U);
  }
}

}  // namespace
}  // namespace ostrel_vovi::citations_ui
