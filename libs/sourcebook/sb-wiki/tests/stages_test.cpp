/*
 * Exercises the wiki builder's stages one at a time and then as whole builds, with a scripted
 * model and embedder and a database in a temporary directory. Passages are cut into windows; a
 * window with its labels becomes the extract prompt, and the answer is applied to the store and to
 * BuildState, which carries section summaries, started methods and made titles onwards. The source
 * page, placement and summaries send requests of their own. Results are read back from the store,
 * from BuildState and from the requests that the scripted model recorded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

namespace json = platform::json;
namespace model = sb_domain::model;
using sb_wiki::build::Builder;
using sb_wiki::build::BuildState;
using sb_wiki::build::Labels;
using sb_wiki::build::Usage;
using sb_wiki::build::Window;

// Lives in memory only: the stage tests hand it straight to the builder, while the whole builds
// use a source from the store, where their progress is read back. The default id is why cites look
// like src_a:0.
model::Source web_source(std::string id = "src_a") {
  model::Source source;
  source.id = std::move(id);
  source.kind = model::Kind::kWeb;
  source.title = "Brewing Guide";
  source.status = "ready";
  return source;
}

model::Chunk in_section(const std::string& source_id, std::int64_t seq, std::string text, std::string section) {
  auto chunk = passage(source_id, seq, std::move(text));
  // An empty section leaves the locator without one; the builder files such passages under the key
  // intro.
  if (!section.empty()) chunk.locator.insert_or_assign("section", section);
  return chunk;
}

// Writes windows as text for comparison: a bracket per window, then each part's title, a + when it
// continues a section from an earlier window, and its passage numbers. Passages 0 and 1 of A with
// 2 in the next window give "[A:0,1, ][A+:2, ]".
std::string shape(const std::vector<Window>& windows) {
  std::string out;
  for (const auto& window : windows) {
    out += "[";
    for (const auto& part : window.parts) {
      out += part.title + (part.continued ? "+" : "") + ":";
      for (const auto& chunk : part.chunks) out += std::to_string(chunk.seq) + ",";
      out += " ";
    }
    out += "]";
  }
  return out;
}

TEST(Windows, FollowTheOutlineWithinTheBudget) {
  // A window may fill its budget exactly: 15 times 1600 is 24000, so passage 15 opens the second
  // window. A passage longer than the budget is not cut but gets a window of its own. With three
  // passages of 6 characters and a budget of 15, two make 12 and the third would make 18, so
  // section B closes and returns as B+. In the A, B, A case passage 2 joins the first part, so
  // parts follow the first appearance of their section, not strict passage order.
  const struct Case {
    std::string_view name;
    std::vector<std::pair<std::size_t, std::string>> passages;  // (characters, section)
    std::size_t budget;
    std::string want;
  } cases[] = {
      {"15 passages of 1600 fill 24000 exactly", std::vector<std::pair<std::size_t, std::string>>(20, {1600, "A"}),
       24000, "[A:0,1,2,3,4,5,6,7,8,9,10,11,12,13,14, ][A+:15,16,17,18,19, ]"},
      {"a passage longer than the budget stands alone", {{100, "A"}, {30000, "A"}, {100, "A"}}, 24000,
       "[A:0, ][A+:1, ][A+:2, ]"},
      {"sections become parts of one window", {{10, "A"}, {10, "B"}, {10, "A"}}, 24000, "[A:0,2, B:1, ]"},
      {"a section closed mid-way continues", {{6, "A"}, {6, "B"}, {6, "B"}}, 15, "[A:0, B:1, ][B+:2, ]"},
      {"no passages, no windows", {}, 24000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Chunk> chunks;
    for (std::size_t i = 0; i < c.passages.size(); ++i) {
      // The loop index becomes the seq, which is what the numbers in want refer to.
      chunks.push_back(in_section("src_a", static_cast<std::int64_t>(i), std::string(c.passages[i].first, 'x'),
                                  c.passages[i].second));
    }
    EXPECT_EQ(shape(sb_wiki::build::windows(web_source(), chunks, c.budget)), c.want);
  }
}

// Counted in bytes, each passage alone would fill the budget, and the result would be three
// windows instead of two.
TEST(Windows, CountCharactersNotBytes) {
  // 3 passages of 5 two-byte characters: 10 characters fit a budget of 10, 15 do not.
  std::vector<model::Chunk> chunks;
  for (int i = 0; i < 3; ++i) chunks.push_back(in_section("src_a", i, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "A"));
  EXPECT_EQ(shape(sb_wiki::build::windows(web_source(), chunks, 10)), "[A:0,1, ][A+:2, ]");
}

// Gives each test its own database, scripted model and builder. Members are destroyed in reverse
// order, so the builder goes first and the directory last; keep dir above store, and builder below
// everything it is created from.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    builder = Builder::create(store, embedder, llm, 2, runtime.handle(), clock);
  }
  // A window of `n` passages of one section, with its labels.
  std::pair<Window, Labels> window_of(std::size_t n) {
    Window window;
    window.parts.push_back({"intro", "Introduction", false, {}});
    for (std::size_t i = 0; i < n; ++i) {
      // Cites in an answer count from 1 within the window while seq starts at 0, so cite 3 means
      // src_a:2.
      window.parts[0].chunks.push_back(passage("src_a", static_cast<std::int64_t>(i), "passage " + std::to_string(i)));
    }
    // S2 is a valid label although the window has no such part, so a test can tell an empty
    // summary for a known label from an unknown label such as S9.
    return {window, Labels{{"S1", "intro"}, {"S2", "other"}}};
  }
  // "kind title: claim kind text [cites]" for every claim, pages by title.
  std::vector<std::string> wiki() {
    std::vector<std::string> out;
    auto pages = store->pages();
    // EXPECT is used because gtest's fatal ASSERT macros work only in functions that return void.
    EXPECT_TRUE(pages);
    for (const auto& page : *pages) {
      auto claims = store->claims(page.id);
      EXPECT_TRUE(claims);
      std::string parent;
      if (page.parent) {
        auto area = store->page(*page.parent);
        parent = " <" + (*area)->title + ">";
      }
      // A page without claims still gets a line, which is how new areas and domains show up, as in
      // "area Tea <Drinks>".
      if (claims->empty()) out.push_back(page.kind + " " + page.title + parent);
      for (const auto& claim : *claims) {
        std::string cites;
        for (const auto& id : claim.cites) cites += (cites.empty() ? "" : ",") + id;
        out.push_back(page.kind + " " + page.title + parent + ": " + claim.kind + " " + claim.text + " [" + cites + "]");
      }
    }
    return out;
  }

  testing_support::TempDir dir;
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<ScriptedEmbedder> embedder = std::make_shared<ScriptedEmbedder>();
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  platform::async::ManualClock clock;
  platform::async::Runtime runtime;
  std::shared_ptr<Builder> builder;
};

TEST_F(StagesTest, ApplyReadsAnswersLeniently) {
  // The window has five passages. In the first case 0, 99, -1 and the number past 64 bits are out
  // of range, the second 3 is a repeat, and "2" and 2.0 are not JSON integers. That leaves 3 and
  // then 1, so the claim cites src_a:2 and src_a:0.
  const struct Case {
    std::string_view name;
    std::string answer;
    // In the placement case the entry with an empty area is passed over, and the next one creates
    // the domain Drinks and the area Tea above Green tea.
    std::vector<std::string> want;
    // Keyed by section, not by label: " s1 " is trimmed, matched without regard to case and filed
    // under intro.
    std::map<std::string, std::vector<std::string>> summaries;
    // Holds a method's title and the text of its last step. The step counts even without a cite,
    // so "Pour." is recorded though it makes no claim; a method that yields no claim at all is not
    // recorded.
    std::vector<std::pair<std::string, std::string>> started;
    // Titles of pages made from facts and methods; the areas and domains that a placement creates
    // are not among them.
    std::vector<std::string> made;
  } cases[] = {
      {"cites keep valid numbers once, in order of first citation",
       R"({"facts":[{"topic":"Tea","text":"Steep 3 minutes.","cites":[0,3,3,99,1,18446744073709551616,-1,"2",2.0]}]})",
       {"topic Tea: fact Steep 3 minutes. [src_a:2,src_a:0]"}, {}, {}, {"Tea"}},
      {"facts without topic, text or a valid cite add nothing",
       R"({"facts":[{"topic":"","text":"a","cites":[1]},{"topic":"T","text":" ","cites":[1]},{"topic":"T","text":"b","cites":[7]}]})",
       {}, {}, {}, {}},
      {"two facts of one topic make one page in answer order",
       R"({"facts":[{"topic":"Tea","text":"one","cites":[1]},{"topic":"Tea","text":"two","cites":[2]}]})",
       {"topic Tea: fact one [src_a:0]", "topic Tea: fact two [src_a:1]"}, {}, {}, {"Tea"}},
      {"section summaries file under the shown label, any case",
       R"({"sections":[{"key":" s1 ","summary":" Says hello. "},{"key":"S9","summary":"dropped"},{"key":"S2","summary":""}]})",
       {}, {{"intro", {"Says hello."}}}, {}, {}},
      {"a method keeps steps then notes and records its last step",
       R"({"methods":[{"title":"How to brew","steps":[{"text":"Boil water.","cites":[1]},{"text":"Pour.","cites":[]}],"notes":[{"text":"Use soft water.","cites":[2]}]}]})",
       {"method How to brew: step Boil water. [src_a:0]", "method How to brew: note Use soft water. [src_a:1]"}, {},
       {{"How to brew", "Pour."}}, {"How to brew"}},
      {"a method without usable claims is skipped and records nothing",
       R"({"methods":[{"title":"How to fail","steps":[{"text":"x","cites":[]}],"notes":[]}]})", {}, {}, {}, {}},
      {"notes alone add a method but no last step",
       R"({"methods":[{"title":"How to store","steps":[],"notes":[{"text":"Keep dry.","cites":[3]}]}]})",
       {"method How to store: note Keep dry. [src_a:2]"}, {}, {}, {"How to store"}},
      {"placements match by key and skip empty areas",
       R"({"facts":[{"topic":"Green tea","text":"Brew cooler.","cites":[1]}],
           "placements":[{"page":"the green TEA!","area":""},{"page":"Green tea","area":"Drinks > Tea"}]})",
       {"area Tea <Drinks>", "domain Drinks", "topic Green tea <Tea>: fact Brew cooler. [src_a:0]"}, {}, {},
       {"Green tea"}},
      {"an array answer applies nothing", "[1,2,3]", {}, {}, {}, {}},
      {"members of other types count as empty", R"({"facts":{"a":1},"methods":"x","sections":3})", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir fresh;
    // The builder works on the store it was created with, so both are replaced together; otherwise
    // pages of one case would show up in the next.
    store = open_book(fresh / "sourcebook.db");
    builder = Builder::create(store, embedder, llm, 2, runtime.handle(), clock);
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer);
    auto [window, labels] = window_of(5);
    BuildState state;
    // Success is expected even for an array or for members of the wrong type: such input adds
    // nothing, but it is not an error.
    ASSERT_TRUE(builder->apply(*answer, window, labels, state, web_source(),
                               platform::async::CancellationToken::none()));
    EXPECT_EQ(wiki(), c.want);
    EXPECT_EQ(state.section_summaries, c.summaries);
    EXPECT_EQ(state.started_methods, c.started);
    EXPECT_EQ(state.made_titles, c.made);
  }
}

TEST_F(StagesTest, ApplyKeepsPlacedPagesAndReplacesStartedSteps) {
  auto [window, labels] = window_of(3);
  BuildState state;
  auto first = json::parse(R"({"facts":[{"topic":"Tea","text":"one","cites":[1]}],"placements":[{"page":"Tea","area":"Drinks > Tea"}],
    "methods":[{"title":"How to brew","steps":[{"text":"Boil.","cites":[1]}],"notes":[]}]})");
  ASSERT_TRUE(builder->apply(*first, window, labels, state, web_source(), platform::async::CancellationToken::none()));
  // Longer than what is kept of a last step, so the state should hold just the first 160
  // characters.
  const std::string long_step(200, 'z');
  auto second = json::parse(R"({"facts":[{"topic":"Tea","text":"two","cites":[2]}],"placements":[{"page":"Tea","area":"Food > Leaves"}],
    "methods":[{"title":"How to brew","steps":[{"text":")" + long_step + R"(","cites":[2]}],"notes":[]}]})");
  // Tea and How to brew come a second time: the started_methods entry is replaced, not joined by
  // another, and made_titles must not list either title twice.
  ASSERT_TRUE(builder->apply(*second, window, labels, state, web_source(), platform::async::CancellationToken::none()));
  // A topic and an area are both called Tea, so the lookup is limited to topics.
  auto tea = store->find_page("Tea", {"topic"});
  ASSERT_TRUE(tea && *tea);
  auto area = store->page(*(*tea)->parent);
  EXPECT_EQ((*area)->title, "Tea") << "a placed page keeps its area";
  ASSERT_EQ(state.started_methods.size(), 1u);
  EXPECT_EQ(state.started_methods[0].second, std::string(160, 'z'));
  EXPECT_EQ(state.made_titles, (std::vector<std::string>{"Tea", "How to brew"}));
}

TEST_F(StagesTest, ExtractTextNumbersPassagesPerWindowAndLabelsPerBuild) {
  // Two sections; the first window holds Intro and the start of Steps, the
  // second the rest of Steps and Serving, after a method was started.
  auto source = web_source();
  std::vector<model::Chunk> chunks = {
      in_section(source.id, 0, "Tea is a drink.", ""),
      in_section(source.id, 1, "Boil water first.", "Steps"),
      in_section(source.id, 2, "Pour over the leaves.", "Steps"),
      in_section(source.id, 3, "Serve warm.", "Serving"),
  };
  // With a budget of 40 the first two passages take 15 + 17 = 32 and the third would make 53. The
  // second window holds 21 + 11 = 32 and starts in the middle of Steps.
  auto windows = sb_wiki::build::windows(source, chunks, 40);
  ASSERT_EQ(windows.size(), 2u);
  BuildState state;
  Labels labels;
  const auto first = builder->extract_text(source, windows[0], 2, state, labels);
  EXPECT_EQ(labels, (Labels{{"S1", "intro"}, {"S2", "Steps"}}));
  // Set by hand in place of applying a first answer, so that the second text is built from a known
  // state.
  state.done = 1;
  state.started_methods = {{"How to brew", "Boil water."}};
  state.made_titles = {"Tea", "How to brew"};
  const auto second = builder->extract_text(source, windows[1], 2, state, labels);
  // Steps keeps S2 and Serving takes the next number, while S1 is gone: labels hold just the
  // sections of the window written last, but the numbering runs on through the build.
  EXPECT_EQ(labels, (Labels{{"S2", "Steps"}, {"S3", "Serving"}}));

  const auto golden = [](const char* name) {
    // Binary mode keeps the line ends as stored. A missing file reads as empty text, which then
    // fails the comparison.
    std::ifstream in(std::string(OV_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The prompt has no final line break and the fixture files do, hence the added one.
  EXPECT_EQ(first + "\n", golden("extract_window_1.txt"));
  EXPECT_EQ(second + "\n", golden("extract_window_2.txt"));
}

TEST_F(StagesTest, SourcePageAndItsRequest) {
  auto source = web_source();
  json::Object meta;
  // The expected request shows duration and channel but leaves video_id out.
  meta.insert_or_assign("duration", 60);
  meta.insert_or_assign("video_id", "abc");
  meta.insert_or_assign("channel", "Leaf TV");
  source.meta = meta;
  std::vector<model::Chunk> chunks = {in_section(source.id, 0, "Tea is a drink.", ""),
                                      in_section(source.id, 1, "Boil water.", "Steps")};
  BuildState state;
  // Steps was seen but has no summary, so the request leaves it out. Gone has a summary but none
  // of the given passages: the request still lists it, yet it gets no claim, as there is no
  // passage to cite.
  state.seen_sections = {{"intro", "Introduction"}, {"Steps", "Steps"}, {"Gone", "Gone"}};
  state.section_summaries = {{"intro", {"Says what tea is.", "And more."}}, {"Gone", {"Lost section."}}};
  state.made_titles = {"Tea"};
  llm->push_text(R"({"summary":"  A guide to tea. "})", 3, 4);
  Usage usage;
  ASSERT_TRUE(builder->source_page(source, chunks, state, usage, platform::async::CancellationToken::none()));
  const auto requests = llm->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].purpose, "wiki.source_summary");
  EXPECT_EQ(requests[0].system, sb_wiki::prompts::kSourceSummary);
  EXPECT_EQ(requests[0].messages[0].content,
            "SOURCE: Brewing Guide (web) {\"duration\":60,\"channel\":\"Leaf TV\"}\n\nSECTIONS:\n"
            "- Introduction: Says what tea is. And more.\n- Gone: Lost section.\n\nWIKI PAGES MADE FROM IT:\n- Tea");
  auto page = store->page_by_origin(source.id);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->kind, "source");
  // The spaces around the model's text are trimmed before the summary is stored.
  EXPECT_EQ((*page)->summary, "A guide to tea.");
  // The two intro summaries are joined by a space into one section claim, which cites the passage
  // of that section.
  EXPECT_EQ(wiki(), (std::vector<std::string>{
                        "source Brewing Guide: section Says what tea is. And more. [src_a:0]"}));
  EXPECT_EQ(usage.input, 3);
}

TEST_F(StagesTest, SummariesGoLevelByLevelInBatchesUnderTheByteLimit) {
  auto topic = [&](const std::string& title, std::size_t bytes) {
    auto page = store->ensure_page("topic", title, std::nullopt);
    EXPECT_TRUE(page);
    // The third argument matters here: claims added under "saved" are marked in the prompt, which
    // is checked further down.
    EXPECT_TRUE(store->add_claims(*page, {{"fact", std::string(bytes, 'w'), {"src_a:0"}, ""}}, "saved", std::nullopt));
    return page->id;
  };
  // Two pages of 10000 bytes share a request, and a third no longer fits with them.
  const auto a = topic("Alpha", 10000);
  const auto b = topic("Beta", 10000);
  const auto c = topic("Gamma", 10000);
  // Placing Alpha creates the domain Drinks and the area Tea, which gives the refresh two more
  // levels to work through.
  ASSERT_TRUE(store->place(a, "Drinks > Tea"));
  // Answer every batch with a summary for each page it names, and one outsider.
  llm->set_default([](const sb_llm::Request& request, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    json::Array pages;
    const auto& text = request.messages[0].content;
    // The first search finds the opening entry; later ones want a blank line before PAGE, so that
    // the word inside other text is not taken for an entry. The id stands between the five
    // characters of "PAGE " and the next colon.
    for (std::size_t at = text.find("PAGE "); at != std::string::npos; at = text.find("\n\nPAGE ", at + 1)) {
      const auto start = text.find("PAGE ", at) + 5;
      json::Object entry;
      entry.insert_or_assign("id", text.substr(start, text.find(':', start) - start));
      entry.insert_or_assign("summary", "summary");
      pages.push_back(std::move(entry));
    }
    // An id that the batch did not ask for must not make the refresh fail.
    json::Object outsider;
    outsider.insert_or_assign("id", "pg_outside");
    outsider.insert_or_assign("summary", "x");
    pages.push_back(std::move(outsider));
    json::Object answer;
    answer.insert_or_assign("pages", std::move(pages));
    return sb_llm::Reply{json::to_text(json::Value(std::move(answer))), {}, 1, 1};
  });
  Usage usage;
  ASSERT_TRUE(builder->refresh_summaries(usage, platform::async::CancellationToken::none()));
  const auto requests = llm->requests();
  std::vector<std::string> shapes;
  for (const auto& request : requests) {
    std::string pages;
    const auto& text = request.messages[0].content;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{a, "A"}, {b, "B"}, {c, "C"}}) {
      if (text.find("PAGE " + id + ":") != std::string::npos) pages += name;
    }
    if (text.find("(area)") != std::string::npos) pages += "area";
    if (text.find("(domain)") != std::string::npos) pages += "domain";
    shapes.push_back(pages);
    EXPECT_EQ(request.purpose, "wiki.summaries");
  }
  // The topics come first, in two batches, then the area and last the domain, so a parent is
  // summarised after the pages below it.
  EXPECT_EQ(shapes, (std::vector<std::string>{"AB", "C", "area", "domain"}));
  EXPECT_NE(requests[0].messages[0].content.find(" (from a saved answer)"), std::string::npos);
  // No page of these kinds may stay dirty once the refresh has succeeded.
  auto dirty = store->dirty_pages({"topic", "method", "area", "domain"});
  ASSERT_TRUE(dirty);
  EXPECT_TRUE(dirty->empty());
}

TEST_F(StagesTest, PlacementBatchesOfSixty) {
  // Starting at 1000 keeps every number at four digits, so the titles sort as text in the order
  // they were created.
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(store->ensure_page("topic", "Topic " + std::to_string(1000 + i), std::nullopt));
  llm->set_default([](const sb_llm::Request& request, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    const auto& text = request.messages[0].content;
    const std::string marker = "PAGES TO PLACE:\n- ";
    const auto first = text.find(marker) + marker.size();
    const auto id = text.substr(first, text.find(": ", first) - first);
    // Places just the first page of the batch and adds an id that is not in the store, so both
    // skipped and unknown pages are covered.
    return sb_llm::Reply{R"({"placements":[{"page":")" + id + R"(","area":"Ideas > Numbers"},{"page":"pg_nowhere","area":"X > Y"}]})",
                         {}, 1, 1};
  });
  Usage usage;
  ASSERT_TRUE(builder->place_unplaced(usage, platform::async::CancellationToken::none()));
  const auto requests = llm->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : requests) {
    const auto& text = request.messages[0].content;
    // The message has three line breaks more than pages, so 63 means 60 pages; the count has to
    // change if the layout of the request does.
    sizes.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 3);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 60, 10}));
  EXPECT_NE(requests[1].messages[0].content.find("- Ideas > Numbers"), std::string::npos) << "the map is read afresh";
  auto unplaced = store->unplaced();
  // Each of the three requests placed one page, and 130 - 3 leaves 127. Pages that the model
  // passed over stay unplaced and are not asked about again in the same call.
  EXPECT_EQ(unplaced->size(), 127u);
  // The placement for the unknown id must not leave an empty area behind.
  EXPECT_FALSE(store->find_page("Y", {"area"}).value());
}

TEST_F(StagesTest, AnUnreadableWindowIsSplitInTwoAndDoneNext) {
  auto source = store->add_source(model::Kind::kWeb, "Split", "https://split.example", {});
  ASSERT_TRUE(source);
  std::vector<model::Chunk> chunks;
  // The passages are plain letters without brackets, so counting [ in a request gives the number
  // of passages it shows.
  for (int i = 0; i < 10; ++i) chunks.push_back(passage(source->id, i, std::string(1000, static_cast<char>('a' + i))));
  ASSERT_TRUE(store->replace_chunks(source->id, chunks, {}));
  // The queued reply is used before the default, so the first extract request alone gets
  // unreadable text.
  llm->push_text("not JSON at all");
  llm->set_default([](const sb_llm::Request& request, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    return sb_llm::Reply{request.purpose == "wiki.summaries" ? R"({"pages":[]})" : "{}", {}, 1, 1};
  });
  platform::log::Capture capture;
  Usage usage;
  auto built = builder->build(*source, usage, platform::async::CancellationToken::none());
  ASSERT_TRUE(built) << built.error().message();
  std::vector<std::string> parts;
  for (const auto& request : llm->requests()) {
    if (request.purpose != "wiki.extract") continue;
    const auto& text = request.messages[0].content;
    const auto at = text.find("PART ");
    parts.push_back(text.substr(at, text.find('\n', at) - at) + " with " +
                    std::to_string(std::count(text.begin(), text.end(), '[')) + " passages");
  }
  // The failed window was 1 of 1. Its halves raise the total to two and are done next, and the
  // first half takes over number 1.
  EXPECT_EQ(parts, (std::vector<std::string>{"PART 1 OF 1 with 10 passages", "PART 1 OF 2 with 5 passages",
                                             "PART 2 OF 2 with 5 passages"}));
  std::size_t warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.message != "extract failed; splitting the window") continue;
    ++warnings;
    EXPECT_EQ(*record.field("chunks"), "10");
    // Ten passages of 1000 characters plus two for each of the nine gaps make 10018. Half of that,
    // 5009, holds five passages but not six, which gives the two even windows.
    EXPECT_EQ(*record.field("chars"), "10018");
    EXPECT_EQ(*record.field("into"), "2");
  }
  EXPECT_EQ(warnings, 1u);
  // The stored progress counts the windows after the split, and the failed attempt does not add to
  // it.
  EXPECT_EQ(store->source(source->id).value()->wiki_progress, "2/2");
}

TEST_F(StagesTest, AWindowThatCannotGetSmallerFailsWithItsError) {
  // Two one-character passages: half the window text still holds both.
  auto source = store->add_source(model::Kind::kWeb, "Tiny", "https://tiny.example", {});
  ASSERT_TRUE(source);
  ASSERT_TRUE(store->replace_chunks(source->id, {passage(source->id, 0, "a"), passage(source->id, 1, "b")}, {}));
  // The window text is 1 + 2 + 1 = 4 characters, so half is 2 and still takes both passages. A
  // split would give the same window again, so the build has to end after one request instead of
  // looping.
  llm->set_default([](const sb_llm::Request&, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    return sb_llm::Reply{"nope", {}, 1, 1};
  });
  Usage usage;
  auto built = builder->build(*source, usage, platform::async::CancellationToken::none());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), sb_wiki::build::BuildError::Kind::kUnreadable);
  EXPECT_EQ(llm->requests().size(), 1u);
}

TEST_F(StagesTest, AnInvalidErrorSplitsButARefusalFails) {
  auto source = store->add_source(model::Kind::kWeb, "Kinds", "https://kinds.example", {});
  ASSERT_TRUE(source);
  ASSERT_TRUE(store->replace_chunks(source->id, {passage(source->id, 0, "first passage"), passage(source->id, 1, "second one")}, {}));
  // A refusal is final: no split is tried, and the build ends with the refusal's own message.
  llm->push(tl::unexpected(sb_llm::LlmError::refused("no", 403)));
  Usage usage;
  auto refused = builder->build(*source, usage, platform::async::CancellationToken::none());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The model refused the request (403): no");

  // An invalid error is handled like an unreadable answer. The texts have 13 and 10 characters, 25
  // with the gap, so half is 12 and each passage gets its own window. The same source can be built
  // again after the failed build.
  llm->push(tl::unexpected(sb_llm::LlmError::invalid("bad shape")));
  llm->set_default([](const sb_llm::Request& request, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    return sb_llm::Reply{request.purpose == "wiki.summaries" ? R"({"pages":[]})" : "{}", {}, 1, 1};
  });
  auto split = builder->build(*source, usage, platform::async::CancellationToken::none());
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(store->source(source->id).value()->wiki_progress, "2/2");
}

}  // namespace
}  // namespace sb_wiki_test
