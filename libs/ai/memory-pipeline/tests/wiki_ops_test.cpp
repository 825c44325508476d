// What the promoter, splitter and gardener build without a model: the
// wiki-operation and split schemas (byte-exact goldens), the promotion
// policy, the records of their inputs and the entity part of the promoter's
// input, over small wikis held in memory.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "memory_pipeline/policy.hpp"
#include "memory_pipeline/promoter.hpp"
#include "memory_pipeline/splitter.hpp"
#include "memory_pipeline/stage.hpp"
#include "memory_pipeline/wiki_ops.hpp"

namespace memory_pipeline {
namespace {

namespace json = platform::json;
using memory_domain::config::MemoryConfig;
using memory_domain::models::EntityKind;
using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::models::Reflection;
using memory_domain::models::Speaker;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::state::MemoryState;
using memory_domain::wiki::split::PartPlan;

// Reads a fixture as text and strips its trailing newlines, so a file that ends in a newline still
// equals writer output that has none. A file that cannot be opened reads as empty. That fails the
// check here with the schema's name, and the empty text is still returned, so the caller's
// comparison runs too.
std::string schema_golden(std::string_view name) {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/schemas/" + std::string(name) + ".json");
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// Turns a JSON array of strings into a plain list, with a null shown as "<null>" so that a page
// that is gone can be compared by its position. Elements other than null must be strings.
std::vector<std::string> listed_texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.array()) out.push_back(v.is_null() ? "<null>" : v.string());
  return out;
}

// Returns the keys in the order the object iterates them, so a comparison with a fixed list checks
// the order of the members as well as their names.
std::vector<std::string> key_list(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.push_back(m.key());
  return out;
}

// Builds a page and stores it under its slug, replacing a page already there. The page gets an
// entity id only when a kind is given. Claim ids count from zero: "people/ann" with claims "a" and
// "b" gets "clm_people/ann_0" and "clm_people/ann_1", which tests spell out by hand. The summary
// is "about " plus the slug.
WikiPage& put_page(MemoryState& s, std::string slug, std::string title, std::optional<EntityKind> kind = std::nullopt,
                   std::vector<std::string> claims = {}) {
  WikiPage page = WikiPage::make(slug, std::move(title), "about " + slug, 1);
  page.kind = kind;
  if (kind) page.id = "ent_" + slug;
  int n = 0;
  for (std::string& text : claims) {
    WikiClaim c;
    c.id = "clm_" + slug + "_" + std::to_string(n++);
    c.text = std::move(text);
    page.claims.push_back(std::move(c));
  }
  // The local page is moved into the wiki here, so the reference handed back is looked up again by
  // slug. Callers use it to set fields this helper leaves alone, such as part_of or a claim's
  // status.
  s.wiki.pages.insert_or_assign(slug, std::move(page));
  return *s.wiki.page(slug);
}

// ---- schemas ------------------------------------------------------------------

TEST(WikiOps, SchemasMatchTheirGoldensByteForByte) {
  // The last but one case passes an empty list of kinds, which must still give a complete schema
  // with a golden of its own. The splitter's schema takes no arguments.
  const struct {
    std::string_view name;
    json::Value schema;
  } cases[] = {
      {"wiki_ops_promoter", wiki_ops::op_schema(wiki_ops::promoter_kinds(), false)},
      {"wiki_ops_promoter_entities", wiki_ops::op_schema(wiki_ops::promoter_entity_kinds(), true)},
      {"wiki_ops_gardener", wiki_ops::op_schema(wiki_ops::gardener_kinds(), true)},
      {"wiki_ops_no_kinds", wiki_ops::op_schema({}, false)},
      {"wiki_split", splitter::schema()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Texts are compared rather than parsed values, so a change in member order or spacing fails
    // even where the JSON means the same.
    EXPECT_EQ(json::to_text(c.schema), schema_golden(c.name));
  }
  // The promoter picks its list by the wiki setting.
  MemoryConfig plain;
  // The schema and the prompt name are checked against the same config, because both must switch
  // together: a default config gives the plain pair, entity_wiki() the entity pair.
  EXPECT_EQ(json::to_text(promoter::Promoter::schema(plain)), schema_golden("wiki_ops_promoter"));
  EXPECT_EQ(promoter::Promoter::prompt_name(plain), "promoter");
  MemoryConfig entities = MemoryConfig::entity_wiki();
  EXPECT_EQ(json::to_text(promoter::Promoter::schema(entities)), schema_golden("wiki_ops_promoter_entities"));
  EXPECT_EQ(promoter::Promoter::prompt_name(entities), "promoter_entities");
}

// The object has the same four members in each case: an empty candidate list is written as [] and
// false flags are written out rather than dropped.
TEST(WikiOps, MentionJson) {
  const struct {
    std::string_view name;
    memory_domain::wiki::entity::Mention mention;
    std::string_view json;
  } cases[] = {
      {"no candidate", {"zed", {}, false}, R"({"mention":"zed","candidates":[],"ambiguous":false,"first_name_only":false})"},
      {"one candidate", {"ann lee", {"people/ann-lee"}, false},
       R"({"mention":"ann lee","candidates":["people/ann-lee"],"ambiguous":false,"first_name_only":false})"},
      {"two candidates", {"anna", {"people/anna-lee", "people/anna-smith"}, true},
       R"({"mention":"anna","candidates":["people/anna-lee","people/anna-smith"],"ambiguous":true,"first_name_only":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(wiki_ops::mention_json(c.mention)), c.json);
  }
}

// ---- the promotion policy ---------------------------------------------------------

TEST(PromotionPolicy, FirstMatchingRuleDecides) {
  // Each rejection carries a reason naming the rule that made it, so comparing whole decisions
  // shows which rule fired and not just the verdict. The observations added here differ in speaker
  // and kind, the two things that settle whether they count as support.
  MemoryState s;
  auto observe = [&](std::string id, Speaker speaker, ObservationKind kind = ObservationKind::kFact) {
    Observation o;
    o.id = std::move(id);
    o.speaker = speaker;
    o.kind = kind;
    s.observations.push_back(std::move(o));
  };
  // User and tool statements support a promotion, assistant and system ones do not. The last of
  // the five is spoken by the assistant, yet it counts because its kind is a confirmation.
  observe("o_user", Speaker::kUser);
  observe("o_tool", Speaker::kTool);
  observe("o_asst", Speaker::kAssistant);
  observe("o_sys", Speaker::kSystem);
  observe("o_conf", Speaker::kAssistant, ObservationKind::kConfirmation);
  // A comparison with NaN is false, so a "below the threshold" test lets NaN through, while minus
  // infinity is below and must print as "-inf".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each rejected row passes the other rules: the first has confidence 0.99 and a user's
  // statement, so the promote flag alone stops it. The threshold of a default config lies at 0.6,
  // so 0.59 fails and 0.6 passes. The value 0.125 is exact in binary, a true tie that prints as
  // 0.12, while 0.456 prints as 0.46. The correction at 0.0 gets past the threshold and then fails
  // for lack of support.
  const struct {
    std::string_view name;
    bool promote;
    double confidence;
    ObservationKind kind;
    std::vector<std::string> observations;
    std::string reason;
    bool promoted;
  } cases[] = {
      {"the reflector said no", false, 0.99, ObservationKind::kFact, {"o_user"}, "reflector: not durable", false},
      {"below the threshold", true, 0.59, ObservationKind::kFact, {"o_user"}, "confidence 0.59 below threshold", false},
      {"rounded to two places", true, 0.456, ObservationKind::kFact, {"o_user"}, "confidence 0.46 below threshold",
       false},
      {"an exact tie rounds to even", true, 0.125, ObservationKind::kFact, {"o_user"},
       "confidence 0.12 below threshold", false},
      {"negative", true, -0.5, ObservationKind::kFact, {"o_user"}, "confidence -0.50 below threshold", false},
      {"minus infinity", true, -inf, ObservationKind::kFact, {"o_user"}, "confidence -inf below threshold", false},
      {"equal to the threshold passes", true, 0.6, ObservationKind::kFact, {"o_user"}, "eligible", true},
      {"NaN is not below", true, nan, ObservationKind::kFact, {"o_user"}, "eligible", true},
      {"a deletion skips the threshold", true, 0.1, ObservationKind::kDeletion, {"o_tool"}, "eligible", true},
      {"a correction skips the threshold", true, 0.0, ObservationKind::kCorrection, {"o_asst"},
       "only supported by the assistant's own statements", false},
      {"assistant only", true, 0.9, ObservationKind::kFact, {"o_asst", "o_sys"},
       "only supported by the assistant's own statements", false},
      {"a confirmation supports", true, 0.9, ObservationKind::kFact, {"o_asst", "o_conf"}, "eligible", true},
      {"one tool statement is enough", true, 0.9, ObservationKind::kFact, {"o_asst", "o_tool"}, "eligible", true},
      {"missing ids are skipped", true, 0.9, ObservationKind::kFact, {"o_gone", "o_user"}, "eligible", true},
      {"only missing ids", true, 0.9, ObservationKind::kFact, {"o_gone"},
       "only supported by the assistant's own statements", false},
      {"no ids", true, 0.9, ObservationKind::kFact, {}, "only supported by the assistant's own statements", false},
  };
  const MemoryConfig config;
  const policy::PromotionPolicy policy;
  // Built once, after the last observation is added. The two overloads of decide, one given the
  // state and one this index, must agree on every row.
  const policy::ObservationIndex index = policy::index_observations(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reflection r;
    r.id = "ref_1";
    r.promote = c.promote;
    // Set on every row, but it shows in the decision just where promote is false, after the
    // "reflector: " prefix.
    r.reason = "not durable";
    r.confidence = c.confidence;
    r.kind = c.kind;
    r.observation_ids = c.observations;
    const policy::Decision expected{c.reason, c.promoted};
    EXPECT_EQ(policy.decide(r, s, config), expected);
    EXPECT_EQ(policy.decide(r, index, config), expected);
  }
}

// ---- input records ----------------------------------------------------------------

TEST(StageRecords, ReflectionPartAndPairRecords) {
  Reflection r;
  r.id = "ref_1";
  r.text = "likes tea";
  r.kind = ObservationKind::kPreference;
  r.confidence = 0.75;
  EXPECT_EQ(json::to_text(stage::reflection_record(r)),
            R"({"id":"ref_1","text":"likes tea","kind":"preference","confidence":0.75})");
  // JSON has no NaN, so the record must carry null instead of text that a parser would reject.
  r.confidence = std::numeric_limits<double>::quiet_NaN();
  // The second argument stands in for the reflection's own text in the record; the other members
  // still come from the reflection.
  EXPECT_EQ(json::to_text(stage::reflection_record(r, "cut")),
            R"({"id":"ref_1","text":"cut","kind":"preference","confidence":null})");

  MemoryState s;
  // The owner is an entity and its part is not: the part is stored without a kind and tied to the
  // owner through part_of. Its record takes the name from the page title.
  put_page(s, "people/ann", "Ann", EntityKind::kPerson, {"a"});
  WikiPage& work = put_page(s, "people/ann/work", "Work");
  work.part_of = "people/ann";
  work.summary = "her job";
  EXPECT_EQ(json::to_text(stage::existing_part_records(s.wiki.parts("people/ann"))),
            R"([{"name":"Work","summary":"her job"}])");

  // One pair lacks its second page and the other its first. The pages list keeps two slots with
  // null for the page that is gone, so the first slot still belongs to "a" and the second to "b".
  const json::Array pairs = stage::candidate_pair_records(
      s.wiki, {{"people/ann", "people/gone", "same name"}, {"people/nobody", "people/ann", "x"}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(key_list(pairs[0].object()), (std::vector<std::string>{"a", "b", "why", "pages"}));
  EXPECT_EQ(listed_texts(*pairs[0].find("pages")),
            (std::vector<std::string>{*s.wiki.render_page("people/ann"), "<null>"}));
  EXPECT_EQ(listed_texts(*pairs[1].find("pages")),
            (std::vector<std::string>{"<null>", *s.wiki.render_page("people/ann")}));
  EXPECT_EQ(pairs[0].find("why")->string(), "same name");
}

// The ids act as a filter and not as an order: asking for men_3, men_missing, men_1 and men_2
// gives men_1, men_2 and men_3, the order in the wiki, and the unknown id is dropped without an
// error.
TEST(StageRecords, MentionRecordsFollowTheWikiOrder) {
  MemoryState s;
  put_page(s, "people/ann", "Ann", EntityKind::kPerson);
  put_page(s, "people/bo", "Bo", EntityKind::kPerson);
  auto unresolved = [&](std::string id, std::vector<std::string> candidates) {
    memory_domain::wiki::entity_ops::UnresolvedMention m;
    m.id = std::move(id);
    m.mention = "who " + m.id;
    m.text = "claim of " + m.id;
    m.candidates = std::move(candidates);
    s.wiki.unresolved.push_back(std::move(m));
  };
  // The page that is gone sits in the middle, so the record keeps three candidates but two pages.
  // The two lists therefore do not line up by index, unlike the slots of a candidate pair.
  unresolved("men_1", {"people/ann", "people/gone", "people/bo"});
  unresolved("men_2", {"people/gone"});
  unresolved("men_3", {"people/bo"});

  const json::Array records = stage::mention_records(s.wiki, {"men_3", "men_missing", "men_1", "men_2"});
  ASSERT_EQ(records.size(), 3u);
  // The expected text is parsed and written again, so it has the writer's own formatting. The
  // rendered pages go through the writer first, which quotes and escapes them before they are
  // spliced in.
  EXPECT_EQ(json::to_text(records[0]),
            json::to_text(json::parse(R"({"id":"men_1","mention":"who men_1","text":"claim of men_1",)"
                                      R"("candidates":["people/ann","people/gone","people/bo"],"pages":[)" +
                                      json::to_text(json::Value(*s.wiki.render_page("people/ann"))) + "," +
                                      json::to_text(json::Value(*s.wiki.render_page("people/bo"))) + "]}")
                              .value()));
  EXPECT_EQ(records[1].find("id")->string(), "men_2");
  // With its one candidate gone, the mention is still sent, and its pages member is an empty array
  // rather than left out.
  EXPECT_TRUE(records[1].find("pages")->array().empty());
  EXPECT_EQ(records[2].find("id")->string(), "men_3");
  // An empty list of ids selects nothing; it does not mean every mention.
  EXPECT_TRUE(stage::mention_records(s.wiki, {}).empty());
}

TEST(StageRecords, PartPlansKeepOnlyClaimsOfThePage) {
  MemoryState s;
  WikiPage& ann = put_page(s, "people/ann", "Ann", EntityKind::kPerson, {"a", "b"});
  // Superseded on purpose: a claim's status must not matter when a plan's ids are filtered, so the
  // plan "Old" keeps it.
  ann.claims[1].status = memory_domain::models::ClaimStatus::kSuperseded;
  put_page(s, "people/bo", "Bo", EntityKind::kPerson, {"c"});
  const std::string a = "clm_people/ann_0";
  const std::string b = "clm_people/ann_1";
  const std::string other = "clm_people/bo_0";
  // The first plan mixes a claim of the page, one of another page, an unknown id and a repeat. For
  // "people/ann" the four ids come down to two, both the same claim, since repeats are not merged.
  const std::vector<PartPlan> plans = {
      {"Work", "job", {a, other, "clm_none", a}, true},
      {"Elsewhere", std::nullopt, {other}, false},
      {"Old", "old", {b}, false},
  };
  const struct {
    std::string_view name;
    std::string_view slug;
    std::vector<std::vector<std::string>> ids;
  } cases[] = {
      {"the page's claims, repeats kept, any status", "people/ann", {{a, a}, {}, {b}}},
      {"a page that is gone keeps none", "people/gone", {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PartPlan> cleaned = stage::clean_part_plans(plans, c.slug, s);
    // A plan that loses all its ids stays in the list, so results match plans by index. The size
    // must hold before the loop reads by that index.
    ASSERT_EQ(cleaned.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
      EXPECT_EQ(cleaned[i].name, plans[i].name);
      EXPECT_EQ(cleaned[i].summary, plans[i].summary);
      EXPECT_EQ(cleaned[i].sensitive, plans[i].sensitive);
      EXPECT_EQ(cleaned[i].claim_ids, c.ids[i]);
    }
  }
}

TEST(StageRecords, SplitterInput) {
  MemoryState s;
  put_page(s, "people/ann", "Ann", EntityKind::kPerson, {"a"});
  WikiPage& work = put_page(s, "people/ann/work", "Work");
  work.part_of = "people/ann";
  // The limit is checked as 4000 below although no config is passed in, and the part's summary is
  // the one put_page made from its slug.
  const json::Value input = splitter::input_for(s, "people/ann");
  EXPECT_EQ(key_list(input.object()), (std::vector<std::string>{"page", "existing_parts", "limit_chars"}));
  EXPECT_EQ(input.find("page")->string(), *s.wiki.render_page("people/ann"));
  EXPECT_EQ(json::to_text(*input.find("existing_parts")), R"([{"name":"Work","summary":"about people/ann/work"}])");
  EXPECT_EQ(json::to_text(*input.find("limit_chars")), "4000");
  // A slug without a page gives a null page member instead of a failure, so a caller has to check
  // for null.
  EXPECT_TRUE(splitter::input_for(s, "people/gone").find("page")->is_null());
}

// ---- the entity part of the promoter's input -----------------------------------------

class EntityPayload : public ::testing::Test {
 protected:
  // Thirteen pages: the user's own, eleven people and a topic. Two people share the first name
  // Anna, which makes that name alone ambiguous. Every person "plays chess", so those words match
  // many pages and the name has to set one apart in retrieval.
  void SetUp() override {
    put_page(s_, "me", "Me", EntityKind::kMe, {"I like tea"});
    for (const char* name : {"Ann Lee", "Bob Stone", "Cara Dune", "Dan Frost", "Eve Moss", "Finn Hale", "Gus Reed",
                             "Hal Vance", "Ida Crane", "Anna Smith", "Anna Berg"}) {
      std::string slug = "people/" + memory_domain::wiki::entity::kebab(name);
      put_page(s_, slug, name, EntityKind::kPerson, {std::string(name) + " plays chess"});
    }
    put_page(s_, "topics/board-games", "Board Games", EntityKind::kTopic, {"chess is played by many people"});
  }

  // Tests work out the expected pages by calling the same retriever with the same 4, so that
  // number must change in both places together.
  stage::WikiPart run(std::string_view text, bool progressive, MemoryConfig config = MemoryConfig::entity_wiki()) {
    return wiki_ops::entity_payload(s_, config, text, 4, retriever_, progressive);
  }
  // Every slug must name a page of s_, because the optional that render_page returns is
  // dereferenced without a check.
  std::vector<std::string> rendered(const std::vector<std::string>& slugs) const {
    std::vector<std::string> out;
    for (const auto& slug : slugs) out.push_back(*s_.wiki.render_page(slug));
    return out;
  }

  MemoryState s_;
  memory_retrieval::bm25::Bm25Retriever retriever_;
};

TEST_F(EntityPayload, MentionsAndAtMostEightDistinctPages) {
  // Ten mentions naming eleven pages; "Anna" alone is ambiguous.
  const std::string text =
      "Anna met Ann Lee, Bob Stone, Cara Dune, Dan Frost, Eve Moss, Finn Hale, Gus Reed and Hal Vance.";
  const stage::WikiPart upfront = run(text, false);
  EXPECT_EQ(key_list(upfront.payload), (std::vector<std::string>{"mentions", "me_exists", "wiki_index", "relevant_pages"}));
  // The list of slugs stays unset when the pages are sent up front; the progressive run fills it.
  EXPECT_FALSE(upfront.slugs);
  EXPECT_TRUE(upfront.payload.find("me_exists")->boolean());
  const auto found = s_.wiki.find_mentions(text);
  // The count covers "Anna" and the eight full names. With two pages for Anna that makes ten
  // candidates, two more than the cap of eight lets in.
  ASSERT_EQ(found.size(), 9u);
  const json::Array& mentions = upfront.payload.find("mentions")->array();
  ASSERT_EQ(mentions.size(), found.size());  // every mention, not only the first eight pages
  for (std::size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(json::to_text(mentions[i]), json::to_text(wiki_ops::mention_json(found[i])));
  EXPECT_TRUE(std::any_of(mentions.begin(), mentions.end(),
                          [](const json::Value& m) { return m.find("ambiguous")->boolean(); }));

  // The first eight distinct candidates met, then the retrieved pages not yet listed.
  std::vector<std::string> pages;
  // Builds the expected list as the payload must: a page counts towards the eight once, however
  // many mentions name it, and a candidate met after the cap is passed over.
  for (const auto& m : found)
    for (const auto& slug : m.candidates)
      if (pages.size() < 8 && std::find(pages.begin(), pages.end(), slug) == pages.end()) pages.push_back(slug);
  ASSERT_EQ(pages.size(), 8u);
  // The cap does not hold for retrieved pages, so the list may grow past eight, and a candidate
  // the cap left out can still come in here.
  for (const auto& hit : retriever_.retrieve(text, s_, 4).pages)
    if (std::find(pages.begin(), pages.end(), hit.slug) == pages.end()) pages.push_back(hit.slug);
  EXPECT_EQ(listed_texts(*upfront.payload.find("relevant_pages")), rendered(pages));
  // The index has an entry for every page in the wiki, whatever the text mentions.
  EXPECT_EQ(upfront.payload.find("wiki_index")->array().size(), s_.wiki.pages.size());
}

TEST_F(EntityPayload, ARetrievedPageThatIsMentionedIsSentOnceAtItsMention) {
  const std::string text = "Ida Crane plays chess";
  const auto hits = retriever_.retrieve(text, s_, 4).pages;
  ASSERT_FALSE(hits.empty());
  // Guards the premise: the page has to be both mentioned and the best hit, or the test would not
  // show that it is sent once.
  ASSERT_EQ(hits.front().slug, "people/ida-crane");
  std::vector<std::string> pages = {"people/ida-crane"};
  for (const auto& hit : hits)
    if (hit.slug != "people/ida-crane") pages.push_back(hit.slug);
  EXPECT_EQ(listed_texts(*run(text, false).payload.find("relevant_pages")), rendered(pages));

  // No mention: only the retrieved pages.
  const std::string unnamed = "played by many";
  std::vector<std::string> retrieved;
  for (const auto& hit : retriever_.retrieve(unnamed, s_, 4).pages) retrieved.push_back(hit.slug);
  ASSERT_FALSE(retrieved.empty());
  const stage::WikiPart plain = run(unnamed, false);
  EXPECT_TRUE(plain.payload.find("mentions")->array().empty());
  EXPECT_EQ(listed_texts(*plain.payload.find("relevant_pages")), rendered(retrieved));
}

TEST_F(EntityPayload, ProgressivePinnedCandidatesAreSentOnce) {
  MemoryConfig config = MemoryConfig::entity_wiki();
  // Bob Stone is pinned and also mentioned below, "people/nobody" has no page, and "me" is pinned
  // without being mentioned.
  config.retrieval.pinned_pages = {"people/bob-stone", "people/nobody", "me"};
  const stage::WikiPart part = run("Bob Stone and Cara Dune", true, config);
  // A progressive payload has wiki_folders in place of wiki_index and no relevant_pages, so
  // retrieved pages are not part of it.
  EXPECT_EQ(key_list(part.payload), (std::vector<std::string>{"mentions", "me_exists", "wiki_folders", "pinned_pages",
                                                             "mentioned_pages"}));
  // Pinned pages keep the order of the setting, and the one without a page is dropped. Bob Stone
  // appears here and not among the mentioned pages, which leaves Cara Dune there.
  EXPECT_EQ(listed_texts(*part.payload.find("pinned_pages")), rendered({"people/bob-stone", "me"}));
  EXPECT_EQ(listed_texts(*part.payload.find("mentioned_pages")), rendered({"people/cara-dune"}));
  // The slugs list the pages sent, pinned ones first and then mentioned ones, without repeats.
  EXPECT_EQ(part.slugs, (std::vector<std::string>{"people/bob-stone", "me", "people/cara-dune"}));
  EXPECT_EQ(part.payload.find("wiki_folders")->string(), s_.wiki.render_folder_index("", false).value_or(""));

  // Without a mention both members are still present as empty arrays, so a reader need not test
  // for a missing key.
  const stage::WikiPart none = run("nobody we know", true, config);
  EXPECT_TRUE(none.payload.find("mentions")->array().empty());
  EXPECT_TRUE(none.payload.find("mentioned_pages")->array().empty());
}

TEST_F(EntityPayload, WithoutTheUsersPage) {
  // Shows that me_exists follows the state of the wiki: the other tests run with this page in
  // place.
  s_.wiki.pages.erase("me");
  EXPECT_FALSE(run("Ann Lee", false).payload.find("me_exists")->boolean());
}

}  // namespace
}  // namespace memory_pipeline
