/*
 * Exercises the navigator that lets a model walk the wiki through tool calls, from the tool
 * descriptions and argument binding up to whole sessions. run_wiki_tool answers a single call with
 * a text or an error. execute wraps it with the state of a session: the pages loaded so far, the
 * trail of steps, and the step and character budgets. Once either budget is spent the navigator
 * withdraws its tools and refuses further calls. Many expected texts are exact, because the model
 * reads them as they stand.
 */
#include "memory_retrieval/navigation.hpp"

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::navigation {
namespace {

using memory_domain::models::EntityKind;
using memory_domain::models::Message;
using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::models::Relation;
using memory_domain::models::Speaker;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::shared::SharedState;
using memory_domain::state::MemoryState;
using memory_llm::ToolCall;

// The slug is copied before the page is moved, as both go into the same call.
void put(MemoryState& state, WikiPage page) {
  std::string slug = page.slug;
  state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
}

// Sets no status, so the claim keeps the default of the record.
WikiClaim active(std::string id, std::string text) {
  WikiClaim c;
  c.id = std::move(id);
  c.text = std::move(text);
  return c;
}

// All messages belong to conversation "c1", the one the tests open their short-term memory on.
Message said(std::string id, Speaker role, std::string content) {
  Message m;
  m.id = std::move(id);
  m.conversation_id = "c1";
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Linked pages (me → atlas → oslo), a sensitive person, a plain notes page;
// a conversation of three turns: turn 2 forgotten, turn 3 without summary.
MemoryState fixture() {
  MemoryState state;
  WikiPage me = WikiPage::make("me", "The user", "Who the user is.", 1);
  me.kind = EntityKind::kMe;
  // The only link out of this page. With "me" loaded, follow_link can reach atlas at once but not
  // yet oslo.
  me.links = {"projects/atlas"};
  me.relations = {Relation{"works_on", "projects/atlas"}};
  // The updated turns of the pages set here are 3, 5, 2 and 4, so no two of them tie on recency.
  me.updated_turn = 3;
  put(state, me);
  WikiPage atlas = WikiPage::make("projects/atlas", "Atlas", "A mapping project.", 1);
  atlas.kind = EntityKind::kProject;
  atlas.claims = {active("clm_1", "Atlas ships kayak maps.")};
  atlas.links = {"places/oslo"};
  atlas.updated_turn = 5;
  put(state, atlas);
  WikiPage oslo = WikiPage::make("places/oslo", "Oslo", "Capital of Norway.", 1);
  oslo.kind = EntityKind::kPlace;
  oslo.updated_turn = 2;
  put(state, oslo);
  WikiPage sam = WikiPage::make("people/sam", "Sam", "A friend.", 1);
  sam.kind = EntityKind::kPerson;
  sam.sensitive = true;
  sam.updated_turn = 4;
  put(state, sam);
  put(state, WikiPage::make("notes/stories", "Stories", "Bedtime stories.", 1));

  // Each user message opens a turn, and its id is the key under which the turn's summary is
  // stored.
  state.messages = {said("u1", Speaker::kUser, "Tell me about kayaks"), said("a1", Speaker::kAssistant, "Kayaks."),
                    said("u2", Speaker::kUser, "A secret"), said("a2", Speaker::kAssistant, "Noted."),
                    said("u3", Speaker::kUser, "And canoes?"), said("a3", Speaker::kAssistant, "Canoes too.")};
  state.turn_summaries.insert_or_assign("u1", "Asked about kayaks.");
  // The summary of turn 2 is still stored, so if the turn tools hide it, that is due to the
  // deletion below and not to a missing text.
  state.turn_summaries.insert_or_assign("u2", "A secret.");
  // A deletion that names u2 as its source is what makes turn 2 count as forgotten.
  Observation forgotten;
  forgotten.id = "obs_1";
  forgotten.kind = ObservationKind::kDeletion;
  forgotten.source_message_ids = {"u2"};
  state.observations.push_back(forgotten);
  return state;
}

// The text must be valid JSON, since the parse result is used without a check.
json::Value args(std::string_view text) { return json::parse(text).value(); }

ToolCall call(std::string name, std::string_view arguments = "{}") {
  // Members of a braced list are evaluated from left to right, so name is still whole when the id
  // is built from it.
  return ToolCall{"call_" + name, std::move(name), args(arguments)};
}

// Folds result and error into one string, so that a table can hold either in a single column.
std::string shown(const tl::expected<WikiResult, std::string>& r) { return r ? r->text : "Error: " + r.error(); }

TEST(WikiToolSpecs, DescribeEveryParameterAsARequiredString) {
  const auto specs = wiki_tool_specs();
  ASSERT_EQ(specs.size(), 6u);
  const char* names[] = {"list_folder", "read_page", "search", "follow_link", "related", "recent"};
  // The order matters too: the navigator offers its tools in the order of this list.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(specs[i].name, names[i]);
  // Compared as text in the style of Python's json.dumps, with a blank after each colon and comma,
  // so the order of the keys is fixed as well.
  EXPECT_EQ(pyfmt::json_dumps(specs[0].parameters),
            R"({"type": "object", "additionalProperties": false, "required": ["path"], "properties": {"path": )"
            R"({"type": "string", "description": "Folder path without trailing slash, e.g. \"projects\" or )"
            R"(\"projects/lighthouse\"; \"\" is the root."}}})");
  EXPECT_EQ(specs[5].parameters.object().find("required")->array().at(0).string(), "kind");
  EXPECT_EQ(specs[2].description,
            "Keyword search over your LONG-TERM memory: every wiki page, i.e. what you know about the user from all "
            "past conversations. Returns matching page slugs with one-line summaries; read_page the ones you need. "
            "Matches words, not meaning: try synonyms (kids / children / sons).");
}

// Error texts have the form of Python's TypeError for a method call, and values that are not
// strings are shown as Python's str would show them: null becomes None and 2.50 becomes 2.5.
TEST(Bind, ReportsLikePython) {
  const struct {
    std::string_view arguments;
    bool may_be_missing;
    std::string expected;
  } cases[] = {
      {R"({"slug": "me"})", false, "me"},
      {R"({"slug": 5})", false, "5"},
      {R"({"slug": 2.50})", false, "2.5"},
      {R"({"slug": null})", false, "None"},
      {R"({"slug": ["a", true]})", false, "['a', True]"},
      {R"({})", true, ""},
      {R"({})", false, "Error: WikiNavigator._read_page() missing 1 required positional argument: 'slug'"},
      {R"({"x": 1, "slug": "me", "y": 2})", false,
       "Error: WikiNavigator._read_page() got an unexpected keyword argument 'x'"},
      {R"({"slug": "me", "y": 2, "x": 1})", false,
       "Error: WikiNavigator._read_page() got an unexpected keyword argument 'y'"},
      {R"({"x": 1})", false, "Error: WikiNavigator._read_page() got an unexpected keyword argument 'x'"},
  };
  // An unexpected argument is reported ahead of a missing one, as {"x": 1} shows, and of several
  // unexpected ones the first in the order of the call is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The method name in the message is built from the tool name: read_page becomes
    // WikiNavigator._read_page().
    const auto r = bind("read_page", "slug", c.may_be_missing, args(c.arguments));
    EXPECT_EQ(r ? *r : "Error: " + r.error(), c.expected);
  }
}

TEST(RunWikiTool, EachToolAndItsErrors) {
  const MemoryState state = fixture();
  const auto& wiki = state.wiki;
  // "me" counts as loaded from the start, so reading it gives only a notice. All six wiki tools
  // are named because the default offer leaves out related and recent.
  WikiNavigator nav(SharedState(state), 8, 24000, {"me"}, std::vector<std::string>{"list_folder", "read_page",
                                                                                       "search", "follow_link",
                                                                                       "related", "recent"});
  // Builds the expected listing from the wiki itself: at most 12 entities, one line each, with no
  // newline at the end.
  const auto recent_all = [&](std::optional<EntityKind> kind) {
    std::string out;
    for (const WikiPage* p : wiki.recent(kind, 12)) out += (out.empty() ? "" : "\n") + wiki.entity_line(*p);
    return out;
  };
  // read_page trims blanks, slashes and a ".md" ending from the slug, while follow_link wants the
  // slug exactly as linked. For recent, "Person" matches regardless of case, but the words for
  // every kind do not: " all " works after trimming and "ALL" is an unknown kind.
  const struct {
    std::string_view tool;
    std::string_view arguments;
    std::string expected;
    std::vector<std::string> slugs;
  } cases[] = {
      {"list_folder", R"({})", *wiki.render_folder_index("", false), {}},
      {"list_folder", R"({"path": " /projects/ "})", *wiki.render_folder_index("projects", false), {}},
      {"list_folder", R"({"path": "nope"})", "Error: no folder 'nope'. Top-level folders: notes, people, places, projects",
       {}},
      {"read_page", R"({"slug": "projects/atlas.md"})", *wiki.render_page("projects/atlas"), {"projects/atlas"}},
      {"read_page", R"({"slug": "\t/projects/atlas/\n"})", *wiki.render_page("projects/atlas"), {"projects/atlas"}},
      {"read_page", R"({"slug": "me"})", "(page me is already in your context)", {}},
      {"read_page", R"({"slug": "projects/atlsa"})", "Error: no page 'projects/atlsa'. Did you mean: projects/atlas?",
       {}},
      {"read_page", R"({"slug": "zzzzzzzzzzzzzzzzzzzzzzzzzzzz"})",
       "Error: no page 'zzzzzzzzzzzzzzzzzzzzzzzzzzzz'. Use list_folder or search to find pages.", {}},
      {"read_page", R"({"slug": "x", "extra": 1})",
       "Error: WikiNavigator._read_page() got an unexpected keyword argument 'extra'", {}},
      {"search", R"({"query": "qqq"})", "No pages match 'qqq'.", {}},
      {"search", R"({})", "Error: WikiNavigator._search() missing 1 required positional argument: 'query'", {}},
      {"follow_link", R"({"slug": "projects/atlas"})", *wiki.render_page("projects/atlas"), {"projects/atlas"}},
      {"follow_link", R"({"slug": "places/oslo"})",
       "Error: 'places/oslo' is not linked from a page you have read; use read_page instead.", {}},
      {"follow_link", R"({"slug": "projects/atlas.md"})",
       "Error: 'projects/atlas.md' is not linked from a page you have read; use read_page instead.", {}},
      {"related", R"({"slug": "/me.md"})", *wiki.render_related("me"), {}},
      {"related", R"({"slug": "orgs/none"})", "Error: no page 'orgs/none'. Use search to find it.", {}},
      {"recent", R"({})", recent_all(std::nullopt), {}},
      {"recent", R"({"kind": " all "})", recent_all(std::nullopt), {}},
      {"recent", R"({"kind": "any"})", recent_all(std::nullopt), {}},
      {"recent", R"({"kind": "Person"})", recent_all(EntityKind::kPerson), {}},
      {"recent", R"({"kind": "ALL"})", "Error: unknown kind 'ALL' (person, org, project, place, topic)", {}},
      {"recent", R"({"kind": "org"})", "No entities yet.", {}},
      {"forget_all", R"({})", "Error: unknown tool forget_all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    // run_wiki_tool does not mark pages as loaded. That is why atlas is rendered in full on each
    // read in this table, and why its link to oslo still cannot be followed afterwards. It only
    // reports the slugs.
    const auto r = nav.run_wiki_tool(state, c.tool, args(c.arguments));
    EXPECT_EQ(shown(r), c.expected);
    // An error carries no slugs, so the last column of such rows is not looked at.
    if (r) {
      EXPECT_EQ(r->slugs, c.slugs);
    }
  }
}

TEST(RunWikiTool, SearchListsHitsWithPythonScores) {
  const MemoryState state = fixture();
  WikiNavigator nav(SharedState(state), 8, 24000, {});
  const auto r = nav.run_wiki_tool(state, "search", args(R"({"query": "kayak maps"})"));
  ASSERT_TRUE(r);
  bm25::Bm25Retriever retriever;
  // The same query with a limit of 6, run directly, supplies the score that the listing must show.
  const auto hits = retriever.retrieve("kayak maps", state, 6);
  ASSERT_EQ(hits.pages.size(), 1u);
  EXPECT_EQ(r->text, "- [projects/atlas] Atlas (score " + pyfmt::float_repr(hits.pages[0].score) +
                         "): A mapping project.");
  // A hit shows only the summary line and does not count as reading the page.
  EXPECT_TRUE(r->slugs.empty());
}

TEST(WikiNavigator, DefaultToolsAndTurnToolsAfterThem) {
  const MemoryState state = fixture();
  // With no list of names given, the navigator offers four of the six wiki tools.
  WikiNavigator plain(SharedState(state), 8, 100, {});
  std::vector<std::string> names;
  for (const auto& t : plain.tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_folder", "read_page", "search", "follow_link"}));

  // The names passed in only select: "recent" is given first but comes out after "search", in the
  // order of the tool list. The turn tools follow.
  WikiNavigator with_turns(SharedState(state), 8, 100, {}, std::vector<std::string>{"recent", "search"},
                           short_term::ShortTermMemory(state, "c1", {}));
  names.clear();
  for (const auto& t : with_turns.tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "recent", "get_turns", "search_turns"}));
  // Not offered: answered as an unknown tool, and it counts as a step.
  const Executed e = with_turns.execute(call("read_page", R"({"slug": "me"})"));
  EXPECT_EQ(e.text, "Error: unknown tool read_page");
  EXPECT_EQ(e.step.note, "unknown tool read_page");
  EXPECT_FALSE(e.step.ok);
  EXPECT_EQ(with_turns.trail().size(), 1u);
}

TEST(WikiNavigator, RecordsStepsAndLoadsPages) {
  const MemoryState state = fixture();
  // Starting with "me" loaded is what allows the first call to follow a link.
  WikiNavigator nav(SharedState(state), 8, 24000, {"me"});
  const Executed first = nav.execute(call("follow_link", R"({"slug": "projects/atlas"})"));
  const std::string page = *state.wiki.render_page("projects/atlas");
  EXPECT_EQ(first.text, page);
  // Sizes are counted in characters, not bytes.
  const auto chars = memory_domain::text::char_len(page);
  // On the first step the step's own size and the running total are equal.
  EXPECT_EQ(first.step, (NavStep{1, "follow_link", args(R"({"slug": "projects/atlas"})"), chars, chars, true, "",
                                 {"projects/atlas"}}));
  // Atlas is read now, so its link to Oslo can be followed.
  const Executed second = nav.execute(call("follow_link", R"({"slug": "places/oslo"})"));
  EXPECT_TRUE(second.step.ok);
  EXPECT_EQ(second.step.step, 2u);
  // A page is sent in full only once. The repeat costs just the 45 characters of the notice and
  // lists no slug.
  const Executed again = nav.execute(call("read_page", R"({"slug": "places/oslo"})"));
  EXPECT_EQ(again.text, "(page places/oslo is already in your context)");
  EXPECT_TRUE(again.step.slugs.empty());
  EXPECT_EQ(nav.loaded(), (std::set<std::string>{"me", "places/oslo", "projects/atlas"}));
  EXPECT_EQ(nav.trail().size(), 3u);
  // The running total of the last step always has to agree with the navigator's own count.
  EXPECT_EQ(nav.loaded_chars(), nav.trail().back().total_chars);
  EXPECT_FALSE(nav.stop_reason());
  EXPECT_EQ(json::to_text(to_json(nav.trail()[2])),
            R"({"step":3,"tool":"read_page","args":{"slug":"places/oslo"},"chars":45,"total_chars":)" +
                std::to_string(nav.loaded_chars()) + R"(,"ok":true,"note":"","slugs":[]})");
}

TEST(WikiNavigator, TextBudgetCutsAtTheRemainderAndStops) {
  const MemoryState state = fixture();
  const std::string page = *state.wiki.render_page("projects/atlas");
  const std::uint64_t page_chars = memory_domain::text::char_len(page);
  const std::string error = "Error: unknown tool nope";  // 24 characters
  // Room for the page and for exactly one of the error texts.
  WikiNavigator nav(SharedState(state), 8, page_chars + 24, {});
  EXPECT_EQ(nav.execute(call("read_page", R"({"slug": "projects/atlas"})")).text, page);
  // Uses the budget up to the last character without stopping: only a text that does not fit ends
  // the navigation.
  const Executed exact = nav.execute(call("nope"));
  EXPECT_EQ(exact.text, error);  // exactly the remainder: not cut
  EXPECT_FALSE(nav.stop_reason());
  // Nothing is left, so the whole error text is cut away and only the two notices remain. The note
  // still tells what went wrong.
  const Executed cut = nav.execute(call("nope"));
  EXPECT_EQ(cut.text,
            "\n[…truncated: context budget used up]\n\n[Navigation finished (budget). Answer now with what you have.]");
  EXPECT_EQ(cut.step.note, "unknown tool nope; budget exhausted");
  EXPECT_EQ(cut.step.chars, 37u);  // the cut notice counts; the finished notice does not
  // The cut notice is charged even though the budget is spent, so the total ends 37 above the
  // limit.
  EXPECT_EQ(nav.loaded_chars(), page_chars + 24 + 37);
  EXPECT_EQ(nav.stop_reason(), StopReason::kBudget);
  // An empty offer is what tells run_tool_loop_checked that the next round is the last.
  EXPECT_TRUE(nav.tools().empty());

  // A success cut part-way keeps its first characters and notes the budget alone.
  WikiNavigator small(SharedState(state), 8, 5, {});
  const Executed part = small.execute(call("read_page", R"({"slug": "places/oslo"})"));
  EXPECT_EQ(part.text.substr(0, 5), state.wiki.render_page("places/oslo")->substr(0, 5));
  // 5 characters of the page plus the 37 of the cut notice.
  EXPECT_EQ(part.step.chars, 5u + 37u);
  EXPECT_EQ(part.step.note, "budget exhausted");
  EXPECT_TRUE(part.step.ok);
}

TEST(WikiNavigator, HugeBudgetsDoNotOverflow) {
  const MemoryState state = fixture();
  // With both limits at the largest uint64, adding to either would wrap round to a small number
  // and could look like a spent budget. One normal step without a stop reason rules that out.
  WikiNavigator nav(SharedState(state), UINT64_MAX, UINT64_MAX, {});
  const Executed e = nav.execute(call("list_folder"));
  EXPECT_TRUE(e.step.ok);
  EXPECT_FALSE(nav.stop_reason());
}

TEST(WikiNavigator, StepBudget) {
  const MemoryState state = fixture();
  // With no steps allowed, the navigator is stopped before its first call.
  WikiNavigator none(SharedState(state), 0, 24000, {});
  EXPECT_TRUE(none.tools().empty());
  EXPECT_EQ(none.stop_reason(), StopReason::kMaxSteps);
  const Executed skipped = none.execute(call("recent"));
  EXPECT_EQ(skipped.text, "Not executed: navigation stopped (max_steps). Answer with what you have.");
  // The refusal text is 72 characters long, but the running total stays 0: a skipped call is not
  // charged. It bears the number the next step would have had, yet does not enter the trail.
  EXPECT_EQ(skipped.step, (NavStep{1, "recent", json::Object{}, 72, 0, false, "skipped", {}}));
  EXPECT_TRUE(none.trail().empty());

  WikiNavigator eight(SharedState(state), 8, 24000, {});
  // "recent" is not in the default offer, so each of these calls ends in an error text, and each
  // still uses up a step.
  for (int i = 1; i <= 7; ++i)
    EXPECT_EQ(eight.execute(call("recent")).text.find("[Navigation finished"), std::string::npos);
  // The eighth call is still answered, with the closing notice added to its text.
  const Executed last = eight.execute(call("recent"));
  EXPECT_TRUE(last.text.ends_with("\n\n[Navigation finished (max_steps). Answer now with what you have.]"));
  // The closing notice is 67 characters long, including its two newlines, and is not part of the
  // step's size.
  EXPECT_EQ(last.step.chars, memory_domain::text::char_len(last.text) - 67);
  EXPECT_EQ(eight.stop_reason(), StopReason::kMaxSteps);
  const std::uint64_t loaded = eight.loaded_chars();
  // Numbered 9 although the trail stays at 8 entries; neither the trail nor the total changes any
  // more.
  const Executed ninth = eight.execute(call("read_page", R"({"slug": "me"})"));
  EXPECT_EQ(ninth.step.note, "skipped");
  EXPECT_EQ(ninth.step.step, 9u);
  EXPECT_EQ(ninth.step.total_chars, loaded);
  EXPECT_EQ(eight.trail().size(), 8u);
  EXPECT_EQ(eight.loaded_chars(), loaded);
}

TEST(WikiNavigator, TurnToolsSeeSummariesWrittenSince) {
  const SharedState shared(fixture());
  // The short-term memory is built while the state has no summary for turn 3, so the second
  // get_turns below shows whether later commits are seen.
  WikiNavigator nav(shared, 8, 24000, {}, std::nullopt,
                    shared.read([](const MemoryState& s) { return short_term::ShortTermMemory(s, "c1", {}); }));
  const auto get = call("get_turns", R"({"from": 1, "to": 3, "detail": "summary"})");
  // Turn 2 shows a removal line in place of its stored summary, and turn 3 falls back to the
  // user's own message.
  EXPECT_EQ(nav.execute(get).text,
            "1: Asked about kayaks.\n2: [removed at the user's request]\n3: (no summary) user: And canoes?");
  // Commits through the same shared state that the navigator holds.
  shared.commit([](MemoryState& s) {
    s.turn_summaries.insert_or_assign("u3", "Asked about canoes.");
    return 0;
  });
  EXPECT_EQ(nav.execute(get).text, "1: Asked about kayaks.\n2: [removed at the user's request]\n3: Asked about canoes.");
  const Executed bad = nav.execute(call("get_turns", R"({"from": "x", "to": 2})"));
  EXPECT_EQ(bad.text, "Error: from and to must be turn numbers");
  // "secret" occurs in the message and the summary of turn 2, but a forgotten turn must not be
  // found either.
  EXPECT_TRUE(nav.execute(call("search_turns", R"({"query": "secret"})")).text.starts_with("No turns match"));
  // Without turn tools the same name is unknown.
  WikiNavigator wiki_only(shared, 8, 24000, {});
  EXPECT_EQ(wiki_only.execute(get).text, "Error: unknown tool get_turns");
}

TEST(WikiNavigator, ArgumentsOfAnyShapeEndAsErrorTexts) {
  const MemoryState state = fixture();
  // 100 steps and an unlimited text budget, so none of the calls below is refused for lack of
  // either.
  WikiNavigator nav(SharedState(state), 100, UINT64_MAX, {});
  json::Object huge_slug;
  // A slug of 1 MiB, which also has to pass through the search for similar page names.
  huge_slug.insert_or_assign("slug", std::string(1 << 20, 'q'));
  const struct {
    std::string_view name;
    json::Value arguments;
  } cases[] = {
      {"read_page", json::Value(json::Array{json::Value(1)})},
      {"read_page", args(R"({"slug": {"a": [1, {"b": null}]}})")},
      {"read_page", huge_slug},
      {"search", args(R"({"query": 12})")},
      {"list_folder", args(R"({"path": [[[]]]})")},
      {"get_turns", args(R"({"from": 1})")},
  };
  // Covers an array in place of the argument object, nested values where a string is expected, and
  // a turn tool on a navigator without turn tools.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Executed e = nav.execute(ToolCall{"id", std::string(c.name), c.arguments});
    EXPECT_FALSE(e.text.empty());
  }
  // Every malformed call still counts as a step.
  EXPECT_EQ(nav.trail().size(), 6u);
  // The note holds the error without the "Error: " prefix that the text has.
  EXPECT_TRUE(nav.trail()[2].note.starts_with("no page 'qqqq"));
}

}  // namespace
}  // namespace memory_retrieval::navigation
