// The memory page's content view, claim provenance and the memory switcher on
// the headless page, over a real memory runtime in a temporary profile whose
// memory is given its pages, notes and facts through ledger commits.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <memory_domain/config.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/state.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/memory/silent_model.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/manage/account.hpp>
#include <vovi_memory_runtime/manage/forgetting.hpp>
#include <vovi_memory_runtime/manage/host.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_browser/content.hpp"
#include "ostrel_vovi/memory_browser/provenance.hpp"
#include "ostrel_vovi/memory_manage/forms.hpp"
#include "ostrel_vovi/memory_manage/switcher.hpp"
#include "ostrel_vovi/overlays.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
using memory_domain::state::MemoryState;
using Node = testing_support::MirrorDom::Node;
using Token = platform::async::CancellationToken;

// Markup used as message text, observation, page title, fact and memory name. Tests look for
// "<img" in the serialized page: as an element it would appear raw, as text it must appear as
// "&lt;img".
constexpr std::string_view kScript = "<img src=x onerror=alert(1)>";

// Base fixture joining a real memory runtime to a headless page. The runtime works on its own
// threads through engine, while the interface runs only when a test drains main, so a test decides
// when a result becomes visible. Member order matters: page and reactor hold references to main,
// and reactor also takes ui_runtime and page, so each must come after what it uses and be
// destroyed before it.
struct Views {
  // Declared first, removed last: the engine's background work has stopped.
  testing_support::TempDir dir{"ov-memory-views-"};
  platform::async::TestMainThread main;
  platform::async::ManualClock clock;
  // The lambda stores the address of clock in the options, so clock has to be declared above this
  // member. engine is built with default options and does not share the manual clock.
  platform::async::Runtime ui_runtime{[this] {
    platform::async::RuntimeOptions o;
    o.clock = &clock;
    return o;
  }()};
  platform::async::Runtime engine;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::string memory_id;
  std::optional<app::Ui> ui;
  int syncs = 0;
  std::vector<std::string> made_default;

  // With connected false the runtime is still opened but the interface gets a null connection.
  // Tests can then still commit to the memory and read its catalogue while the components see no
  // connection. Everything a component looks up, the Ui and the slots, is provided on the root
  // here, before a test mounts anything.
  explicit Views(bool connected = true) {
    page.connect(reactor);
    page.load();
    main.run_pending();
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), testing_support::memory::silent_model(),
                                                           engine.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    runtime = *opened;
    // Taken once at opening, so it keeps naming the profile's first memory even after a test
    // creates another one, which changes the selection.
    memory_id = *runtime->default_id(Token::none());
    std::shared_ptr<const memory_ui::MemoryConnection> connection;
    if (connected) {
      auto c = std::make_shared<memory_ui::MemoryConnection>();
      c->runtime = runtime;
      connection = std::move(c);
    }
    auto& root = reactor.root();
    ui = ui_testing::fresh_ui(root, connection);
    root.provide(*ui);
    app::Slots slots;
    // The two slots stand in for the application: one counts sync requests, the other records the
    // ids it is given. Tests read syncs and made_default to see what an action asked for.
    // add_memory_views then fills in its own slots, and the finished set is moved to the root.
    slots.sync_once = [this](const app::Ui&) { ++syncs; };
    slots.set_default_memory = [this](const app::Ui&, const std::string& id) { made_default.push_back(id); };
    app::add_memory_views(slots);
    root.provide(std::move(slots));
  }

  // ---- the memory ----
  vovi_memory_runtime::Memory memory() const { return *runtime->get(memory_id, Token::none()); }
  // Commits one ledger change and returns the JSON value the fold produced, such as the new
  // conversation's object whose "id" said() reads. A failed commit is recorded as a test failure
  // and gives a null value, so the test runs on to its next checks.
  template <class P>
  platform::json::Value commit(P change) const {
    auto folded = memory().commit(std::move(change));
    EXPECT_TRUE(folded) << (folded ? "" : folded.error().message());
    return folded ? folded->value : platform::json::Value();
  }
  // Starts a fresh conversation for every call, commits one user message in it and returns that
  // message's id. The id is read from the end of the state's message list, so it has to be read
  // straight after the commit.
  std::string said(std::string text) const {
    const std::string chat =
        commit(payload::ConversationStarted{"Notes", "import", std::nullopt, std::nullopt}).find("id")->string();
    commit(payload::Message{chat, models::Speaker::kUser, std::move(text), std::nullopt, true});
    return memory().state().read([](const MemoryState& s) { return s.messages.back().id; });
  }
  // The index counts claims in the order they were added to the page, including superseded and
  // deleted ones, which stay in the list. The page must exist and i must be in range; neither is
  // checked.
  std::string claim_of(const std::string& slug, std::size_t i) const {
    return memory().state().read([&](const MemoryState& s) { return s.wiki.page(slug)->claims[i].id; });
  }
  // Puts the runtime's catalogue in the controller state.
  void catalogue() {
    // Copies the runtime's list into the interface state once. Before the first call the interface
    // has no catalogue at all, a state some tests rely on, and after a change in the runtime it
    // has to be called again to be seen.
    auto listed = runtime->catalogue(Token::none());
    ASSERT_TRUE(listed) << listed.error();
    act([&] { ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue = *listed; }); });
  }

  // ---- the page ----
  template <class F>
  void act(F&& fn) {
    // Runs fn as one reactor batch and then drains the main thread. Several clicks or updates
    // inside one fn are therefore handled before the page reacts to the first of them, which the
    // double-click tests depend on.
    reactor.batch(std::forward<F>(fn));
    main.run_pending();
  }
  // Drains the main thread before each check, because finished background work reaches the
  // interface only through that queue. Waiting on the condition alone would never let it become
  // true. The result is false when the wait gives up, so callers assert on it.
  bool pump_until(const std::function<bool()>& done) {
    return testing_support::wait_until([&] {
      main.run_pending();
      return done();
    });
  }
  void mount(platform::reactive::VNode node) {
    reactor.mount(std::move(node));
    main.run_pending();
  }
  // Mounts the memory page and waits for its content.
  void open_page() {
    // The loading line is gone once the background read has reported. The ASSERT here, like those
    // in the other void helpers, leaves only the helper; the test itself continues.
    mount(platform::reactive::component<app::MemoryBrowser>());
    ASSERT_TRUE(pump_until([&] { return page.by_class("memory-browser-loading").empty(); }));
  }
  // Takes a pointer so that a lookup can be passed in directly. A null node is a recorded failure
  // and no click is sent.
  void click(const Node* node) {
    ASSERT_NE(node, nullptr);
    page.click(*node);
    main.run_pending();
  }
  // Compares only the first child, the title, because an item may also hold a sub-line: the whole
  // text of the kitchen's button would be its title run together with "project". Returns null when
  // no button has the title.
  const Node* button_titled(std::string_view title) const {
    for (const Node* n : page.by_class("mem-item")) {
      if (n->children.front()->text_content() == title) return n;
    }
    return nullptr;
  }
  // One string per element of the class. The texts of nested elements are joined without a
  // separator, which is why expected values look like "ReflectedRenovating the kitchen".
  std::vector<std::string> texts(std::string_view cls) const {
    std::vector<std::string> out;
    for (const Node* n : page.by_class(cls)) out.push_back(n->text_content());
    return out;
  }
  std::vector<std::string> headings() const {
    std::vector<std::string> out;
    // Looks only at direct h2 children of the navigation and gives an empty list when there is no
    // navigation, as in the unavailable state.
    if (const Node* nav = page.by_class("mem-nav").empty() ? nullptr : page.by_class("mem-nav").front()) {
      for (const Node* n : nav->children) {
        if (n->tag == "h2") out.push_back(n->text_content());
      }
    }
    return out;
  }
  std::string article_title() const {
    const auto titles = page.by_class("mem-title");
    return titles.empty() ? std::string() : titles.front()->text_content();
  }
  // A missing attribute reads as "(none)", which keeps it apart from one that is present but
  // empty, such as autofocus or disabled with the value "". A null node also reads as "(none)", so
  // a test that needs the element to exist has to check the pointer or another of its attributes.
  std::string attr(const Node* node, std::string_view name) const {
    const std::string* value = node == nullptr ? nullptr : node->attr(name);
    return value == nullptr ? std::string("(none)") : *value;
  }
  // Counts the scripts the page was asked to run under this label since the fixture was built. The
  // count never goes back, so expected numbers are running totals: an unchanged total means that
  // no new call was made.
  std::size_t evals(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& e : page.evals()) n += e.label == label;
    return n;
  }
};

// Builds one wiki operation. Fields an operation does not use stay empty: an added claim has text
// but no claim id, a deletion a claim id but no text, and a replacement has both.
models::WikiOp op(models::WikiOpType type, std::string slug, std::optional<std::string> text = std::nullopt,
                  std::optional<std::string> claim = std::nullopt) {
  models::WikiOp o;
  o.op = type;
  o.page_slug = std::move(slug);
  o.text = std::move(text);
  o.claim_id = std::move(claim);
  o.reason = "test";
  return o;
}
models::WikiOp create(std::string slug, std::string title) {
  models::WikiOp o = op(models::WikiOpType::kCreatePage, std::move(slug));
  o.title = std::move(title);
  return o;
}

// A memory with a remembered message, two observations and a reflection that
// was promoted to the kitchen page's first fact; the pages, latest first:
// "lisbon" (one fact, no trace), "kitchen" (a project: one fact traced, one
// superseded), "old" (its only fact deleted).
struct Learned : Views {
  // Builds the memory step by step, since each change refers to ids the previous one produced:
  // message, then observations, then reflection, then pages and claims. After every commit the new
  // ids are read back from the folded state, so the order of the commits cannot be changed freely.
  explicit Learned(bool connected = true) : Views(connected) {
    const std::string message = said("We are renovating the kitchen in Lisbon");
    payload::Observations observed;
    observed.batch = {message};
    // The confidences are picked to show truncation on the page: 0.876 appears as 87% and 0.999 as
    // 99%, where rounding would give 88% and 100%. Each draft names one message, hence "1
    // source(s)".
    observed.drafts = {
        {"Renovating the kitchen", models::ObservationKind::kFact, models::Speaker::kUser, 0.876, {message}},
        {"Likes blue tiles", models::ObservationKind::kPreference, models::Speaker::kUser, 0.999, {message}}};
    commit(observed);
    const auto observations = memory().state().read([](const MemoryState& s) {
      return std::vector<std::string>{s.observations[0].id, s.observations[1].id};
    });
    payload::Reflections reflected;
    // Both observations are in the batch but the draft cites only the first. The trace of the
    // promoted fact therefore shows one observation, "Renovating the kitchen", and not the tiles.
    reflected.batch = observations;
    reflected.drafts = {{"Renovating the kitchen", models::ObservationKind::kFact, {observations[0]}, 1.0, true, "s"}};
    commit(reflected);
    const std::string reflection = memory().state().read([](const MemoryState& s) { return s.reflections[0].id; });

    // An entity page takes its slug from its kind and name.
    payload::Garden entity;
    // The slug is left empty because the engine chooses it. It is read back into kitchen below
    // instead of being written into the tests.
    models::WikiOp project = op(models::WikiOpType::kCreateEntity, "");
    project.title = "Kitchen renovation";
    project.kind = models::EntityKind::kProject;
    entity.ops = {project};
    commit(entity);
    // Returns the slug of the first page in the map. That is the kitchen page only because no
    // other page exists yet, so this read must stay ahead of the commit that creates "old".
    kitchen = memory().state().read([](const MemoryState& s) {
      for (const auto& [slug, page] : s.wiki.pages) return page.slug;
      return std::string();
    });
    payload::Garden first;
    // Of the facts added here only this one carries a reflection id, so it is the one with a
    // provenance chain. It is added first and gets index 0 on the kitchen page; the budget gets
    // index 1, which claim_of(kitchen, 1) relies on below.
    auto traced = op(models::WikiOpType::kAddClaim, kitchen, "The kitchen is being renovated");
    traced.reflection_ids = {reflection};
    first.ops = {traced, op(models::WikiOpType::kAddClaim, kitchen, "Budget is 5000"), create("old", "Old notes"),
                 op(models::WikiOpType::kAddClaim, "old", "Drove a red car")};
    commit(first);
    payload::Garden retire;
    // Needs its own commit, because the claim ids it names exist only after the previous one was
    // folded. The kitchen keeps two active facts, the traced one and "Budget is 6000", with one in
    // history. The old page is left with no active fact and one in history.
    retire.ops = {op(models::WikiOpType::kSupersedeClaim, kitchen, "Budget is 6000", claim_of(kitchen, 1)),
                  op(models::WikiOpType::kDeleteClaim, "old", std::nullopt, claim_of("old", 0))};
    commit(retire);
    // A second message moves the memory from turn 1 to turn 2. Without it the lisbon page would
    // carry the same turn as the others and would not be the latest.
    said("later");
    payload::Garden later;
    later.ops = {create("lisbon", "Lisbon"), op(models::WikiOpType::kAddClaim, "lisbon", "Moved here in May")};
    commit(later);
  }
  std::string kitchen;
};

TEST(MemoryContent, PercentagesAreTruncated) {
  // The value is cut, not rounded: 0.999 gives 99, so 100 is shown only for full confidence. 0.29
  // gives 28 because 0.29 * 100 is 28.999999999999996 in a double. Negative values and NaN must be
  // caught before the conversion, since converting them to an unsigned integer is undefined in
  // C++.
  const struct {
    double value;
    std::uint64_t want;
  } cases[] = {{0.876, 87}, {0.999, 99}, {1.0, 100}, {0.0, 0}, {-0.2, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}, {0.29, 28}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(memory_browser::percent(c.value), c.want);
  }
}

// The search over lowered pages: a match lies within one title or fact, even
// for a query holding a NUL byte, which a text may hold too.
TEST(MemoryContent, SearchMatchesWithinOneText) {
  // Every fact gets the status "superseded", so a match on a fact also shows that the search does
  // not skip inactive ones.
  auto page = [](std::string title, std::vector<std::string> facts) {
    memory_browser::WikiPageView p;
    p.title = std::move(title);
    for (auto& f : facts) p.claims.push_back({"clm", std::move(f), "superseded", std::nullopt});
    return p;
  };
  using namespace std::string_literals;
  // The position in this vector is what filter_pages returns, so adding or moving a page changes
  // the expected indexes below.
  const std::vector<memory_browser::WikiPageView> pages = {
      page("Lisbon", {"Moved in May"}),
      page("\xce\x9f\xce\x94\xce\x9f\xce\xa3 trip", {}),  // ΟΔΟΣ
      page("Null", {"a\0b"s, "c"}),
  };
  // The pages are lowered once and the result is used for every query; filter_pages gets the query
  // as typed and deals with its case and spaces itself.
  const auto lowered = memory_browser::lower_pages(pages);
  // The rows rule out searching one joined text. Facts "a\0b" and "c" glued together would contain
  // "bc", and joined by a NUL they would contain "b\0c"; neither may match. The s suffix keeps the
  // NUL bytes, which a plain literal would be cut at. In the Greek row the title ends in a capital
  // sigma and the query in the final small form, so both have to be brought to the same letter.
  const struct {
    const char* name;
    std::string query;
    std::vector<std::size_t> want;
  } cases[] = {
      {"blank", " ", {0, 1, 2}},
      {"a title", "LISBON", {0}},
      {"a fact", "in may", {0}},
      {"not across title and fact", "lisbonmoved", {}},
      {"not across facts", "bc", {}},
      {"unicode, with its final sigma", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 ", {1}},
      {"a NUL inside a fact", "a\0b"s, {2}},
      {"a NUL across facts", "b\0c"s, {}},
      {"a NUL after a title", "lisbon\0"s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_browser::filter_pages(lowered, c.query), c.want);
  }
}

TEST(MemoryContent, WithoutAMemoryThePageIsUnavailable) {
  // Each row breaks one thing the content needs: the catalogue in the interface state, the
  // connection, or a selected memory that the runtime can load. All three have to end in the same
  // message.
  const struct {
    std::string_view name;
    bool connected;
    bool catalogue;
    std::optional<std::string> selected;  // replaces the catalogue's selection
  } cases[] = {
      {"no catalogue", true, false, std::nullopt},
      {"no connection", false, true, std::nullopt},
      {"a memory that cannot be loaded", true, true, "mem_gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Views v(c.connected);
    if (c.catalogue) v.catalogue();
    if (c.selected) {
      // Changes only the copy in the interface state; the runtime's own selection stays valid. It
      // dereferences the catalogue, so a row that sets selected must also set catalogue.
      v.act([&] { v.ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = *c.selected; }); });
    }
    // The result comes back only through the interface thread.
    v.reactor.mount(platform::reactive::component<app::MemoryBrowser>());
    // The component is mounted through the reactor and not through mount(), which would drain the
    // main thread and might already replace the loading line. Until pump_until runs, the result
    // cannot arrive, so this check does not depend on timing.
    EXPECT_EQ(v.texts("memory-browser-loading"), std::vector<std::string>{"Opening memory…"});
    ASSERT_TRUE(v.pump_until([&] { return v.page.by_text("Memory is unavailable") != nullptr; }));
    EXPECT_NE(v.page.by_text("Open a memory to see its content."), nullptr);
    EXPECT_TRUE(v.page.by_class("mem-nav").empty());
  }
}

TEST(MemoryContent, AnEmptyMemoryShowsOnlyTheWorkingMemory) {
  Views v;
  v.catalogue();
  v.open_page();
  EXPECT_EQ(v.headings(), std::vector<std::string>{"Working memory"});
  EXPECT_EQ(v.texts("mem-item-sub"), std::vector<std::string>{"0 not yet on a page"});
  // With no page to show, the noticed facts are selected without a click.
  EXPECT_EQ(v.attr(v.button_titled("Noticed facts"), "class"), "mem-item on");
  EXPECT_EQ(v.article_title(), "Noticed facts");
  EXPECT_EQ(v.texts("mem-nofacts"),
            std::vector<std::string>{"Nothing noticed yet. As you chat, facts appear here and graduate into pages."});
  EXPECT_TRUE(v.page.by_class("mem-subhead").empty());
}

TEST(MemoryContent, PagesListLatestFirstWithTheirFactsAndHistory) {
  Learned v;
  v.catalogue();
  v.open_page();
  EXPECT_EQ(v.headings(), (std::vector<std::string>{"Pages", "Working memory"}));
  // The noticed facts button comes after the pages, whatever their number; other tests count on it
  // as the last entry.
  EXPECT_EQ(v.texts("mem-item-title"),
            (std::vector<std::string>{"Lisbon", "Kitchen renovation", "Old notes", "Noticed facts"}));
  // Only the page with a kind has a sub-line.
  EXPECT_EQ(v.texts("mem-item-sub"), (std::vector<std::string>{"project", "2 not yet on a page"}));

  // The rows share one mounted page and run in order. Lisbon comes first and is not clicked, which
  // shows that the latest page opens by itself; the others are reached by their buttons. The
  // kitchen's line is put together at run time because its slug comes from the engine.
  const struct {
    std::string_view title;
    std::string meta;  // for the kitchen: after the slug
    std::vector<std::string> facts;
    std::vector<std::string> nofacts;
    std::vector<std::string> history;
  } cases[] = {
      // Shown first without a choice.
      {"Lisbon", "lisbon · updated turn 2", {"Moved here in May"}, {}, {}},
      {"Kitchen renovation",
       "project · " + v.kitchen + " · updated turn 1",
       {"The kitchen is being renovated", "Budget is 6000"},
       {},
       {"1 superseded or removed fact(s) in history."}},
      {"Old notes",
       "old · updated turn 1",
       {},
       {"No active facts on this page yet."},
       {"1 superseded or removed fact(s) in history."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title));
    // Clicking Lisbon as well would hide a missing default choice.
    if (c.title != "Lisbon") v.click(v.button_titled(c.title));
    EXPECT_EQ(v.attr(v.button_titled(c.title), "class"), "mem-item on");
    EXPECT_EQ(v.article_title(), c.title);
    EXPECT_EQ(v.texts("mem-meta"), std::vector<std::string>{c.meta});
    EXPECT_EQ(v.texts("fact-text"), c.facts);
    EXPECT_EQ(v.texts("mem-nofacts"), c.nofacts);
    EXPECT_EQ(v.texts("mem-history-note"), c.history);
  }

  v.click(v.button_titled("Noticed facts"));
  EXPECT_EQ(v.article_title(), "Noticed facts");
  // Observations come first, then the reflection, each with its truncated confidence: 0.876 as
  // 87%, 0.999 as 99%, 1.0 as 100%. The reflection is still listed although a page already holds a
  // fact made from it.
  EXPECT_EQ(v.texts("fact-when"), (std::vector<std::string>{"fact · 87% · 1 source(s)", "preference · 99% · 1 source(s)",
                                                            "fact · 100% · promotable"}));
  EXPECT_EQ(v.texts("mem-subhead"), std::vector<std::string>{"Reflections"});
}

TEST(MemoryContent, TheSearchFiltersTitlesAndFactsOfAnyStatus) {
  Learned v;
  v.catalogue();
  v.open_page();
  // The input is the last child of the search box. The same node serves every row, so it has to
  // survive the redraws that typing causes.
  const auto* field = v.page.by_class("mem-search").front()->children.back();
  // No page has been chosen while these rows run, so the article follows the search: the first
  // page listed, or the noticed facts when no page matches. The "budget is 5000" row finds the
  // kitchen through a fact the page no longer shows as active.
  const struct {
    std::string_view name;
    std::string query;
    std::vector<std::string> listed;  // page buttons, then the noticed button
    std::string article;
  } cases[] = {
      {"spaces only: every page", "   ", {"Lisbon", "Kitchen renovation", "Old notes", "Noticed facts"}, "Lisbon"},
      {"a title, trimmed and any case", "  KITCHEN ", {"Kitchen renovation", "Noticed facts"}, "Kitchen renovation"},
      {"a fact", "moved", {"Lisbon", "Noticed facts"}, "Lisbon"},
      {"a superseded fact", "budget is 5000", {"Kitchen renovation", "Noticed facts"}, "Kitchen renovation"},
      {"nothing matches", "zebra", {"Noticed facts"}, "Noticed facts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    v.page.type_text(*field, c.query);
    v.main.run_pending();
    EXPECT_EQ(v.texts("mem-item-title"), c.listed);
    EXPECT_EQ(v.article_title(), c.article);
    // The noticed facts button is always listed, so a size of 1 means that no page matched, and
    // the "Pages" heading has to go with them.
    EXPECT_EQ(v.headings().front(), c.listed.size() > 1 ? "Pages" : "Working memory");
  }
  // A chosen page stays shown while the search hides its button.
  v.page.type_text(*field, "");
  v.main.run_pending();
  v.click(v.button_titled("Old notes"));
  v.page.type_text(*field, "lisbon");
  v.main.run_pending();
  EXPECT_EQ(v.texts("mem-item-title"), (std::vector<std::string>{"Lisbon", "Noticed facts"}));
  EXPECT_EQ(v.article_title(), "Old notes");
  // Lisbon is the only page listed but is not marked, because the choice still belongs to the
  // hidden page.
  EXPECT_EQ(v.attr(v.button_titled("Lisbon"), "class"), "mem-item");
}

TEST(MemoryContent, AFactOpensToItsProvenanceAndOneOpenFactDropsTheConfirmation) {
  Learned v;
  v.catalogue();
  v.open_page();
  v.click(v.button_titled("Kitchen renovation"));
  v.click(v.page.by_text("The kitchen is being renovated"));
  // The trace is fetched in the background when the fact opens, so the loading text has to go
  // before the steps are read.
  ASSERT_TRUE(v.pump_until([&] { return v.page.by_text("Tracing…") == nullptr; }));
  EXPECT_EQ(v.attr(v.page.by_text("The kitchen is being renovated")->parent, "class"), "fact open");
  std::vector<std::string> steps = v.texts("prov-step");
  // Each string is a step's label followed by its content, from the fact back to its origin:
  // reflection, observation, message. The message step also holds the speaker, "user", between
  // label and text.
  EXPECT_EQ(steps, (std::vector<std::string>{"ReflectedRenovating the kitchen", "ObservedRenovating the kitchen",
                                             "From your messagesuserWe are renovating the kitchen in Lisbon"}));
  EXPECT_EQ(v.texts("prov-who"), std::vector<std::string>{"user"});

  // The confirmation, then another fact: only that one is open, unconfirmed.
  v.click(v.page.by_id("fact-forget"));
  EXPECT_EQ(v.texts("fact-confirm").size(), 1u);
  v.click(v.page.by_text("Budget is 6000"));
  EXPECT_EQ(v.attr(v.page.by_text("Budget is 6000")->parent, "class"), "fact open");
  EXPECT_EQ(v.attr(v.page.by_text("The kitchen is being renovated")->parent, "class"), "fact");
  EXPECT_TRUE(v.page.by_class("fact-confirm").empty());
  EXPECT_NE(v.page.by_id("fact-forget"), nullptr);
  // A fact promoted from nothing has no recorded chain.
  ASSERT_TRUE(v.pump_until([&] { return v.page.by_text("Tracing…") == nullptr; }));
  // This line is for a fact that exists but was added without reflections. A trace that fails says
  // "Provenance unavailable." instead, which the next test covers.
  EXPECT_EQ(v.texts("prov-loading"), std::vector<std::string>{"No recorded provenance."});
  // Clicking the open fact closes it.
  v.click(v.page.by_text("Budget is 6000"));
  EXPECT_TRUE(v.page.by_class("prov-pop").empty());
}

TEST(MemoryContent, ProvenanceFailuresShowOneLine) {
  const struct {
    std::string_view name;
    bool connected;
    std::string memory;  // empty: the profile's memory
    std::string claim;
  } cases[] = {
      {"an unknown fact", true, "", "clm_unknown"},
      {"an unknown memory", true, "mem_gone", "clm_unknown"},
      {"no connection", false, "", "clm_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Views v(c.connected);
    // The component is mounted alone and gets both ids as props, so no catalogue and no memory
    // page are needed. The unknown memory and the missing connection are told no differently from
    // the unknown fact.
    v.mount(platform::reactive::component<memory_browser::ClaimProvenance>(
        memory_browser::ClaimProvenanceProps{c.memory.empty() ? v.memory_id : c.memory, c.claim}));
    ASSERT_TRUE(v.pump_until([&] { return v.page.by_text("Tracing…") == nullptr; }));
    EXPECT_EQ(v.texts("prov-loading"), std::vector<std::string>{"Provenance unavailable."});
  }
}

TEST(MemoryContent, ForgettingAFactTwiceQuicklyForgetsItOnce) {
  Learned v;
  v.catalogue();
  v.open_page();
  // No page has to be opened first: Lisbon is the latest and is already shown.
  v.click(v.page.by_text("Moved here in May"));
  v.click(v.page.by_id("fact-forget"));
  const Node* confirm = v.page.by_id("fact-forget-confirm");
  ASSERT_NE(confirm, nullptr);
  // Both clicks reach the handler before the task reports.
  v.act([&] {
    // Inside one batch the page is not redrawn between the clicks, so the second reaches a button
    // that is not yet disabled. The handler itself has to refuse it; the disabled attribute comes
    // too late.
    v.page.click(*confirm);
    v.page.click(*confirm);
  });
  ASSERT_TRUE(v.pump_until([&] { return !v.ui->notice.peek().empty(); }));
  EXPECT_EQ(v.ui->notice.peek(), "Fact forgotten");
  // The notice can appear before the content has been read again, so the new history line gets a
  // wait of its own.
  ASSERT_TRUE(v.pump_until([&] { return !v.texts("mem-history-note").empty(); }));
  EXPECT_EQ(v.texts("mem-history-note"), std::vector<std::string>{"1 superseded or removed fact(s) in history."});
  EXPECT_EQ(v.texts("mem-nofacts"), std::vector<std::string>{"No active facts on this page yet."});
  EXPECT_TRUE(v.page.by_class("prov-pop").empty());
  // A second run of the action would have asked for a second sync.
  EXPECT_EQ(v.syncs, 1);
  // One deletion reached the ledger.
  const auto status = v.memory().state().read([](const MemoryState& s) {
    return s.wiki.page("lisbon")->claims.size();
  });
  // A forgotten fact stays in the page's claim list and is counted as history, so the list keeps
  // its one entry instead of becoming empty.
  EXPECT_EQ(status, 1u);
}

TEST(MemoryContent, AFactSupersededSinceLoadingIsNotForgotten) {
  Learned v;
  v.catalogue();
  v.open_page();
  v.click(v.page.by_text("Moved here in May"));
  v.click(v.page.by_id("fact-forget"));
  // Another window replaces the fact; the page still lists it.
  payload::Garden elsewhere;
  // Committed straight to the ledger, so the interface is not told and keeps showing the old text
  // with its old claim id. That id no longer names an active fact when the confirmation is
  // clicked.
  elsewhere.ops = {op(models::WikiOpType::kSupersedeClaim, "lisbon", "Moved here in June", v.claim_of("lisbon", 0))};
  v.commit(elsewhere);
  v.click(v.page.by_id("fact-forget-confirm"));
  ASSERT_TRUE(v.pump_until([&] { return !v.ui->notice.peek().empty(); }));
  EXPECT_EQ(v.ui->notice.peek(), "That fact is not in this memory");
  // The button is disabled while the task runs and comes back after the refusal. The notice may
  // arrive first, so this is waited for separately.
  ASSERT_TRUE(v.pump_until([&] { return v.attr(v.page.by_id("fact-forget-confirm"), "disabled") == "(none)"; }));
  // The fact stays open with its confirmation; nothing was synced.
  EXPECT_EQ(v.attr(v.page.by_text("Moved here in May")->parent, "class"), "fact open");
  EXPECT_EQ(v.texts("fact-confirm").size(), 1u);
  EXPECT_EQ(v.syncs, 0);
}

TEST(MemoryContent, MemoryTextsShowLiterally) {
  Views v;
  // The same markup goes in at every level that ends up on the page: message, observation,
  // reflection, page title and fact. Opening the fact below then draws all of them at once.
  const std::string message = v.said(std::string(kScript));
  payload::Observations observed;
  observed.batch = {message};
  observed.drafts = {{std::string(kScript), models::ObservationKind::kFact, models::Speaker::kUser, 0.5, {message}}};
  v.commit(observed);
  const std::string observation = v.memory().state().read([](const MemoryState& s) { return s.observations[0].id; });
  payload::Reflections reflected;
  reflected.batch = {observation};
  reflected.drafts = {{std::string(kScript), models::ObservationKind::kFact, {observation}, 0.5, true, "s"}};
  v.commit(reflected);
  payload::Garden garden;
  auto claim = op(models::WikiOpType::kAddClaim, "x", std::string(kScript));
  claim.reflection_ids = {v.memory().state().read([](const MemoryState& s) { return s.reflections[0].id; })};
  // The page is created first in the same change, since the claim names it by its slug.
  garden.ops = {create("x", std::string(kScript)), claim};
  v.commit(garden);
  v.catalogue();
  v.open_page();
  v.click(v.page.by_class("fact-text").front());
  ASSERT_TRUE(v.pump_until([&] { return v.page.by_text("Tracing…") == nullptr; }));
  EXPECT_EQ(v.article_title(), kScript);
  EXPECT_EQ(v.texts("fact-text"), std::vector<std::string>{std::string(kScript)});
  EXPECT_EQ(v.texts("prov-msg"), std::vector<std::string>{"user" + std::string(kScript)});
  const std::string html = v.page.serialize();
  // Both checks are needed. Without "<img" the markup was not inserted as an element, but that
  // would also hold if the text had been dropped; "&lt;img" shows that it is there, escaped.
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;img"), std::string::npos);
}

// ---- the switcher -----------------------------------------------------------------

struct Switcher : Views {
  // A catalogue of `names` (ids "m0", "m1", ...), `selected` and `fallback` as ids.
  void memories(std::vector<std::string> names, std::string selected, std::string fallback) {
    // Writes a made-up catalogue to the interface state only. The runtime knows none of these ids,
    // which is enough for names, marks and dialogs; the test that loads a memory uses the
    // runtime's own catalogue instead.
    vovi_memory_runtime::commands::MemoryCatalogue c;
    c.selected_memory = std::move(selected);
    c.default_memory = std::move(fallback);
    for (std::size_t i = 0; i < names.size(); ++i) {
      memory_domain::memory::MemoryMeta meta;
      meta.id = "m" + std::to_string(i);
      meta.name = names[i];
      c.memories.push_back(std::move(meta));
    }
    act([&] { ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue = c; }); });
  }
  void show() { mount(platform::reactive::component<memory_manage::MemorySwitcher>()); }
  void toggle() { click(page.by_id("memory-switch")); }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    // The id sits on the item around the name, so entries read like "m1:Alpha". This keeps names
    // that differ only in case apart.
    for (const Node* n : page.by_class("mem-menu-name")) out.push_back(attr(n->parent, "data-memory") + ":" + n->text_content());
    return out;
  }
};

TEST(MemorySwitcher, NamesSortAndTheNameRule) {
  std::vector<memory_domain::memory::MemoryMeta> metas(4);
  const char* names[] = {"beta", "Alpha", "alpha", "al"};
  for (int i = 0; i < 4; ++i) {
    metas[i].id = "m" + std::to_string(i);
    metas[i].name = names[i];
  }
  std::vector<std::string> order;
  for (const auto* m : memory_manage::sorted_by_name(metas)) order.push_back(m->name);
  // Case is ignored when sorting: "al" comes before "Alpha" as its prefix, while a plain byte
  // comparison would put "Alpha" first because capitals have lower codes.
  EXPECT_EQ(order, (std::vector<std::string>{"al", "Alpha", "alpha", "beta"}));

  Switcher s;
  EXPECT_EQ(memory_manage::name_of(*s.ui, "m0"), "");  // no catalogue yet
  s.memories({"beta", "Alpha"}, "m0", "m0");
  // The id must match exactly. Another case, a trailing space, an empty or an unknown id all give
  // an empty name instead of an error.
  const struct {
    std::string id;
    std::string want;
  } cases[] = {{"m1", "Alpha"}, {"M1", ""}, {"m1 ", ""}, {"", ""}, {"m9", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(memory_manage::name_of(*s.ui, c.id), c.want);
  }
}

TEST(MemorySwitcher, MarksAndDisabledActions) {
  // In the first row the current memory (m0) and the default (m2) differ, so the two marks cannot
  // be mixed up. In the second a single memory is both: making it the default is pointless, and
  // absorbing or forgetting needs another memory, so these three actions are disabled.
  const struct {
    std::string_view name;
    std::vector<std::string> names;
    std::string selected, fallback;
    std::vector<std::string> listed;
    std::string on;      // the item marked current
    std::string badged;  // the item with the "Default" badge
    bool is_default;
    bool few;
  } cases[] = {
      {"beta, Alpha, alpha", {"beta", "Alpha", "alpha"}, "m0", "m2", {"m1:Alpha", "m2:alpha", "m0:beta"}, "m0", "m2",
       false, false},
      {"one memory, the default", {"Home"}, "m0", "m0", {"m0:Home"}, "m0", "m0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Switcher s;
    s.memories(c.names, c.selected, c.fallback);
    s.show();
    EXPECT_EQ(s.attr(s.page.by_id("memory-switch"), "aria-expanded"), "false");
    EXPECT_TRUE(s.page.by_class("mem-switch-menu").empty());
    s.toggle();
    EXPECT_EQ(s.attr(s.page.by_id("memory-switch"), "aria-expanded"), "true");
    EXPECT_EQ(s.evals("focus_menu"), 1u);
    EXPECT_EQ(s.listed(), c.listed);
    for (const Node* item : s.page.by_class("mem-menu-item")) {
      const std::string* id = item->attr("data-memory");
      // The actions at the foot of the menu use the same class but carry no memory id, so they are
      // skipped.
      if (id == nullptr) continue;
      EXPECT_EQ(s.attr(item, "class"), *id == c.on ? "mem-menu-item on" : "mem-menu-item") << *id;
      // The badge is found as the end of the item's text, so no memory name in the table may
      // itself end in "Default".
      EXPECT_EQ(item->text_content().ends_with("Default"), *id == c.badged) << *id;
    }
    const Node* make_default = s.page.by_id("memory-make-default");
    EXPECT_EQ(s.attr(make_default, "disabled") != "(none)", c.is_default);
    EXPECT_EQ(s.attr(make_default, "title"),
              c.is_default ? "New chats already start in this memory" : "Start new chats in this memory");
    EXPECT_EQ(make_default->text_content(), c.is_default ? "Default for new chats" : "Make default");
    EXPECT_EQ(s.attr(s.page.by_id("memory-rename"), "disabled"), "(none)");
    const Node* absorb = s.page.by_id("memory-absorb");
    const Node* forget = s.page.by_id("memory-forget");
    EXPECT_EQ(s.attr(absorb, "disabled") != "(none)", c.few);
    EXPECT_EQ(s.attr(forget, "disabled") != "(none)", c.few);
    EXPECT_EQ(s.attr(absorb, "title"), c.few ? "Create another memory to absorb this one into" : "");
    EXPECT_EQ(s.attr(forget, "title"), c.few ? "Create another memory before you forget this one" : "");
  }
}

TEST(MemorySwitcher, AbsentWithoutTheCurrentMemory) {
  Switcher s;
  s.show();
  EXPECT_EQ(s.page.by_id("memory-switch"), nullptr);  // still loading
  // One mounted switcher goes through all three states, so the checks also show that it reacts to
  // catalogue changes. The record list holds only m0 here, and the button stays away instead of
  // showing an empty name.
  s.memories({"Home"}, "m7", "m0");
  EXPECT_EQ(s.page.by_id("memory-switch"), nullptr);  // a selection no record carries
  s.memories({"Home"}, "m0", "m0");
  ASSERT_NE(s.page.by_id("memory-switch"), nullptr);
  EXPECT_EQ(s.page.by_id("memory-switch")->text_content(), "Home");
}

TEST(MemorySwitcher, KeysScrimAndActions) {
  Switcher s;
  s.memories({"Home", "Work"}, "m1", "m0");
  s.show();
  const Node* wrap = s.page.by_class("mem-switch-wrap").front();
  // Escape while closed is left alone.
  auto closed = s.page.key(*wrap, "keydown", "Escape");
  s.main.run_pending();
  // A closed menu must let Escape through, so that whatever surrounds it can still react to the
  // key.
  EXPECT_FALSE(closed.prevented);
  EXPECT_FALSE(closed.stopped);
  EXPECT_EQ(s.evals("focus"), 0u);

  s.toggle();
  auto step = s.page.key(*s.page.by_id("mem-switch-menu"), "keydown", "ArrowDown");
  s.main.run_pending();
  EXPECT_TRUE(step.prevented);
  EXPECT_EQ(s.evals("menu_step"), 1u);
  auto escape = s.page.key(*s.page.by_id("mem-switch-menu"), "keydown", "Escape");
  s.main.run_pending();
  EXPECT_TRUE(escape.prevented);
  // While the menu is open Escape belongs to it: the key is stopped so that nothing outside closes
  // too, and focus is moved once.
  EXPECT_TRUE(escape.stopped);
  EXPECT_EQ(s.evals("focus"), 1u);
  EXPECT_EQ(s.page.by_id("mem-switch-menu"), nullptr);

  // The scrim closes without moving focus; closing by the button asks no focus_menu.
  s.toggle();
  s.click(s.page.by_class("menu-scrim").front());
  EXPECT_EQ(s.page.by_id("mem-switch-menu"), nullptr);
  EXPECT_EQ(s.evals("focus"), 1u);
  s.toggle();
  s.toggle();
  // The menu has been opened three times so far: for the keys, for the scrim and by the first of
  // the last two toggles. The closing toggle adds nothing.
  EXPECT_EQ(s.evals("focus_menu"), 3u);

  // Each action closes the menu and acts on the current memory.
  s.toggle();
  s.click(s.page.by_id("memory-make-default"));
  // "m1" is the selected memory and "m0" the default, so this shows that the action takes the
  // selected one.
  EXPECT_EQ(s.made_default, std::vector<std::string>{"m1"});
  EXPECT_EQ(s.page.by_id("mem-switch-menu"), nullptr);
  const struct {
    std::string id;
    app::Modal want;
  } dialogs[] = {{"memory-rename", app::modal::RenameMemory{"m1"}},
                 {"memory-absorb", app::modal::AbsorbMemory{"m1"}},
                 {"memory-forget", app::modal::ForgetMemory{"m1"}}};
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.id);
    // Clears the previous row's dialog, so that the modal found afterwards was set by this click.
    s.act([&] { s.ui->modal.set(app::modal::None{}); });
    s.toggle();
    // The count keeps growing across rows, so each row compares with its value just before the
    // click.
    const std::size_t opened = s.evals("open_dialog");
    s.click(s.page.by_id(d.id));
    EXPECT_EQ(s.ui->modal.peek(), d.want);
    EXPECT_EQ(s.evals("open_dialog"), opened + 1);
    EXPECT_EQ(s.page.by_id("mem-switch-menu"), nullptr);
  }
}

TEST(MemorySwitcher, PickingAMemoryLoadsItEvenTheCurrentOne) {
  Switcher s;
  auto made = s.runtime->create_memory("Work", Token::none());
  ASSERT_TRUE(made) << made.error();
  // Creation selects the new memory; the catalogue follows the runtime.
  s.catalogue();
  s.show();
  const std::string current = s.ui->memory_state.peek().catalogue->selected_memory;
  EXPECT_EQ(current, *made);
  for (const std::string& target : {s.memory_id, current}) {
    SCOPED_TRACE(target);
    s.toggle();
    const Node* item = nullptr;
    for (const Node* n : s.page.by_class("mem-menu-item")) {
      // Action items have no memory id and are passed over. If the target is missing, item stays
      // null and click() reports it.
      if (const std::string* id = n->attr("data-memory"); id != nullptr && *id == target) item = n;
    }
    const std::uint64_t before = s.ui->generation.peek();
    s.click(item);
    EXPECT_EQ(s.page.by_id("mem-switch-menu"), nullptr);
    // The generation goes up with the click itself, before any result is awaited, so the
    // difference is exactly one at this point.
    EXPECT_EQ(s.ui->generation.peek(), before + 1);  // a load began
    // The load is over only when the state is loaded and its catalogue names the target. Checking
    // just the loaded flag could accept the state left by the memory shown before.
    ASSERT_TRUE(s.pump_until([&] {
      const auto& state = s.ui->memory_state.peek();
      return state.loaded() && state.catalogue && state.catalogue->selected_memory == target;
    }));
  }
}


// ---- the memory forms --------------------------------------------------------------

// The dialog host over the runtime's memories: the profile's memory and "Work",
// created second (so selected).
struct Forms : Views {
  std::string work;
  // The second memory is created before catalogue() runs, so the dialogs know both. Without it the
  // profile has a single memory, the case in which forgetting is refused.
  explicit Forms(bool with_work = true) {
    if (with_work) {
      auto made = runtime->create_memory("Work", Token::none());
      EXPECT_TRUE(made) << (made ? "" : made.error());
      work = made ? *made : std::string();
    }
    catalogue();
    mount(platform::reactive::component<overlays::Overlays>());
  }
  void open(app::Modal modal) {
    act([&] { ui->open_dialog(std::move(modal)); });
  }
  // Reads the runtime afresh and not the interface's copy, so a check sees what was really stored.
  // "(gone)" means the list was read and lacks the id; "(unreadable)" means there was no list.
  std::string name_in_runtime(const std::string& id) const {
    auto listed = runtime->catalogue(Token::none());
    if (!listed) return "(unreadable)";
    for (const auto& m : listed->memories) {
      if (m.id == id) return m.name;
    }
    return "(gone)";
  }
  bool disabled(std::string_view id) const { return attr(page.by_id(id), "disabled") != "(none)"; }
  // Gives a memory model access, which absorbing requires of the receiver. A memory in this
  // fixture has none by default, and the refusal tests depend on that.
  void configure_inference(const std::string& id) {
    memory_domain::config::MemoryConfig c = memory_domain::config::MemoryConfig::entity_wiki();
    c.model_access = memory_domain::config::ModelAccess::kConfigured;
    ASSERT_TRUE(runtime->configure(id, c, Token::none()));
  }
};

TEST(MemoryForms, RenameSendsTheTrimmedName) {
  // The three rows differ in who stops the name. Spaces around it are trimmed and the name is
  // saved; only spaces never leaves the form; 81 characters get past the form, whose button stays
  // enabled, and the runtime refuses them.
  const struct {
    std::string_view name;
    std::string typed;
    bool save_enabled;
    std::string stored;  // the runtime's name afterwards
    std::string notice;
    bool closed;
  } cases[] = {
      {"spaces around", "  Trip  ", true, "Trip", "", true},
      {"only spaces", "   ", false, "Work", "", false},
      {"longer than the field allows", std::string(81, 'x'), true, "Work",
       std::string(vovi_memory_runtime::manage::kInvalidName), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Forms f;
    f.open(app::modal::RenameMemory{f.work});
    const Node* field = f.page.by_id("memory-name");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value, std::optional<std::string>("Work"));
    EXPECT_EQ(f.attr(field, "maxlength"), "80");
    EXPECT_FALSE(f.disabled("memory-rename-save"));
    // Typing through the page does not apply maxlength, so the 81 characters arrive whole although
    // the field states 80.
    f.page.type_text(*field, c.typed);
    f.main.run_pending();
    EXPECT_EQ(!f.disabled("memory-rename-save"), c.save_enabled);
    // Enter in the field submits even when the button is disabled.
    const auto submitted = f.page.dispatch(*f.page.by_class("dialog-content").front(), "submit");
    f.main.run_pending();
    EXPECT_TRUE(submitted.prevented);
    // With the button disabled the submit starts no task, so there is nothing to wait for and the
    // checks below can run at once.
    if (c.save_enabled) {
      ASSERT_TRUE(f.pump_until([&] {
        return std::holds_alternative<app::modal::None>(f.ui->modal.peek()) || !f.ui->notice.peek().empty();
      }));
    }
    EXPECT_EQ(f.name_in_runtime(f.work), c.stored);
    EXPECT_EQ(f.ui->notice.peek(), c.notice);
    EXPECT_EQ(std::holds_alternative<app::modal::None>(f.ui->modal.peek()), c.closed);
    // A sync is asked for only when the rename went through.
    EXPECT_EQ(f.syncs, c.closed ? 1 : 0);
    if (!c.closed) {
      // After a refusal the button has to become usable again so that the user can correct the
      // name. For the blank name it was disabled all along and the wait ends at once.
      ASSERT_TRUE(f.pump_until([&] { return f.disabled("memory-rename-save") != c.save_enabled; }));
    }
  }
}

TEST(MemoryForms, CloseAndCancelOnlyDismissAndStayEnabledWhileWorking) {
  // The table holds plain function pointers, so the lambdas capture nothing. Forgetting waits for
  // the selection lock and absorbing for the account lock; holding that lock keeps the call
  // unfinished for as long as the test needs. Rename has no lock, and its row checks only that the
  // dialog can be dismissed.
  const struct {
    app::Modal (*modal)(std::string id);
    std::string confirm;
    // The runtime lock the call waits for, held by the test; none: not started.
    vovi_memory_runtime::manage::Guard (*hold)(vovi_memory_runtime::MemoryRuntime& runtime);
    std::string notice;
  } cases[] = {
      {[](std::string id) { return app::Modal(app::modal::RenameMemory{std::move(id)}); }, "memory-rename-save",
       nullptr, ""},
      {[](std::string id) { return app::Modal(app::modal::ForgetMemory{std::move(id)}); }, "memory-forget-confirm",
       [](vovi_memory_runtime::MemoryRuntime& r) { return *r.lock_selection(Token::none()); }, "Memory forgotten"},
      {[](std::string id) { return app::Modal(app::modal::AbsorbMemory{std::move(id)}); }, "memory-absorb-confirm",
       [](vovi_memory_runtime::MemoryRuntime& r) { return *r.lock_account(Token::none()); },
       std::string(vovi_memory_runtime::manage::kNeedModelAccess)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirm);
    for (const std::string_view button : {"Close dialog", "Cancel"}) {
      SCOPED_TRACE(std::string(button));
      Forms f;
      f.open(c.modal(f.work));
      // Declared after f, so the lock is released before the fixture is torn down, also when an
      // ASSERT leaves the test early. Otherwise the runtime would go down with a call still
      // waiting on it.
      vovi_memory_runtime::manage::Guard held;
      if (c.hold != nullptr) {
        // The lock must be taken before the click; after it the call could already be finished and
        // the working state would never be seen.
        held = c.hold(*f.runtime);
        f.click(f.page.by_id(c.confirm));
        EXPECT_TRUE(f.disabled(c.confirm));  // working
      }
      const Node* close = button == "Cancel" ? f.page.by_text("Cancel") : f.page.by_label("Close dialog");
      ASSERT_NE(close, nullptr);
      // Only the confirm button is blocked while the call runs. The user can always leave the
      // dialog.
      EXPECT_EQ(f.attr(close, "disabled"), "(none)");
      f.click(close);
      EXPECT_TRUE(std::holds_alternative<app::modal::None>(f.ui->modal.peek()));
      EXPECT_EQ(f.page.by_id(c.confirm), nullptr);
      if (c.hold == nullptr) continue;
      // The call runs on to its end once the lock is free; its outcome is
      // told, and it closes no dialog opened since.
      f.open(app::modal::Shortcuts{});
      held.reset();
      ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
      // No memory was given model access here, so absorbing ends in the runtime's refusal, while
      // forgetting succeeds although its dialog was dismissed.
      EXPECT_EQ(f.ui->notice.peek(), c.notice);
      EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::Shortcuts{}));
    }
  }
}

TEST(MemoryForms, ForgetAMemoryOrKeepTheLastOne) {
  {
    Forms f;
    f.open(app::modal::ForgetMemory{f.work});
    const Node* title = f.page.by_class("dialog-heading").front()->children.front();
    EXPECT_EQ(title->text_content(), "Forget \u201CWork\u201D?");
    // An empty value means the attribute is present: focus starts on Cancel, so a key pressed by
    // habit does not forget the memory.
    EXPECT_EQ(f.attr(f.page.by_text("Cancel"), "autofocus"), "");
    // A double click starts one task.
    f.act([&] {
      f.page.click(*f.page.by_id("memory-forget-confirm"));
      f.page.click(*f.page.by_id("memory-forget-confirm"));
    });
    ASSERT_TRUE(f.pump_until([&] { return f.syncs > 0; }));
    EXPECT_EQ(f.ui->notice.peek(), "Memory forgotten");
    EXPECT_TRUE(std::holds_alternative<app::modal::None>(f.ui->modal.peek()));
    EXPECT_EQ(f.name_in_runtime(f.work), "(gone)");
    EXPECT_EQ(f.syncs, 1);
  }
  {
    // The switcher would disable this action for a single memory, but the dialog can be opened
    // without it. The runtime then refuses, and the dialog stays open with its button usable
    // again.
    Forms f(false);
    f.open(app::modal::ForgetMemory{f.memory_id});
    f.click(f.page.by_id("memory-forget-confirm"));
    ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
    EXPECT_EQ(f.ui->notice.peek(), "Vovi needs one memory. Create another before you forget this one.");
    EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::ForgetMemory{f.memory_id}));
    ASSERT_TRUE(f.pump_until([&] { return !f.disabled("memory-forget-confirm"); }));
    EXPECT_EQ(f.syncs, 0);
  }
}

TEST(MemoryForms, ActionsWithoutAConnectionDoNothing) {
  Views v(false);
  // The catalogue is still filled from the runtime, so the dialogs can show the memory's name and
  // only the connection is absent.
  v.catalogue();
  v.mount(platform::reactive::component<overlays::Overlays>());
  for (const app::Modal& modal : {app::Modal(app::modal::RenameMemory{v.memory_id}),
                                  app::Modal(app::modal::ForgetMemory{v.memory_id})}) {
    v.act([&] { v.ui->open_dialog(modal); });
    v.act([&] {
      // One lambda serves both dialogs: where the rename button exists the form around it is
      // submitted, otherwise the forget button is clicked. Either way the dialog stays and no
      // notice appears.
      if (const Node* save = v.page.by_id("memory-rename-save")) {
        v.page.dispatch(*save->parent->parent, "submit");
      } else {
        v.page.click(*v.page.by_id("memory-forget-confirm"));
      }
    });
    EXPECT_EQ(v.ui->modal.peek(), modal);
    EXPECT_EQ(v.ui->notice.peek(), "");
    EXPECT_EQ(v.attr(v.page.by_id("memory-forget-confirm"), "disabled"), "(none)");
  }
}

// A catalogue of "m0" (the source) and the named others, "m1", "m2", ...
void fake_catalogue(Views& v, std::vector<std::string> others) {
  vovi_memory_runtime::commands::MemoryCatalogue c;
  c.selected_memory = "m0";
  c.default_memory = "m0";
  // The source goes to the front, so the others are numbered from 1 in the order given. Repeating
  // a call with more names at the end keeps the earlier ids.
  others.insert(others.begin(), "Source");
  for (std::size_t i = 0; i < others.size(); ++i) {
    memory_domain::memory::MemoryMeta meta;
    meta.id = "m" + std::to_string(i);
    meta.name = others[i];
    c.memories.push_back(std::move(meta));
  }
  v.act([&] { v.ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue = c; }); });
}

TEST(MemoryForms, AbsorbListsTheOtherMemoriesByName) {
  // The options are sorted by name regardless of case and leave out the source: b, A, c with ids
  // m1, m2, m3 become A, b, c, and the first of them is the preselected target. Without a
  // catalogue both names are empty and nothing can be confirmed.
  const struct {
    std::string_view name;
    std::optional<std::vector<std::string>> others;  // none: no catalogue
    std::vector<std::string> options;                // id:name
    std::string target;
  } cases[] = {
      {"b, A and c", std::vector<std::string>{"b", "A", "c"}, {"m2:A", "m1:b", "m3:c"}, "A"},
      {"one other, named as markup", std::vector<std::string>{std::string(kScript)}, {"m1:" + std::string(kScript)},
       std::string(kScript)},
      {"no catalogue", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Views v;
    if (c.others) fake_catalogue(v, *c.others);
    v.mount(platform::reactive::component<memory_manage::AbsorbMemoryForm>(memory_manage::AbsorbMemoryFormProps{"m0"}));
    const Node* select = v.page.by_id("memory-absorb-into");
    ASSERT_NE(select, nullptr);
    std::vector<std::string> options;
    std::vector<std::string> selected;
    for (const Node* o : select->children) {
      options.push_back(v.attr(o, "value") + ":" + o->text_content());
      if (o->attr("selected") != nullptr) selected.push_back(v.attr(o, "value"));
    }
    EXPECT_EQ(options, c.options);
    // Exactly one option carries the selection, or none when the list is empty.
    EXPECT_EQ(selected.size(), c.options.empty() ? 0u : 1u);
    const std::string source = c.others ? "\u201CSource\u201D" : "\u201C\u201D";
    const std::string target = "\u201C" + c.target + "\u201D";
    EXPECT_EQ(v.page.by_class("dialog-heading").front()->children.front()->text_content(), "Absorb " + source);
    EXPECT_NE(v.page.by_text("The chats in " + source + " move to " + target +
                             ", which learns from them again and keeps its name. New chats start in " + target +
                             " right away."),
              nullptr);
    EXPECT_NE(v.page.by_text("Once " + target + " has learned every chat and synced, " + source +
                             " is forgotten on every device signed in to your account. Until then both stay on this "
                             "device."),
              nullptr);
    EXPECT_EQ(v.attr(v.page.by_id("memory-absorb-confirm"), "disabled") != "(none)", c.options.empty());
    EXPECT_EQ(v.page.serialize().find("<img"), std::string::npos);
  }

  // A choice moves the selection and the target names; a later catalogue
  // does not choose again.
  Views v;
  fake_catalogue(v, {"b", "A"});
  v.mount(platform::reactive::component<memory_manage::AbsorbMemoryForm>(memory_manage::AbsorbMemoryFormProps{"m0"}));
  platform::json::Object d;
  d.insert_or_assign("value", "m1");
  // The form reads the chosen id from the event's "value", so the event has to carry it.
  v.page.dispatch(*v.page.by_id("memory-absorb-into"), "change", platform::json::Value(std::move(d)));
  v.main.run_pending();
  EXPECT_NE(v.page.by_text("Once \u201Cb\u201D has learned every chat and synced, \u201CSource\u201D is forgotten on "
                           "every device signed in to your account. Until then both stay on this device."),
            nullptr);
  // "0" sorts ahead of the others and would be the first choice if the form picked anew. The
  // user's choice, m1, has to stay selected.
  fake_catalogue(v, {"b", "A", "0"});
  for (const Node* o : v.page.by_id("memory-absorb-into")->children) {
    EXPECT_EQ(o->attr("selected") != nullptr, v.attr(o, "value") == "m1") << v.attr(o, "value");
  }
}

TEST(MemoryForms, AbsorbSwitchesToTheReceiverThenSaysSo) {
  {
    // The receiver cannot learn without model access: the runtime's text.
    Forms f;
    f.open(app::modal::AbsorbMemory{f.work});
    f.click(f.page.by_id("memory-absorb-confirm"));
    ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
    EXPECT_EQ(f.ui->notice.peek(), vovi_memory_runtime::manage::kNeedModelAccess);
    EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::AbsorbMemory{f.work}));
    ASSERT_TRUE(f.pump_until([&] { return !f.disabled("memory-absorb-confirm"); }));
  }
  Forms f;
  // Has to be done before confirming. The only difference from the refused case above is that the
  // receiver now has model access.
  f.configure_inference(f.memory_id);
  // "Work" was created last and is selected, so the only other memory, the profile's first, is the
  // one offered as receiver.
  const std::string receiver = memory_manage::name_of(*f.ui, f.memory_id);
  f.open(app::modal::AbsorbMemory{f.work});
  const std::uint64_t generation = f.ui->generation.peek();
  f.click(f.page.by_id("memory-absorb-confirm"));
  ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), "Absorbing \u201CWork\u201D. It is forgotten once \u201C" + receiver +
                                     "\u201D has learned its chats.");
  EXPECT_TRUE(std::holds_alternative<app::modal::None>(f.ui->modal.peek()));
  EXPECT_GT(f.ui->generation.peek(), generation);  // a load began with the notice
  EXPECT_EQ(f.syncs, 1);
  // The load that began with the notice finishes later. The interface must end up on the receiver,
  // and the check after it shows that the runtime's own selection has moved as well.
  ASSERT_TRUE(f.pump_until([&] {
    const auto& state = f.ui->memory_state.peek();
    return state.loaded() && state.catalogue && state.catalogue->selected_memory == f.memory_id;
  }));
  EXPECT_EQ(*f.runtime->selected_id(Token::none()), f.memory_id);
}

}  // namespace
}  // namespace ostrel_vovi
