// The SourceBooks views over a real SourcebookRuntime in a temporary library
// (hash embedder, no model connection, so a source's wiki stage fails and the
// source settles), with pages from a loopback HTTP server and fixture PDFs.
// The views' runtime runs on a manual clock, which drives the settle poll.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <testing_support/http_server.hpp>
#include <testing_support/pdf_fixture.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>

#include "frame_fixture.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::sourcebook_tests {

namespace async = platform::async;
namespace json = platform::json;
using frame_testing::Frame;
using frame_testing::Node;
using sb_domain::model::Source;
using sourcebooks::Added;
using sourcebooks::BookView;

// Each case fills an Added by hand and compares the whole Report. Its first text counts what was
// added and stays empty at zero; its second lists the refusals and stays empty when there are
// none. In the last case the one collected text comes before the two rejected ones, joined by
// semicolons, although rejected is part of Added and collected is passed beside it.
TEST(SourceBookReport, AcceptedCountsAndRefusals) {
  const auto source = [] { return Source{}; };
  const struct {
    std::string_view name;
    std::size_t added;
    std::vector<std::string> rejected;
    // Refusals the caller found itself, handed to report as its second argument rather than inside
    // Added.
    std::vector<std::string> collected;
    sourcebooks::Report want;
  } cases[] = {
      {"nothing", 0, {}, {}, {"", ""}},
      {"one", 1, {}, {}, {"Added 1 source. It is being read now.", ""}},
      {"three", 3, {}, {}, {"Added 3 sources. They are being read now.", ""}},
      {"the caller's texts come first",
       0,
       {"a is not a link", "b is not a link"},
       {"Could not read c.pdf"},
       {"",
        "Not added: Could not read c.pdf; a is not a link; b is not a link. SourceBooks reads web pages, YouTube "
        "videos and PDFs."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Added added;
    // The sources stay blank: the expected texts depend on how many there are, not on what they
    // hold.
    for (std::size_t i = 0; i < c.added; ++i) added.added.push_back(source());
    added.rejected = c.rejected;
    EXPECT_EQ(sourcebooks::report(added, c.collected), c.want);
  }
}

// A headless page with its reactor, loaded, for mounting one row alone.
class SourceRowPage : public ::testing::Test {
 protected:
  // The order of these members matters: the page is built from main, and the reactor from main,
  // the runtime and the page, so each must exist before the next one is made.
  async::TestMainThread main;
  async::Runtime runtime;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  // A member initialiser is used so that connecting and loading run during construction, after the
  // reactor exists and before the signals below and the test body. The value itself is just true.
  const bool loaded = [this] {
    page.connect(reactor);
    page.load();
    main.run_pending();
    return true;
  }();
  // Both signals belong to the root scope, not to a row, so they stay valid while a test mounts
  // one row after another.
  platform::reactive::Signal<std::uint64_t> refresh = reactor.root().signal(std::uint64_t{0});
  platform::reactive::Signal<std::string> problem = reactor.root().signal(std::string());
};

// Rows are pure renderings of their source: mounted alone on a headless page.
TEST_F(SourceRowPage, StatusPillReasonAndOrigin) {

  // What one row should show. An empty reason or mark means that nothing of that kind is expected;
  // mark is otherwise the class of the sign beside the pill, "spin" while work goes on and "dot"
  // once the source is ready.
  struct Look {
    std::string pill_class, pill, title, reason, mark;
    bool origin_line;
    bool retry;
  };
  // The origin is "file:" followed by the title, which the row treats as nothing new to tell, so
  // no origin line is expected unless a case replaces the origin.
  auto make = [](std::string status, std::string wiki, std::int64_t chunks = 0) {
    Source s;
    s.id = "src_1";
    s.title = "Paper";
    s.origin = "file:Paper";
    s.status = std::move(status);
    s.wiki_status = std::move(wiki);
    s.chunks = chunks;
    return s;
  };
  // The error stays unset here. The pill's title still ends in a colon and a space, with no reason
  // after it, and the row must still offer the retry button.
  Source failed_bare = make("failed", "queued");
  Source failed = make("failed", "queued");
  failed.error = "timed out: after 30 s";
  Source wiki_failed = make("ready", "failed", 3);
  wiki_failed.wiki_error = "no model";
  Source building = make("ready", "building");
  building.wiki_progress = "2 of 5";
  Source other_origin = make("ready", "ready", 12);
  other_origin.origin = "file:paper-v2.pdf";
  const struct {
    std::string_view name;
    Source source;
    Look want;
  } cases[] = {
      {"a failed read without a reason",
       failed_bare,
       {"pill err sourcebook-source-status", "Couldn\u2019t read it", "Couldn\u2019t read it: ", "", "", false, true}},
      {"a failed read splits at the first colon",
       failed,
       {"pill err sourcebook-source-status", "Couldn\u2019t read it", "Couldn\u2019t read it: timed out: after 30 s",
        "timed out: after 30 s", "", false, true}},
      {"a failed wiki",
       wiki_failed,
       {"pill err sourcebook-source-status", "Wiki not built", "Wiki not built: no model", "no model", "", false,
        true}},
      {"being fetched",
       make("fetching", "queued"),
       {"pill warn sourcebook-source-status", "Reading\u2026", "Reading\u2026", "", "spin", false, false}},
      {"a wiki being built",
       building,
       {"pill warn sourcebook-source-status", "Adding to the wiki \u00B7 2 of 5", "Adding to the wiki \u00B7 2 of 5",
        "", "spin", false, false}},
      {"one passage, settled",
       make("ready", "ready", 1),
       {"pill ok sourcebook-source-status", "1 passage", "1 passage", "", "dot", false, false}},
      {"a file whose name is not the title",
       other_origin,
       {"pill ok sourcebook-source-status", "12 passages", "12 passages", "", "dot", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each mount replaces the row of the case before. The check below for exactly one status pill
    // would fail if the old row were left on the page.
    reactor.mount(platform::reactive::component<sourcebooks::SourceRow>(
        sourcebooks::SourceRowProps{{}, "book", c.source, refresh, problem}));
    main.run_pending();
    const auto statuses = page.by_class("sourcebook-source-status");
    ASSERT_EQ(statuses.size(), 1u);
    const Node& status = *statuses.front();
    EXPECT_EQ(*status.attr("class"), c.want.pill_class);
    EXPECT_EQ(*status.attr("title"), c.want.title);
    EXPECT_EQ(status.text_content(), c.want.pill);
    const auto reasons = page.by_class("sourcebook-source-reason");
    // A missing reason element and an empty one both read as an empty string, so a case that wants
    // no reason accepts either.
    EXPECT_EQ(reasons.empty() ? std::string() : reasons.front()->text_content(), c.want.reason);
    std::string mark;
    if (!page.by_class("spin").empty()) mark = "spin";
    if (!page.by_class("dot").empty()) mark = "dot";
    EXPECT_EQ(mark, c.want.mark);
    const auto origins = page.by_class("sourcebook-source-origin");
    EXPECT_EQ(!origins.empty(), c.want.origin_line);
    if (!origins.empty()) {
      // Only one case has an origin line: "file:paper-v2.pdf" differs from the title "Paper", and
      // the row shows it without its "file:" prefix.
      EXPECT_EQ(origins.front()->text_content(), "paper-v2.pdf");
    }
    EXPECT_EQ(page.by_label("Try Paper again") != nullptr, c.want.retry);
    EXPECT_NE(page.by_label("Remove Paper"), nullptr);
  }
  // Mounting an empty node takes the last row off the page, and run_pending lets that finish while
  // the reactor and the page still exist.
  reactor.mount({});
  main.run_pending();
}

// A row drawn again keeps the parts its source did not change and redraws
// the others: each step changes one part and the page shows all of them as
// a fresh row would.
TEST_F(SourceRowPage, DrawnAgainShowsEveryChange) {
  // A second error signal, used only in the last step, to tell which of the two a redrawn button
  // writes to.
  auto other_problem = reactor.root().signal(std::string());

  Source source;
  source.id = "src_1";
  source.title = "Paper";
  source.origin = "https://example.test/paper";
  source.status = "ready";
  source.wiki_status = "building";
  source.wiki_progress = "1 of 4";
  // Gives the text of the only element with the class. With none or several it gives the count in
  // brackets, such as "(0)" or "(2)", so a failed comparison tells a missing part from a doubled
  // one.
  const auto text_of = [&](std::string_view cls) {
    const auto found = page.by_class(cls);
    return found.size() == 1 ? found.front()->text_content() : std::string("(") + std::to_string(found.size()) + ")";
  };
  // Mounts the same component with new props over the one already there, which is what makes this
  // a redraw. The ASSERT inside leaves only this lambda, so the test body goes on after a page
  // error, though the test is marked as failed.
  const auto draw = [&](const Source& s, platform::reactive::Signal<std::string> errors) {
    reactor.mount(platform::reactive::component<sourcebooks::SourceRow>(
        sourcebooks::SourceRowProps{{}, "book", s, refresh, errors}));
    main.run_pending();
    ASSERT_TRUE(page.errors().empty()) << page.errors().front();
  };
  // The kind is left at its default, which the badge shows as "Web". The kind is set further down
  // to check that the badge follows.
  draw(source, problem);
  EXPECT_EQ(text_of("badge"), "Web");
  EXPECT_EQ(text_of("sourcebook-source-status"), "Adding to the wiki \u00B7 1 of 4");
  EXPECT_EQ(page.by_class("spin").size(), 1u);

  // Only the progress changes, so the title, origin and remove button checked below are parts the
  // redraw may keep, and they must still be there.
  source.wiki_progress = "2 of 4";
  draw(source, problem);
  EXPECT_EQ(text_of("sourcebook-source-status"), "Adding to the wiki \u00B7 2 of 4");
  EXPECT_EQ(text_of("sourcebook-source-title"), "Paper");
  EXPECT_EQ(text_of("sourcebook-source-origin"), "https://example.test/paper");
  EXPECT_NE(page.by_label("Remove Paper"), nullptr);

  source.kind = sb_domain::model::Kind::kPdf;
  draw(source, problem);
  EXPECT_EQ(text_of("badge"), "PDF");
  EXPECT_EQ(text_of("sourcebook-source-status"), "Adding to the wiki \u00B7 2 of 4");

  // The title is also part of the buttons' labels. The old label must be gone as well as the new
  // one present, or a button kept from the earlier draw would go unnoticed.
  source.title = "Paper, second draft";
  draw(source, problem);
  EXPECT_EQ(text_of("sourcebook-source-title"), "Paper, second draft");
  EXPECT_EQ(page.by_label("Remove Paper"), nullptr);
  EXPECT_NE(page.by_label("Remove Paper, second draft"), nullptr);

  // One change of state touches several parts at once: the spinner goes, and the reason and the
  // retry button appear.
  source.wiki_status = "failed";
  source.wiki_error = "no model";
  draw(source, problem);
  EXPECT_EQ(text_of("sourcebook-source-reason"), "no model");
  EXPECT_EQ(page.by_class("spin").size(), 0u);
  EXPECT_NE(page.by_label("Try Paper, second draft again"), nullptr);

  // The way back from a failure: the retry button and the reason must go again. The origin now
  // equals "file:" plus the current title, so the origin line goes in the same draw.
  source.wiki_status = "ready";
  source.wiki_error.reset();
  source.origin = "file:Paper, second draft";
  draw(source, problem);
  EXPECT_EQ(page.by_label("Try Paper, second draft again"), nullptr);
  EXPECT_EQ(page.by_class("sourcebook-source-reason").size(), 0u);
  EXPECT_EQ(page.by_class("sourcebook-source-origin").size(), 0u);
  EXPECT_EQ(page.by_class("dot").size(), 1u);

  // The buttons follow the signals they were last drawn with: without a
  // runtime the removal is interrupted, and the error line that shows it is
  // the current one.
  draw(source, other_problem);
  page.click(*page.by_label("Remove Paper, second draft"));
  // The click only starts the removal; its failure comes back later through the main thread.
  // Running the pending work inside the condition is what lets it arrive.
  ASSERT_TRUE(testing_support::wait_until([&] {
    main.run_pending();
    return !other_problem.peek().empty();
  }));
  EXPECT_EQ(other_problem.peek(), "The SourceBook change was interrupted");
  EXPECT_EQ(problem.peek(), "");
  reactor.mount({});
  main.run_pending();
}

// A reload keeps a row's node while what the row shows is unchanged: a
// change to any field it is drawn from rebuilds that row alone, a change to
// one it never shows rebuilds none, and a reordered list keeps each row's
// node with its source.
namespace {
// Changes the letter at `at` of a source's text, keeping its length.
void set_letter(sb_domain::model::InlineText& text, std::size_t at, char letter) {
  // Edits a copy and assigns it back. The index must lie inside the text, since nothing here
  // checks it.
  std::string changed = text.str();
  changed[at] = letter;
  text = std::move(changed);
}
}  // namespace

// Nothing is mounted here: the test compares the nodes that repeated calls to rows return, where
// same tells a kept node from a rebuilt one. It goes through single field changes, then single
// byte changes at many lengths, then a moved list, and last a long run of reloads.
TEST(SourceRows, ARowIsRebuiltWhenWhatItShowsChanged) {
  async::TestMainThread main;
  async::Runtime runtime;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  auto refresh = reactor.root().signal(std::uint64_t{0});
  auto problem = reactor.root().signal(std::string());
  // Every call builds four new sources with equal contents, "src_0" to "src_3". The wiki status is
  // "building" so that the progress text is among the things a row shows.
  auto listed = [] {
    std::vector<Source> out;
    for (int i = 0; i < 4; ++i) {
      Source s;
      s.id = "src_" + std::to_string(i);
      s.title = "A title long enough to sit outside the string " + std::to_string(i);
      s.origin = "https://example.test/" + std::to_string(i);
      s.status = "ready";
      s.created_at = "2026-12-16T10:00:00Z";
      s.chunks = 3;
      s.wiki_status = "building";
      s.wiki_progress = "1 of 2";
      out.push_back(std::move(s));
    }
    return out;
  };
  // Each change is applied to the third source alone. Several keep the text's length, so comparing
  // lengths would not be enough, and the case with an empty error needs an error that is present
  // but empty to count as different from none.
  const struct {
    std::string_view name;
    std::function<void(Source&)> change;
    bool rebuilt;
  } cases[] = {
      {"the title's last letter", [](Source& s) { set_letter(s.title, s.title.size() - 1, 'x'); }, true},
      {"the origin, same length", [](Source& s) { set_letter(s.origin, s.origin.size() - 1, '9'); }, true},
      {"the status", [](Source& s) { s.status = "failed"; }, true},
      {"an error appears", [](Source& s) { s.error = "timed out"; }, true},
      {"an empty error appears", [](Source& s) { s.error = ""; }, true},
      {"the wiki status", [](Source& s) { s.wiki_status = "ready"; }, true},
      {"the wiki progress, one letter", [](Source& s) { s.wiki_progress = "1 of 3"; }, true},
      {"a wiki error appears", [](Source& s) { s.wiki_error = "no model"; }, true},
      {"the passage count", [](Source& s) { s.chunks = 4; }, true},
      {"the kind", [](Source& s) { s.kind = sb_domain::model::Kind::kPdf; }, true},
      {"the title's first letter", [](Source& s) { set_letter(s.title, 0, 'a'); }, true},
      {"a letter inside a long title", [](Source& s) { set_letter(s.title, 20, 'X'); }, true},
      {"the status, same length", [](Source& s) { s.status = "reads"; }, true},
      {"the id, same length", [](Source& s) { s.id = "src_9"; }, true},
      {"the creation time, never shown", [](Source& s) { s.created_at = "2026-12-17T10:00:00Z"; }, false},
      {"the metadata, never shown", [](Source& s) { s.meta.object().insert_or_assign("pages", 3); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new SourceRows for each case, so no row kept from an earlier case can match.
    sourcebooks::SourceRows rows;
    std::vector<Source> sources = listed();
    const auto before = rows.rows({}, "book", sources, refresh, problem);
    c.change(sources[2]);
    const auto after = rows.rows({}, "book", sources, refresh, problem);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      // Reads both ways: the third row must be new exactly when the case says so, and the other
      // three must be the same nodes in every case.
      EXPECT_EQ(!after[i].same(before[i]), c.rebuilt && i == 2) << "row " << i;
    }
    // Rebuilt from the changed source: the same list again keeps it.
    const auto again = rows.rows({}, "book", sources, refresh, problem);
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(again[i].same(after[i])) << "row " << i;
  }

  // Texts are compared word by word, in ways that differ with their length:
  // a change to any one byte, at any length, rebuilds the row.
  for (const std::size_t length : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 40u, 41u, 64u}) {
    // Every position of every length is tried: the seventeen lengths add up to 347 rounds. Many of
    // them lie on or right beside 8, 16 and 32, where a comparison in blocks would change how it
    // handles the rest.
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(length));
      sourcebooks::SourceRows rows;
      std::vector<Source> sources = listed();
      sources[2].wiki_progress = std::string(length, 'p');
      const auto before = rows.rows({}, "book", sources, refresh, problem);
      // First shows that the unchanged list keeps the row. Without this, a row rebuilt on every
      // call would pass the check after the change.
      ASSERT_TRUE(rows.rows({}, "book", sources, refresh, problem)[2].same(before[2]));
      sources[2].wiki_progress[at] = 'q';
      const auto after = rows.rows({}, "book", sources, refresh, problem);
      EXPECT_FALSE(after[2].same(before[2]));
      // The rows on both sides must stay, so the change is traced to the right source and not just
      // to the list as a whole.
      EXPECT_TRUE(after[1].same(before[1]) && after[3].same(before[3]));
    }
  }

  sourcebooks::SourceRows rows;
  std::vector<Source> sources = listed();
  const auto first = rows.rows({}, "book", sources, refresh, problem);
  // Source 3 moves to the front, source 0 to the second place, and source 1 is dropped. Source 2
  // keeps its index but gets another progress text of the same length.
  std::vector<Source> moved = {sources[3], sources[0], sources[2]};
  moved[2].wiki_progress = "2 of 2";
  const auto reordered = rows.rows({}, "book", moved, refresh, problem);
  ASSERT_EQ(reordered.size(), 3u);
  // The indexes differ on purpose: new place 0 must hold the node from old place 3, and new place
  // 1 the one from old place 0. Matching by position would fail here.
  EXPECT_TRUE(reordered[0].same(first[3]));
  EXPECT_TRUE(reordered[1].same(first[0]));
  EXPECT_FALSE(reordered[2].same(first[2]));
  // Back in place after the move: the kept rows still compare by their own texts.
  const auto back = rows.rows({}, "book", moved, refresh, problem);
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(back[i].same(reordered[i])) << "row " << i;

  // Many reloads of one changing row: the texts its old versions left behind
  // are dropped on the way, and the other rows keep matching.
  std::vector<platform::reactive::VNode> last = back;
  for (int round = 0; round < 100; ++round) {
    // The text is 200 letters plus the round number, so it is new in every round. Over 100 rounds
    // about 20,000 characters of old text pass through this one SourceRows.
    moved[1].wiki_progress = std::string(200, 'p') + std::to_string(round);
    const auto next = rows.rows({}, "book", moved, refresh, problem);
    ASSERT_TRUE(next[0].same(last[0]) && !next[1].same(last[1]) && next[2].same(last[2])) << "round " << round;
    // Each round is compared with the one just before it, so a kept row must stay the same node
    // through all hundred calls.
    last = next;
  }
}

// A memory connection whose tool configuration carries the library.
struct SourceBooksPage : ::testing::Test {
  // Builds the chain from the inside out: the library, the tool configuration that carries it, the
  // connection that carries the configuration, and last the UI state. An ASSERT that fails here
  // stops the test before its body runs.
  void SetUp() override {
    sb_service::config::Settings settings;
    settings.embedder = "hash";
    settings.extract_program = OV_EXTRACT_PROGRAM;
    // The library gets its own runtime and that runtime's clock. Advancing the frame's manual
    // clock therefore moves the views' timers and leaves the library's own work alone.
    auto opened = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(
        library_dir.path(), settings, nullptr, library_runtime.handle(), library_runtime.handle().clock());
    ASSERT_TRUE(opened) << opened.error();
    library = *opened;
    auto config =
        ostrel_vovi_native_resources::native_tool_config::NativeToolConfig::create(profile.path(), f.runtime.handle());
    ASSERT_TRUE(config) << config.error();
    connection = memory_testing::connection((*config)->with_sourcebooks(library));
    f.memory->is_ready = true;
    // Signals are set inside act, as the other changes to the UI in these tests are. The loaded
    // chat is the one whose book list chat_books reads.
    f.act([&] {
      f.ui->memory.set(connection);
      f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::load_chats(s, "chat_1"); });
    });
  }
  void show_page() {
    f.act([&] { f.ui->page.set(app::Page::kSourceBooks); });
  }
  const Node* wait_text(std::string_view text) { return f.wait_text(text); }
  // Settles the views before each look at the condition. The library works on another runtime, so
  // one settle is not enough and the page has to be looked at repeatedly.
  bool wait(const std::function<bool()>& condition) {
    return testing_support::wait_until([&] {
      f.settle();
      return condition();
    });
  }
  // Needs a library with at least one book. In this fixture a newly opened library already has
  // one, which is why tests can call this without creating any.
  std::string first_book() { return library->books().front().id; }
  // Needs a selected chat, because the selection is dereferenced unchecked; SetUp loads "chat_1"
  // for that.
  std::vector<std::string> chat_books() { return control::selection(*f.ui)->tools.sourcebooks; }
  // Sends the submit event to the form itself instead of clicking its button. The class must match
  // exactly one form, and the settle lets the handler's first effects reach the page.
  void submit(std::string_view form_class) {
    const auto forms = f.page.by_class(form_class);
    ASSERT_EQ(forms.size(), 1u) << form_class;
    f.page.dispatch(*forms.front(), "submit");
    f.settle();
  }

  // Must stay declared before the frame. The frame's constructor calls the lambda below, which
  // assigns this member; declared after the frame, it would be initialised later and lose that
  // value.
  sourcebooks::BookCount books;  // filled while the frame is made
  Frame f{frame_testing::options([this](frame_testing::FrameOptions& o) {
    o.root_slots = [this](platform::reactive::Scope& root, app::Slots& slots) {
      // The same BookCount goes to the views and stays in the fixture, so a test can read the
      // value the views fill.
      books = sourcebooks::provide_book_count(root);
      add_tools_views(slots, books);
    };
  })};
  testing_support::TempDir profile{"ov-sourcebook-views-"};
  testing_support::TempDir library_dir{"ov-sourcebook-library-"};
  async::Runtime library_runtime;
  std::shared_ptr<zizo_diruzuzoro_vadivad::SourcebookRuntime> library;
  std::shared_ptr<const memory_ui::MemoryConnection> connection;
};

TEST_F(SourceBooksPage, TheCountIsKnownOnceTheShelfLoaded) {
  // Before the shelf has loaded the answer is zero, although the library already has a book. An
  // empty optional is kept for a connection without SourceBooks, as the end of the test shows.
  EXPECT_EQ(sourcebook_count(*f.ui, &books), std::optional<std::uint64_t>(0));
  show_page();
  ASSERT_TRUE(wait([&] { return books.value.peek().has_value(); }));
  EXPECT_EQ(sourcebook_count(*f.ui, &books), std::optional<std::uint64_t>(library->books().size()));
  EXPECT_NE(f.page.by_text("New SourceBook"), nullptr);
  // Another route: no count, and the page explains.
  f.act([&] { f.ui->memory.set(nullptr); });
  EXPECT_EQ(sourcebook_count(*f.ui, &books), std::nullopt);
  EXPECT_NE(f.page.by_text("SourceBooks are available once your memory is open in the desktop app."), nullptr);
}

// A book whose database is damaged, made before the library opens.
struct DamagedShelf : SourceBooksPage {
  // The files have to be written before the base SetUp, because that is where the library opens
  // and finds its books. The database file holds the single letter "x", which is no valid
  // database.
  void SetUp() override {
    library_dir.write_file("sourcebooks/books/broken/book.json",
                           R"({"id":"broken","name":"Old notes","created_at":"2020-01-01T00:00:00+00:00"})");
    library_dir.write_file("sourcebooks/books/broken/sourcebook.db", "x");
    SourceBooksPage::SetUp();
  }
};

TEST_F(DamagedShelf, ABookThatCouldNotBeOpenedIsListedWithASentenceAndLeftAlone) {
  ASSERT_TRUE(library->create("Birds"));
  show_page();
  const Node* sentence = wait_text("This SourceBook could not be opened; its files are left as they are.");
  ASSERT_NE(sentence, nullptr);
  const auto unopened = f.page.by_class("unopened");
  ASSERT_EQ(unopened.size(), 1u);
  EXPECT_EQ(f.attr(*unopened.front(), "data-book"), "broken");
  EXPECT_NE(unopened.front()->text_content().find("Old notes"), std::string::npos);
  // The panel shows the book that opens, never the one that did not.
  ASSERT_TRUE(wait([&] {
    // The name may also appear in the list of books, so the text alone does not prove that the
    // panel shows it. The h1 tag marks the panel's heading.
    const Node* heading = f.page.by_text("Birds");
    return heading != nullptr && heading->tag == "h1";
  }));
  EXPECT_EQ(testing_support::read_file(library_dir.path() / "sourcebooks/books/broken/sourcebook.db"),
            std::optional<std::string>("x"));
  // SQLite in write-ahead mode keeps a "-wal" file beside a database it has open. Its absence,
  // with the unchanged content checked above, shows the damaged book was left alone.
  EXPECT_FALSE(std::filesystem::exists(library_dir.path() / "sourcebooks/books/broken/sourcebook.db-wal"));
}

TEST_F(SourceBooksPage, CreatingSearchingAndRenaming) {
  show_page();
  ASSERT_TRUE(wait([&] { return !f.page.by_class("sourcebook-panel").empty(); }));
  // The cases build on each other on one page. Each created book becomes the shown one, so after
  // the loop "Maps" is in the panel, and the search and the rename below rely on that.
  const struct {
    std::string_view name;
    std::string typed;
    std::string error;  // empty: created under `stored`
    std::string stored;
  } cases[] = {
      {"spaces around the name", "  Geology  ", "", "Geology"},
      {"81 characters", std::string(81, 'x'), "Name the SourceBook in 1 to 80 characters", ""},
      {"another", "biogeography", "", "biogeography"},
      {"and another", "Maps", "", "Maps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.page.type_text(f.by_id("sourcebook-new-name"), c.typed);
    f.settle();
    submit("sourcebook-create");
    // A refused name creates nothing, so there is no heading to wait for. The next case then also
    // checks that a successful create clears the error line.
    if (!c.error.empty()) {
      wait_text(c.error);
      continue;
    }
    ASSERT_TRUE(wait([&] {
      const Node* heading = f.page.by_text(c.stored);
      return heading != nullptr && heading->tag == "h1";
    }));
    EXPECT_EQ(f.page.by_class("sourcebook-error").size(), 0u);
  }
  // The search keeps both books with "geo" in their name; the shown panel stays.
  f.page.type_text(*f.page.by_label("Find a SourceBook"), "  GEO ");
  f.settle();
  // The typed "  GEO " matches without its spaces and regardless of case: at the start of
  // "Geology" and in the middle of "biogeography". "Maps" leaves the list but stays in the panel,
  // so its only text left is the h1.
  std::vector<std::string> listed;
  for (const Node* item : f.page.by_class("sourcebook-tab-name")) listed.push_back(item->text_content());
  // Books made within one second have equal creation times: any order.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("Geology", "biogeography"));
  ASSERT_NE(f.page.by_text("Maps"), nullptr);
  EXPECT_EQ(f.page.by_text("Maps")->tag, "h1");

  // Rename: spaces only keep "Save" disabled; a new name reloads the shelf.
  f.click(*f.page.by_label("Rename Maps"));
  f.page.type_text(f.by_id("sourcebook-rename"), "   ");
  f.settle();
  // The attribute's mere presence disables a button, so the test looks for a non-null pointer and
  // not for a value.
  EXPECT_NE(f.page.by_text("Save")->attr("disabled"), nullptr);
  f.page.type_text(f.by_id("sourcebook-rename"), "Charts");
  f.settle();
  submit("sourcebook-rename");
  ASSERT_TRUE(wait([&] {
    const Node* heading = f.page.by_text("Charts");
    return heading != nullptr && heading->tag == "h1";
  }));
}

TEST_F(SourceBooksPage, ALinkIsReadAndThePollStopsOnceItSettled) {
  testing_support::HttpServer server;
  server.route("GET", "/page",
               testing_support::Reply{200,
                                      {{"Content-Type", "text/html"}},
                                      "<html><head><title>Rocks</title></head><body><p>Granite is an igneous "
                                      "rock.</p></body></html>"});
  show_page();
  wait_text("Nothing in this SourceBook yet. Add a link or drop a PDF above.");
  // The link sits between other words on purpose: it must be picked out of the text, and the words
  // around it must not be reported as refusals.
  f.page.type_text(f.by_id("sourcebook-link"), "see " + server.url("/page") + " please");
  f.settle();
  submit("sourcebook-link");
  wait_text("Added 1 source. It is being read now.");
  ASSERT_TRUE(wait([&] { return f.page.by_class("sourcebook-source").size() == 1; }));
  // The poll alone brings the row to its end state.
  bool settled = false;
  // At most 200 rounds of 2.5 seconds, or 500 seconds on the manual clock. In real time the pauses
  // below add up to no more than about 10 seconds.
  for (int tick = 0; tick < 200 && !settled; ++tick) {
    // The poll must already be sleeping on the clock before the clock moves. An advance made
    // earlier would pass it by, and the timer would start counting only from the later time.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(std::chrono::milliseconds{2500});
    f.settle();
    const auto pills = f.page.by_class("sourcebook-source-status");
    // A pill is required as well as no spinner, since a page without any row has no spinner
    // either.
    settled = !pills.empty() && (f.page.by_class("spin").empty());
    if (!settled) {
      // Let the runtime get on with the reading before the next round.
      (void)testing_support::wait_until(
          [&] {
            // The condition is never true, so the wait runs its full 50 milliseconds and settles
            // the page at each try. It serves as a pause, and its result is dropped for that
            // reason.
            f.settle();
            return false;
          },
          std::chrono::milliseconds{50});
    }
  }
  ASSERT_TRUE(settled);
  // Without a model the wiki stage fails, which also settles the source.
  EXPECT_EQ(f.page.by_class("sourcebook-source-status").front()->text_content(), "Wiki not built");
  // The shelf followed through the poll's reloads: the book counts it ready.
  ASSERT_TRUE(wait([&] {
    const auto meta = f.page.by_class("sourcebook-meta");
    return !meta.empty() && meta.front()->text_content() == "1 source";
  }));
  // The repeated reloads read the library only; the web page is fetched once.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SourceBooksPage, DroppedFilesAreCheckedOnTheirSizeReadAndAddedInBatches) {
  show_page();
  wait_text("Nothing in this SourceBook yet. Add a link or drop a PDF above.");
  namespace pdf = testing_support::pdf_fixture;
  auto paper = [](std::string text) { return pdf::make({pdf::Page{{pdf::Text{72, 72, 12, std::move(text)}}}}); };
  // Gives a file's drop entry, with the reported size replaced when one is passed. That allows
  // sizes at the limit without files that large, as the real content is a small one-page PDF.
  auto entry = [&](std::uint64_t fid, std::optional<std::uint64_t> size = std::nullopt) {
    json::Value e = f.page.file_entry(fid);
    if (size) e.object().insert_or_assign("size", *size);
    return e;
  };
  const std::uint64_t exact = f.page.add_file("exact.pdf", "application/pdf", paper("exactly at the limit"));
  const std::uint64_t big = f.page.add_file("big.pdf", "application/pdf", paper("one byte too many"));
  const std::uint64_t broken = f.page.add_file("broken.pdf", "application/pdf", paper("unreadable"));
  // This file has a proper name, type and size, so it passes the checks made beforehand and fails
  // only when its content is read.
  f.page.fail_reads(broken, "NotReadableError");
  const std::uint64_t a = f.page.add_file("a.pdf", "application/pdf", paper("first paper"));
  const std::uint64_t b = f.page.add_file("b.pdf", "application/pdf", paper("second paper"));
  const std::uint64_t notes = f.page.add_file("notes.txt", "text/plain", "plain words");
  // Sizes as the page reports them: the first and the last two PDFs fill
  // more than one batch of 512 MiB.
  json::Array files{entry(exact, sourcebooks::kMaxFileBytes), entry(big, sourcebooks::kMaxFileBytes + 1), entry(broken),
                    entry(a, sourcebooks::kMaxFileBytes),     entry(b, sourcebooks::kMaxFileBytes),       entry(notes)};
  // The drop carries all three kinds of data; the empty link list and text leave only the files to
  // act on. Three PDFs at the limit of 200 MB make 600 MB, which is over 512 MiB, so they cannot
  // share one batch.
  json::Object data;
  data.insert_or_assign("files", json::Value(std::move(files)));
  data.insert_or_assign("uri_list", "");
  data.insert_or_assign("text", "");
  const auto drops = f.page.by_class("sourcebook-drop");
  ASSERT_EQ(drops.size(), 1u);
  const auto dropped = f.page.dispatch(*drops.front(), "drop", json::Value(std::move(data)));
  // Without this the browser would handle the drop itself and open the file in place of the page.
  EXPECT_TRUE(dropped.prevented);
  f.settle();
  wait_text("Added 3 sources. They are being read now.");
  // One message gathers refusals of three kinds, by size, by failed read and by type, in the order
  // the files were dropped. The refused files do not keep the others from being added.
  EXPECT_NE(f.page.by_text("Not added: big.pdf is larger than 200 MB; Could not read broken.pdf; notes.txt is not a "
                           "PDF. SourceBooks reads web pages, YouTube videos and PDFs."),
            nullptr);
  ASSERT_TRUE(wait([&] { return f.page.by_class("sourcebook-source").size() == 3; }));
  EXPECT_EQ(library->sources(first_book())->size(), 3u);
}

TEST_F(SourceBooksPage, ADropOfPlainTextOrALinkList) {
  show_page();
  wait_text("Nothing in this SourceBook yet. Add a link or drop a PDF above.");
  const auto drops = f.page.by_class("sourcebook-drop");
  ASSERT_EQ(drops.size(), 1u);
  // The link list holds only spaces, which must count as no links, and the text has no link in it.
  // With nothing to add, the page answers with a hint.
  json::Object words;
  words.insert_or_assign("files", json::Array{});
  words.insert_or_assign("uri_list", "  ");
  words.insert_or_assign("text", "just some words");
  f.page.dispatch(*drops.front(), "drop", json::Value(std::move(words)));
  f.settle();
  EXPECT_NE(f.page.by_text("Drop links or PDF files here."), nullptr);
}

TEST_F(SourceBooksPage, SwitchingABookForTheChatAndItsChips) {
  auto second = library->create("Second");
  ASSERT_TRUE(second) << second.error();
  // Books made in one second share their creation time, and the library then
  // lists them in the folder's order, which differs between file systems:
  // the test takes the order the library gives.
  const auto listed = library->books();
  ASSERT_EQ(listed.size(), 2u);
  const std::string shown = listed[0].id;
  const std::string other = listed[1].id;
  show_page();
  ASSERT_TRUE(wait([&] { return !f.page.by_class("sourcebook-panel").empty(); }));
  // The panel's switch (the first book is shown).
  const Node* use = f.page.by_label("Use " + listed[0].name + " in this conversation");
  ASSERT_NE(use, nullptr);
  // Goes through the page's own switch. The steps after it call set_enabled directly, which also
  // works for a book the panel is not showing.
  f.page.set_checked(*use, true);
  ASSERT_TRUE(wait([&] { return chat_books() == std::vector<std::string>{shown}; }));
  // Switched on in the order other, shown: chips follow the library's order.
  sourcebooks::set_enabled(*f.ui, other, true, f.reactor.root().signal(false), f.reactor.root());
  ASSERT_TRUE(wait([&] { return chat_books() == std::vector<std::string>{shown, other}; }));
  // This book is already on. Switching it on again moves it to the end, from shown, other to
  // other, shown, which gives the chat an order that differs from the library's.
  sourcebooks::set_enabled(*f.ui, shown, true, f.reactor.root().signal(false), f.reactor.root());
  ASSERT_TRUE(wait([&] { return chat_books() == std::vector<std::string>{other, shown}; }));
  f.act([&] { f.ui->page.set(app::Page::kChats); });
  std::vector<std::string> chips;
  ASSERT_TRUE(wait([&] {
    // The condition may run many times before it holds, so the list is emptied each time;
    // otherwise chips from earlier tries would add up.
    chips.clear();
    for (const Node* chip : f.page.by_class("context-chip")) {
      // Only buttons are counted, as the class alone does not tell the book chips from other
      // elements that may carry it.
      if (chip->tag == "button") chips.push_back(chip->text_content());
    }
    return chips.size() == 2;
  }));
  EXPECT_THAT(chips, ::testing::ElementsAre(listed[0].name, listed[1].name));

  // A deleted book gives no chip, and every change is refused until it is off.
  ASSERT_TRUE(library->remove(other));
  // Clears any earlier notice, because the wait below takes the first non-empty text as the
  // answer.
  f.act([&] { f.ui->notice.set(""); });
  // Turning off the book that still exists is refused, because the deleted one would remain in the
  // list.
  sourcebooks::set_enabled(*f.ui, shown, false, f.reactor.root().signal(false), f.reactor.root());
  ASSERT_TRUE(wait([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), "An enabled SourceBook was deleted; turn it off for this conversation");
  sourcebooks::set_enabled(*f.ui, other, false, f.reactor.root().signal(false), f.reactor.root());
  // Having only shown left proves two things: the deleted book could be turned off, and the
  // refused change before it had not removed shown.
  ASSERT_TRUE(wait([&] { return chat_books() == std::vector<std::string>{shown}; }));
}

TEST_F(SourceBooksPage, SeventeenBooksAreRefused) {
  // The library's books are ordered by creation time, which books made in
  // one tick share: the seventeenth is taken before the sixteen are made.
  const std::string seventeenth = first_book();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto made = library->create("Book " + std::to_string(i));
    ASSERT_TRUE(made) << made.error();
    ids.push_back(made->id);
  }
  // Writes the sixteen ids straight into the chat's preferences, which puts the chat at its limit
  // in one step. The key has to name the chat loaded in SetUp, or chat_books would not see the
  // list.
  f.act([&] {
    f.ui->memory_state.update([&](memory_ui::MemoryUiState& s) {
      control::ToolPreferences tools;
      tools.sourcebooks = ids;
      s.tools[memory_ui::ChatKey{"mem_1", "chat_1"}] = tools;
    });
  });
  sourcebooks::set_enabled(*f.ui, seventeenth, true, f.reactor.root().signal(false), f.reactor.root());
  ASSERT_TRUE(wait([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), "A conversation can use at most 16 SourceBooks");
  // The refusal leaves the sixteen as they were, in the same order: no book is pushed out to make
  // room.
  EXPECT_EQ(chat_books(), ids);
}

}  // namespace ostrel_vovi::tools_ui::sourcebook_tests
