/*
 * Builds a small memory state, asks ContextBuilder for the responder's context, and compares the
 * sections, the system prompt and the JSON summary with expected values. One fixture state feeds
 * most tests, and each case changes only the config, the conversation or the scope, so a
 * difference in the result comes from that change. The free functions entity_retrieval and
 * recent_window are also called directly, on states built in the test. Many expected values depend
 * on the fixture's exact texts, statuses and message order, so an edit there has to be carried
 * through the tests.
 */
#include "memory_pipeline/context.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/json/write.hpp>

#include "memory_pipeline/prompts.hpp"

namespace memory_pipeline::context {
namespace {

using memory_domain::audience::NoteStatus;
using memory_domain::audience::Scope;
using memory_domain::audience::ViewerNote;
using memory_domain::config::MemoryConfig;
using memory_domain::config::RetrievalStrategy;
using memory_domain::models::Conversation;
using memory_domain::models::EntityKind;
using memory_domain::models::Message;
using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::models::ObservationStatus;
using memory_domain::models::Reflection;
using memory_domain::models::ReflectionStatus;
using memory_domain::models::Speaker;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::state::MemoryState;

// Takes the page by value and copies its slug before the move, so the key never depends on an
// object that is being moved from. A second page with the same slug replaces the first.
void put_page(MemoryState& state, WikiPage page) {
  std::string slug = page.slug;
  state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
}

// Messages count as observed unless the caller says otherwise, so the fixture marks just the few
// that the observer has not yet processed.
Message in(std::string conversation, std::string id, Speaker role, std::string content, bool observed = true) {
  Message m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.role = role;
  m.content = std::move(content);
  m.observed = observed;
  return m;
}

// Folders with a pinned page, a sensitive person, pending and promoted
// reflections, open and reflected observations, the live conversation c1
// (turn 2 forgotten, turn 3 without summary) and an imported conversation c2
// with an unobserved long message.
MemoryState memory_fixture() {
  MemoryState state;
  WikiPage user = WikiPage::make("people/user", "The user", "Who the user is.", 1);
  // One claim object is reused for the three pages. push_back copies it, so id and text have to be
  // set again before each push, while its other fields carry over.
  WikiClaim c;
  c.id = "clm_u1";
  c.text = "The user paddles a red kayak.";
  user.claims.push_back(c);
  user.links = {"projects/atlas"};
  put_page(state, user);
  WikiPage atlas = WikiPage::make("projects/atlas", "Atlas", "A mapping project about kayak routes.", 1);
  c.id = "clm_a1";
  c.text = "Atlas maps kayak routes.\n\nIt started in May.";
  atlas.claims.push_back(c);
  atlas.kind = EntityKind::kProject;
  put_page(state, atlas);
  WikiPage sam = WikiPage::make("people/sam", "Sam", "The user's son.", 1);
  sam.kind = EntityKind::kPerson;
  // Sam's claim also contains the word kayak, so his page matches the kayak queries by text. Where
  // a test expects him to be missing, it is a filter that removed him and not a lack of matches.
  sam.sensitive = true;
  c.id = "clm_s1";
  c.text = "Sam likes kayak trips.";
  sam.claims.push_back(c);
  put_page(state, sam);

  Reflection r;
  r.id = "ref_1";
  r.text = "The user prefers mornings.";
  r.kind = ObservationKind::kPreference;
  state.reflections.push_back(r);
  // ref_2 keeps the text and kind of ref_1 and differs in id and status, so a test that sees one
  // reflection line proves the choice was made by status.
  r.id = "ref_2";
  r.status = ReflectionStatus::kPromoted;
  state.reflections.push_back(r);
  Observation o;
  o.id = "obs_1";
  o.text = "The user bought a paddle.";
  o.kind = ObservationKind::kEvent;
  o.speaker = Speaker::kUser;
  state.observations.push_back(o);
  // obs_2 likewise repeats obs_1 apart from id and status.
  o.id = "obs_2";
  o.status = ObservationStatus::kReflected;
  state.observations.push_back(o);
  Observation forget;
  forget.id = "obs_3";
  forget.kind = ObservationKind::kDeletion;
  forget.text = "Forget turn two.";
  // The deletion names the user message that opens the second turn. It is already reflected, so it
  // does not show among the open observations.
  forget.source_message_ids = {"u2"};
  forget.status = ObservationStatus::kReflected;
  state.observations.push_back(forget);

  Conversation live;
  live.id = "c1";
  live.title = "Kayaks";
  live.source = "live";
  state.conversations.push_back(live);
  Conversation imported;
  imported.id = "c2";
  imported.title = "Old chat";
  imported.source = "import";
  state.conversations.push_back(imported);

  // x1 of c2 stands between messages of c1, so windows, turn numbers and dropped counts come out
  // right only if messages are filtered by conversation. In c1 the user messages u1 to u4 open
  // turns 1 to 4.
  state.messages = {
      in("c1", "u1", Speaker::kUser, "Which kayak should I buy?"),
      in("c1", "a1", Speaker::kAssistant, "A touring kayak."),
      in("c1", "u2", Speaker::kUser, "A secret."),
      in("c1", "a2", Speaker::kAssistant, "Noted."),
      in("c2", "x1", Speaker::kUser, std::string(600, 'z'), false),
      in("c1", "u3", Speaker::kUser, "And a paddle?"),
      in("c1", "a3", Speaker::kAssistant, "Carbon.", false),
      in("c1", "u4", Speaker::kUser, "Which kayak should I buy again for Atlas?", false),
  };
  // Neither a conversation nor a role is set. The expected output shows such a message with "?" as
  // its title and "user" as its speaker.
  Message stray;
  stray.id = "s1";
  stray.content = "no conversation";
  state.messages.push_back(stray);
  // Summaries are keyed by the id of the user message that opens the turn. The forgotten u2 has
  // one as well, so it differs from u3, which has none.
  state.turn_summaries.insert_or_assign("u1", "Asked which kayak to buy → touring kayak.");
  state.turn_summaries.insert_or_assign("u2", "A secret.");

  ViewerNote note;
  note.id = "vn_1";
  note.handle = "sam";
  note.text = "Sam is learning to paddle.";
  note.status = NoteStatus::kApproved;
  state.viewer_notes.push_back(note);
  return state;
}

MemoryConfig base_config() {
  MemoryConfig config;
  // With a window of two messages most of c1 falls outside it, which is what makes the
  // this_conversation and recalled_turns sections appear.
  config.thresholds.keep_recent_messages = 2;
  return config;
}

// Expected prompts are put together from the loaded texts and not from literals, so rewording a
// prompt does not break these tests.
std::string prompt_text(std::string_view name) { return std::string(*prompts::load(name)); }

// Keeps the order of the sections, so comparing the names also checks the order in which they are
// rendered.
std::vector<std::string> section_names(const ResponderContext& ctx) {
  std::vector<std::string> out;
  for (const auto& s : ctx.sections) out.push_back(s.name);
  return out;
}

// Returns a pointer into ctx.sections, or null when no section has the name. The context has to
// outlive the pointer.
const ContextSection* section(const ResponderContext& ctx, std::string_view name) {
  for (const auto& s : ctx.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Rebuilds the memory part of the system prompt from the sections, independently of the builder.
// Without sections the result is the fixed note that memory is empty, not an empty string.
std::string rendered_sections(const ResponderContext& ctx) {
  std::string out;
  for (const auto& s : ctx.sections) out += "\n\n## " + std::string(heading(s.name)) + "\n" + s.text;
  return ctx.sections.empty() ? "\n\n(Memory is empty.)" : out;
}

ContextBuilder builder() { return ContextBuilder(std::make_shared<memory_retrieval::bm25::Bm25Retriever>()); }

TEST(ContextBuilder, Configurations) {
  const MemoryState state = memory_fixture();
  // The responder prompt comes first, then each named guide after a blank line. guides({}) is
  // therefore the responder prompt alone.
  const auto guides = [](std::vector<std::string_view> names) {
    std::string out = prompt_text("responder");
    for (auto n : names) out += "\n\n" + prompt_text(n);
    return out;
  };
  const struct {
    std::string name;
    // Applied to a fresh base config for each case, so no setting leaks from one case into the
    // next.
    std::function<void(MemoryConfig&)> set;
    std::optional<std::string> conversation;
    Scope scope;
    std::vector<std::string> sections;
    std::string guides;
  } cases[] = {
      {"upfront", [](MemoryConfig&) {}, "c1", {},
       {"wiki_index", "wiki_pages", "reflections", "observations", "other_conversations", "this_conversation",
        "recalled_turns"},
       guides({"short_term", "no_repeat", "wiki_search"})},
      {"upfront, short term off", [](MemoryConfig& c) { c.short_term.enabled = false; }, "c1", {},
       {"wiki_index", "wiki_pages", "reflections", "observations", "other_conversations"}, guides({"wiki_search"})},
      {"upfront without index or search",
       [](MemoryConfig& c) {
         // This case also uses c2, whose single message fits in the window. Hence neither a
         // this_conversation section nor the short-term guides are expected, although short-term
         // memory is still on.
         c.retrieval.include_index = false;
         c.retrieval.upfront_search = false;
       },
       "c2", {}, {"wiki_pages", "reflections", "observations", "other_conversations"}, guides({})},
      {"progressive", [](MemoryConfig& c) { c.retrieval.strategy = RetrievalStrategy::kProgressive; }, "c1", {},
       {"wiki_folders", "pinned_pages", "reflections", "observations", "other_conversations", "this_conversation",
        "recalled_turns"},
       guides({"navigation", "short_term", "no_repeat"})},
      {"progressive with entities",
       [](MemoryConfig& c) {
         c.retrieval.strategy = RetrievalStrategy::kProgressive;
         c.wiki.entities = true;
       },
       "c1", {},
       {"wiki_folders", "pinned_pages", "wiki_pages", "reflections", "observations", "other_conversations",
        "this_conversation", "recalled_turns"},
       guides({"navigation", "short_term", "no_repeat", "entities"})},
      {"upfront with entities", [](MemoryConfig& c) { c.wiki.entities = true; }, std::nullopt, {},
       {"wiki_index", "wiki_pages", "reflections", "observations", "other_conversations"},
       guides({"wiki_search", "entities"})},
      {"a scoped viewer", [](MemoryConfig&) {}, "c1", Scope{std::vector<std::string>{"sam"}, false},
       {"wiki_pages", "this_conversation", "recalled_turns", "viewer_notes"}, guides({"short_term", "no_repeat"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConfig config = base_config();
    c.set(config);
    // The query equals the text of u4, the newest message in c1, and it shares words with the
    // summary of turn 1, which can then be recalled.
    const ResponderContext ctx = builder().build_scoped(state, "Which kayak should I buy again for Atlas?", config, c.conversation, c.scope);
    EXPECT_EQ(section_names(ctx), c.sections);
    // Equality on the whole string shows that the prompt holds the guides and the sections and
    // nothing between or after them.
    EXPECT_EQ(ctx.system, c.guides + rendered_sections(ctx));
  }
}

TEST(ContextBuilder, UpfrontSectionsAndSummary) {
  const MemoryState state = memory_fixture();
  MemoryConfig config = base_config();
  const ResponderContext ctx = builder().build(state, "Which kayak should I buy again for Atlas?", config, "c1");
  // The lines are in slug order. The fixture inserted user, atlas and sam in that order, so
  // insertion order would fail here.
  EXPECT_EQ(section(ctx, "wiki_index")->text,
            "- [people/sam] Sam: The user's son.\n- [people/user] The user: Who the user is.\n"
            "- [projects/atlas] Atlas: A mapping project about kayak routes.");
  // Without entities the retriever's hits are shown as they come, the sensitive page too.
  std::vector<std::string> hits;
  for (const auto& h : ctx.retrieval.pages) hits.push_back(h.slug);
  EXPECT_EQ(section(ctx, "wiki_pages")->items, hits);
  // All three pages mention kayaks, so each of them is a hit.
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_EQ(section(ctx, "reflections")->text, "- [preference] The user prefers mornings.");
  EXPECT_EQ(section(ctx, "reflections")->items, (std::vector<std::string>{"ref_1"}));
  EXPECT_EQ(section(ctx, "observations")->text, "- [event, from user] The user bought a paddle.");
  // Cut to 500 characters without an ellipsis; a message without a conversation is another one's.
  EXPECT_EQ(section(ctx, "other_conversations")->text,
            "- [Old chat] user: " + std::string(500, 'z') + "\n- [?] user: no conversation");
  EXPECT_EQ(section(ctx, "other_conversations")->items, (std::vector<std::string>{"x1", "s1"}));
  // The window is the last two messages, pulled back to the first unobserved one.
  std::vector<std::string> recent;
  for (const auto& m : ctx.recent) recent.push_back(m.id);
  EXPECT_EQ(recent, (std::vector<std::string>{"a3", "u4"}));
  // The stored turn counts from zero while the text shown to the model counts from one: u4 is the
  // fourth user message, so 3 here and "Current turn: 4" below. The window starts at a3, which
  // belongs to turn 3, so turns 3–4 count as shown although u3 itself is outside the window.
  EXPECT_EQ(ctx.current_turn, 3u);
  EXPECT_EQ(section(ctx, "this_conversation")->text,
            "Current turn: 4. Only turns 3–4 are shown below as messages. Turns 1–2 are not in your context: if the "
            "user refers to anything said earlier in this conversation, look it up with get_turns or search_turns "
            "before answering.");
  EXPECT_EQ(section(ctx, "recalled_turns")->items, (std::vector<std::string>{"1"}));
  // c1 has seven messages and two are in the window, which leaves five. The messages x1 and s1 are
  // not counted.
  EXPECT_EQ(ctx.dropped_messages, 5u);

  const auto summary = platform::json::to_text(ctx.summary());
  // Only the start is compared, because the character counts that follow change with the texts.
  EXPECT_TRUE(summary.starts_with(R"({"strategy":"upfront","sections":[{"name":"wiki_index","chars":)")) << summary;
  // Nothing has been loaded after the first prompt, so the initial and the total count are the
  // same number.
  const std::string initial = std::to_string(ctx.total_chars());
  EXPECT_NE(summary.find(R"("recent_message_ids":["a3","u4"],"dropped_messages":5,"initial_chars":)" + initial +
                         R"(,"loaded_chars":0,"total_chars":)" + initial +
                         R"(,"steps":0,"rounds":1,"stopped":null,"trail":[],"current_turn":3})"),
            std::string::npos)
      << summary;

  // Without a limit the summary ends right after current_turn, as checked above; with one, a
  // budget object follows. The limit is large enough that nothing is trimmed or evicted.
  config.thresholds.max_context_tokens = 100000;
  const auto budgeted = platform::json::to_text(builder().build(state, "kayak", config, "c1").summary());
  EXPECT_NE(budgeted.find(R"("current_turn":3,"budget":{"max_tokens":100000,"tokens":)"), std::string::npos)
      << budgeted;
  EXPECT_TRUE(budgeted.ends_with(R"(,"trimmed":[],"evicted_messages":0,"overflow_messages":0}})")) << budgeted;
}

TEST(ContextBuilder, EntityWikiIndexAndRetrieval) {
  const MemoryState state = memory_fixture();
  MemoryConfig config = base_config();
  config.wiki.entities = true;
  const ResponderContext ctx = builder().build(state, "kayak", config, "c1");
  const std::string index = section(ctx, "wiki_index")->text;
  // In entity mode the index still lists the sensitive page, with a mark, while the check on the
  // hits below shows that retrieval leaves it out.
  EXPECT_NE(index.find("- [people/sam] Sam (person; sensitive)"), std::string::npos) << index;
  EXPECT_NE(index.find(state.wiki.entity_line(*state.wiki.page("projects/atlas"))), std::string::npos);
  // BM25 never brings the sensitive page.
  for (const auto& hit : ctx.retrieval.pages) EXPECT_NE(hit.slug, "people/sam");
}

TEST(ContextBuilder, EmptyMemoryUnderEachStrategy) {
  const MemoryState empty;
  MemoryConfig config = base_config();
  EXPECT_EQ(builder().build(empty, "hi", config, std::nullopt).system,
            prompt_text("responder") + "\n\n(Memory is empty.)");
  config.retrieval.strategy = RetrievalStrategy::kProgressive;
  // An unknown conversation id is not an error: it gives no current turn and no messages. The
  // navigation guide stays even when there is nothing to navigate, whereas the upfront strategy
  // above adds no guide to an empty memory.
  const ResponderContext ctx = builder().build(empty, "hi", config, "nope");
  EXPECT_EQ(ctx.system, prompt_text("responder") + "\n\n" + prompt_text("navigation") + "\n\n(Memory is empty.)");
  EXPECT_TRUE(ctx.sections.empty());
  EXPECT_FALSE(ctx.current_turn);
  EXPECT_EQ(ctx.dropped_messages, 0u);
  EXPECT_EQ(platform::json::to_text(ctx.summary()),
            R"({"strategy":"progressive","sections":[],"retrieval":{"query":"hi","pages":[]},)"
            R"("recent_message_ids":[],"dropped_messages":0,"initial_chars":)" +
                std::to_string(ctx.total_chars()) + R"(,"loaded_chars":0,"total_chars":)" +
                std::to_string(ctx.total_chars()) +
                R"(,"steps":0,"rounds":1,"stopped":null,"trail":[],"current_turn":null})");
}

TEST(ContextBuilder, PinnedPageIsShownOnceAndScopeKeepsOnlySharedPages) {
  MemoryState state = memory_fixture();
  MemoryConfig config = base_config();
  config.retrieval.strategy = RetrievalStrategy::kProgressive;
  config.wiki.entities = true;
  // The second slug names no page in the wiki. It is expected to drop out of ctx.pinned without an
  // error.
  config.retrieval.pinned_pages = {"projects/atlas", "missing/page"};
  const ResponderContext ctx = builder().build(state, "Atlas", config, "c1");
  EXPECT_EQ(ctx.pinned, (std::vector<std::string>{"projects/atlas"}));
  EXPECT_EQ(section(ctx, "pinned_pages")->text, *state.wiki.render_page("projects/atlas"));
  // The query names Atlas, so the page would be an obvious hit. It is left out because its full
  // text is already in the pinned section.
  for (const auto& hit : ctx.retrieval.pages) EXPECT_NE(hit.slug, "projects/atlas");

  // A viewer sees no person, no sensitive page and none of the host's layers.
  const ResponderContext scoped = builder().build_scoped(state, "Which kayak should I buy again for Atlas?", base_config(), "c1",
                                                         Scope{std::vector<std::string>{"Sam2"}, false});
  // Three pages match this query for the host, as the upfront test shows; for a viewer the user's
  // page and Sam's page go. The approved note is shown even though its handle is not the one in
  // the scope.
  EXPECT_EQ(section(scoped, "wiki_pages")->items, (std::vector<std::string>{"projects/atlas"}));
  EXPECT_EQ(section(scoped, "viewer_notes")->text, "- [sam] Sam is learning to paddle.");
  EXPECT_EQ(section(scoped, "viewer_notes")->items, (std::vector<std::string>{"vn_1"}));
  std::vector<std::string> kept;
  // The retrieval record is filtered too and not just the rendered section, since the summary
  // reports it.
  for (const auto& hit : scoped.retrieval.pages) kept.push_back(hit.slug);
  EXPECT_EQ(kept, (std::vector<std::string>{"projects/atlas"}));
}

TEST(EntityRetrieval, AtMostEightMentionHits) {
  MemoryState state;
  std::string query;
  const char* names[] = {"Anna", "Berit", "Carl", "Dora", "Erik", "Frida", "Gustav", "Hedda", "Ivar"};
  for (const char* name : names) {
    WikiPage p = WikiPage::make(std::string("people/") + name, name, "A person.", 1);
    p.kind = EntityKind::kPerson;
    put_page(state, p);
    // The separator keeps the names apart, so the query reads "Anna and Berit and" and so on
    // through nine people.
    query += std::string(name) + " and ";
  }
  const memory_retrieval::bm25::Bm25Retriever retriever;
  // Eight pages come back even with 0 as the last argument, and their score is 0.0, so mention
  // hits do not come out of that number.
  const auto r = entity_retrieval(retriever, state, query, 0);
  // A fatal check, since the lines below index into the list.
  ASSERT_EQ(r.pages.size(), 8u);
  EXPECT_EQ(r.pages[0].slug, "people/Anna");
  EXPECT_EQ(r.pages[0].score, 0.0);
  EXPECT_EQ(r.pages[0].title, "Anna");
  // Ivar is the ninth name. Query order and slug order agree here, so by either one he is the page
  // that is cut.
  for (const auto& hit : r.pages) EXPECT_NE(hit.slug, "people/Ivar");
}

TEST(RecentWindow, Cases) {
  // Describes messages as pairs of speaker and length. Ids run from m1, and the unobserved set
  // uses the same numbers counted from one, so {3} marks m3.
  const auto conversation = [](std::vector<std::pair<Speaker, std::size_t>> shape, std::set<std::size_t> unobserved) {
    MemoryState state;
    for (std::size_t i = 0; i < shape.size(); ++i)
      state.messages.push_back(in("c", "m" + std::to_string(i + 1), shape[i].first, std::string(shape[i].second, 'x'),
                                  unobserved.count(i + 1) == 0));
    return state;
  };
  const auto U = Speaker::kUser;
  const auto A = Speaker::kAssistant;
  const struct {
    std::string name;
    MemoryState state;
    // keep is the minimum number of messages and tokens the room for growing further back; with 0
    // tokens the window does not grow. In the fifth case m5 is kept and growth reaches back to the
    // user message m3. In the last case m2 is too long, so growth stops there and the short m1 is
    // not considered.
    std::uint64_t keep, tokens;
    std::optional<std::string> conversation;
    std::vector<std::string> window;
  } cases[] = {
      {"last four of ten", conversation(std::vector<std::pair<Speaker, std::size_t>>(10, {U, 4}), {}), 4, 0, "c",
       {"m7", "m8", "m9", "m10"}},
      {"an unobserved third message pulls the start back",
       conversation(std::vector<std::pair<Speaker, std::size_t>>(10, {U, 4}), {3}), 4, 0, "c",
       {"m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10"}},
      {"keep beyond the count", conversation({{U, 4}, {A, 4}}, {}), 9, 0, "c", {"m1", "m2"}},
      {"no conversation", conversation({{U, 4}}, {}), 4, 0, std::nullopt, {}},
      {"token growth back to a user message", conversation({{U, 4}, {A, 4}, {U, 4}, {A, 4}, {A, 4}}, {}), 1, 4, "c",
       {"m3", "m4", "m5"}},
      {"a run of assistant messages alone is not added", conversation({{U, 40}, {A, 4}, {A, 4}, {U, 4}}, {}), 1, 3,
       "c", {"m4"}},
      {"growth stops at the first message that does not fit", conversation({{U, 4}, {U, 40}, {A, 4}, {U, 4}}, {}), 1,
       8, "c", {"m4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Ids are compared in the order returned, so the window must run from the oldest message to
    // the newest.
    for (const auto& m : recent_window(c.state, c.keep, c.tokens, c.conversation)) got.push_back(m.id);
    EXPECT_EQ(got, c.window);
  }
}

}  // namespace
}  // namespace memory_pipeline::context
