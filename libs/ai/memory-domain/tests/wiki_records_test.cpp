/*
 * Checks the JSON form of the wiki records: which members are written, what reading fills in, and
 * how bad input is refused. Two helpers carry most of the work. Writing tests pass a record
 * through `written`, which compares the text and Value writers and reads the result back, while
 * most reading tests pass a string through `read_both`, which compares the text and Value readers.
 * Expected strings are compared literally, so a change in member order, defaults or error wording
 * shows up here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "memory_domain/wiki/records.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using models::ClaimStatus;
using models::EntityKind;
using models::Relation;
using models::WikiClaim;
using models::WikiPage;
using wiki::Wiki;
using wiki::entity_ops::FoldedPart;
using wiki::entity_ops::MergedEntity;
using wiki::entity_ops::MovedPart;
using wiki::entity_ops::UnresolvedMention;

// Reads `text` from text and from a parsed Value; both must agree (except on
// a repeated member, which a parsed Value no longer holds).
template <class T>
tl::expected<T, json::Error> read_both(std::string_view text) {
  // The text reader's answer is the one handed back, so callers can also inspect the position that
  // its message carries.
  auto from_text = json::read_text<T>(text);
  // `rfind(..., 0) == 0` is a prefix test. A repeated record field stops here, but a repeated map
  // key, such as a page slug given twice, is not an error and goes on to be compared both ways.
  if (!from_text && from_text.error().text().rfind("duplicate field", 0) == 0) return from_text;
  auto parsed = json::parse(text);
  // Callers must pass well-formed JSON, wrong in shape or range at most, because the parsed value
  // is dereferenced right after this check. Even the integer one past the 64-bit limit has to get
  // through the parser, so that the record reader is what refuses it.
  EXPECT_TRUE(parsed) << text;
  auto from_value = json::read_value<T>(*parsed);
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (!from_text && !from_value) {
    // Compares `text()`, the bare reason, and not `message()`, which for a text read also names a
    // line and column.
    EXPECT_EQ(from_text.error().text(), from_value.error().text());
  }
  return from_text;
}

// Writing to text and through a Value gives the same bytes, and the text
// reads back equal and writes the same bytes again.
template <class T>
std::string written(const T& record) {
  // The direct text is the reference for the checks below. Comparing it with the route through a
  // Value shows that member order and full 64-bit integers survive there; 18446744073709551615,
  // used in several records, would lose digits if it were held as a double.
  const std::string text = json::write_text(record);
  EXPECT_EQ(json::write_text(json::write_value(record)), text);
  auto back = json::read_text<T>(text);
  EXPECT_TRUE(back) << text;
  // A function that returns a value cannot use ASSERT, so this guard keeps a failed read from
  // being dereferenced.
  if (back) {
    EXPECT_TRUE(*back == record) << text;
    EXPECT_EQ(json::write_text(*back), text);
  }
  return text;
}

// Sets the optional members that a plain page leaves out, so the writer has to emit them. `make`
// puts its last argument in both turns, which is why 3 appears as `created_turn` and
// `updated_turn` in the expected text.
WikiPage entity_page() {
  WikiPage p = WikiPage::make("people/ada", "Ada", "A friend", 3);
  // 2^64 - 1, the largest value the field can hold; it fits neither a signed 64-bit integer nor a
  // double exactly.
  p.version = std::numeric_limits<std::uint64_t>::max();
  p.id = "ent_0123456789";
  p.kind = EntityKind::kPerson;
  p.aliases = {"Ada L."};
  p.relations = {Relation{"works_at", "orgs/acme"}};
  p.disambiguation = "the one from school";
  p.sensitive = true;
  p.part_of = "people";
  WikiClaim c;
  c.id = "clm_aaaaaaaaaa";
  // Mixes characters that must be escaped (quote, newline) with ones that must come out as they
  // are (slash, é).
  c.text = "Likes \"tea\"\n/ é";
  c.status = ClaimStatus::kSuperseded;
  c.superseded_by = "clm_bbbbbbbbbb";
  c.source_reflection_ids = {"ref_1"};
  c.created_turn = 1;
  c.updated_turn = 2;
  c.history = {"Likes tea"};
  c.section = "Food";
  p.claims.push_back(c);
  p.links = {"topics/tea"};
  return p;
}

// Being empty does not decide whether a member is written. A plain page drops `id`, `kind`,
// `aliases` and `part_of`, yet keeps empty `claims` and `links`. A claim drops `section` but
// writes `superseded_by` as null. A merge record drops empty `parts` but keeps its other empty
// lists. Page members that can be dropped come after the fixed ones.
TEST(WikiRecordsTest, PresenceRulesOnWriting) {
  // `written` runs while this table is being built, so a round-trip failure is reported with the
  // record's text and before any case name is in scope.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty wiki", written(Wiki{}), R"({"pages":{},"folder_summaries":{}})"},
      {"plain page and claim",
       written([] {
         WikiPage p = WikiPage::make("tea", "Tea", "", 0);
         WikiClaim c;
         c.id = "clm_0000000000";
         c.text = "x";
         p.claims.push_back(c);
         return p;
       }()),
       R"({"slug":"tea","title":"Tea","summary":"","claims":[{"id":"clm_0000000000","text":"x",)"
       R"("status":"active","superseded_by":null,"source_reflection_ids":[],"created_turn":0,)"
       R"("updated_turn":0,"history":[]}],"links":[],"version":1,"created_turn":0,"updated_turn":0})"},
      {"entity page with every member",
       written(entity_page()),
       R"({"slug":"people/ada","title":"Ada","summary":"A friend","claims":[{"id":"clm_aaaaaaaaaa",)"
       R"("text":"Likes \"tea\"\n/ é","status":"superseded","superseded_by":"clm_bbbbbbbbbb",)"
       R"("source_reflection_ids":["ref_1"],"created_turn":1,"updated_turn":2,"history":["Likes tea"],)"
       R"("section":"Food"}],"links":["topics/tea"],"version":18446744073709551615,"created_turn":3,)"
       R"("updated_turn":3,"id":"ent_0123456789","kind":"person","aliases":["Ada L."],)"
       R"("relations":[{"rel":"works_at","target":"orgs/acme"}],"disambiguation":"the one from school",)"
       R"("sensitive":true,"part_of":"people"})"},
      {"moved part without folded", written(MovedPart{"a/x", "b/x", std::nullopt}),
       R"({"from":"a/x","to":"b/x"})"},
      {"folded part as a pair",
       written(MovedPart{"a/x", "b/x", FoldedPart{WikiPage::make("a/x", "X", "", 1), {"clm_1"}}}),
       R"({"from":"a/x","to":"b/x","folded":[{"slug":"a/x","title":"X","summary":"","claims":[],)"
       R"("links":[],"version":1,"created_turn":1,"updated_turn":1},["clm_1"]]})"},
      {"merge record without parts", written(MergedEntity{WikiPage::make("a", "A", "", 1), "b", {}, {}, {}, {}, 4, {}}),
       R"({"page":{"slug":"a","title":"A","summary":"","claims":[],"links":[],"version":1,)"
       R"("created_turn":1,"updated_turn":1},"into":"b","claim_ids":[],"aliases_added":[],)"
       R"("relations_added":[],"rewritten":[],"turn":4})"},
      {"mention", written(UnresolvedMention{"men_1", "Sam", "t", {"people/sam"}, {}, 2, false}),
       R"({"id":"men_1","mention":"Sam","text":"t","candidates":["people/sam"],"reflection_ids":[],)"
       R"("turn":2,"reviewed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(WikiRecordsTest, AFullWikiRoundTripsAndKeepsMapOrder) {
  Wiki w;
  // Inserted before "b" on purpose: sorted keys would put "b" first, so the position check below
  // tells insertion order from alphabetical order.
  w.pages.insert_or_assign("people/ada", entity_page());
  w.pages.insert_or_assign("b", WikiPage::make("b", "B", "", 0));
  w.folder_summaries.insert_or_assign("people", "Who is who");
  w.merged.insert_or_assign("people/ad", MergedEntity{WikiPage::make("people/ad", "Ad", "", 1), "people/ada",
                                                      {"clm_1"}, {"Ad"}, {}, {"b"}, 4,
                                                      {MovedPart{"people/ad/x", "people/ada/x", std::nullopt}}});
  w.unresolved.push_back(UnresolvedMention{"men_1", "Sam", "t", {"people/sam"}, {"ref_1"}, 2, true});
  w.reviewed_pairs = {"a|b"};
  w.split_attempts.insert_or_assign("people/ada", std::numeric_limits<std::uint64_t>::max());
  const std::string text = written(w);
  // The `:{` ending ties the search to keys whose value is an object. The same slug is also a key
  // in `split_attempts`, but with a number after it.
  EXPECT_LT(text.find("\"people/ada\":{"), text.find("\"b\":{"));
  EXPECT_NE(text.find(R"("split_attempts":{"people/ada":18446744073709551615})"), std::string::npos);

  // The same pages in the other order: equal wikis, different texts.
  Wiki reordered = w;
  reordered.pages.clear();
  // The pages are copied from `w`, so the order of insertion is the one difference between the two
  // wikis.
  reordered.pages.insert_or_assign("b", *w.page("b"));
  reordered.pages.insert_or_assign("people/ada", *w.page("people/ada"));
  EXPECT_EQ(reordered, w);
  EXPECT_NE(json::write_text(reordered), text);
  // A single changed field must break equality, which shows that the order-blind comparison still
  // looks inside the pages and not just at their slugs.
  reordered.page("b")->version = 2;
  EXPECT_NE(reordered, w);
}

TEST(WikiRecordsTest, ReadingDefaultsAndKeysAsGiven) {
  // Defaults: version 1, no id, no kind (null), active status, empty lists;
  // unknown members (nested too) are skipped and gone when written again.
  auto w = read_both<Wiki>(
      R"({"x":{"y":[1,{"z":null}]},"pages":{"b":{"slug":"b","title":"B","summary":"","created_turn":0,)"
      R"("updated_turn":0,"kind":null,"extra":1},"a":{"slug":"not-a","title":"A","summary":"",)"
      R"("created_turn":1,"updated_turn":1,"claims":[{"id":"clm_1","text":"t","superseded_by":null,)"
      R"("created_turn":1,"updated_turn":1}]},"b":{"slug":"b","title":"B2","summary":"",)"
      R"("created_turn":0,"updated_turn":0}}})");
  ASSERT_TRUE(w) << w.error().text();
  // The text holds three page entries, two of them under "b". A repeated map key folds into one
  // entry, whereas a repeated record field such as `pages` itself is refused.
  ASSERT_EQ(w->pages.size(), 2u);
  EXPECT_EQ(w->pages.at(0).first, "b");  // repeated key: first place, last value
  EXPECT_EQ(w->pages.at(0).second.title, "B2");
  EXPECT_EQ(w->pages.at(1).second.slug, "not-a");  // read as it is
  EXPECT_EQ(w->pages.at(1).second.version, 1u);
  EXPECT_EQ(w->pages.at(1).second.claims[0].status, ClaimStatus::kActive);
  EXPECT_EQ(json::write_text(*w),
            R"({"pages":{"b":{"slug":"b","title":"B2","summary":"","claims":[],"links":[],"version":1,)"
            R"("created_turn":0,"updated_turn":0},"a":{"slug":"not-a","title":"A","summary":"",)"
            R"("claims":[{"id":"clm_1","text":"t","status":"active","superseded_by":null,)"
            R"("source_reflection_ids":[],"created_turn":1,"updated_turn":1,"history":[]}],"links":[],)"
            R"("version":1,"created_turn":1,"updated_turn":1}},"folder_summaries":{}})");

  // A wiki has no required member, although `pages` and `folder_summaries` are written even when
  // empty.
  auto empty = read_both<Wiki>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Wiki{});

  // A folded member given as null is absent; a mention without its defaulted
  // members is unreviewed with no reflections.
  auto part = read_both<MovedPart>(R"({"from":"a","to":"b","folded":null})");
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->folded);
  auto mention = read_both<UnresolvedMention>(R"({"id":"m","mention":"M","text":"t","candidates":[],"turn":0})");
  ASSERT_TRUE(mention);
  EXPECT_FALSE(mention->reviewed);
  EXPECT_TRUE(mention->reflection_ids.empty());
}

// An absent claim id is generated while reading, so reading the same text twice gives unequal
// records. Text that must read back equal has to carry its ids.
TEST(WikiRecordsTest, AClaimWithoutIdGetsAFreshOneEachReading) {
  const char text[] = R"({"text":"t","created_turn":0,"updated_turn":0})";
  auto a = json::read_text<WikiClaim>(text);
  auto b = json::read_text<WikiClaim>(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id.rfind("clm_", 0), 0u);
  // Four characters of "clm_" plus ten generated ones.
  EXPECT_EQ(a->id.size(), 14u);
  EXPECT_NE(a->id, b->id);
  EXPECT_FALSE(*a == *b);
}

TEST(WikiRecordsTest, ReadingErrors) {
  // Both heads are left open on purpose: a case appends the members it tests and then the closing
  // brace. The page head lacks the two required turns, so a case about another member must supply
  // them or it may fail for the wrong reason.
  const std::string page_head = R"({"slug":"s","title":"t","summary":"")";
  const std::string claim_head = R"({"id":"c","text":"t","created_turn":0,"updated_turn":0)";
  const struct {
    const char* name;
    std::string text;
    // A prefix of the expected error text. An empty string asks just for a failure, which suits
    // numbers whose refusal may be worded in different ways.
    std::string message;
  } pages[] = {
      {"not an object", "\"p\"", "invalid type: string \"p\", expected struct WikiPage"},
      {"slug and title missing", R"({"summary":"","created_turn":0,"updated_turn":0})",
       "missing field `slug`"},
      {"both turns missing", page_head + "}", "missing field `created_turn`"},
      {"updated turn missing", page_head + R"(,"created_turn":0})", "missing field `updated_turn`"},
      {"null claims", page_head + R"(,"created_turn":0,"updated_turn":0,"claims":null})",
       "invalid type: null, expected a sequence"},
      {"repeated after null", page_head + R"(,"kind":null,"kind":"me","created_turn":0,"updated_turn":0})",
       "duplicate field `kind`"},
      {"kind in capitals", page_head + R"(,"kind":"Person","created_turn":0,"updated_turn":0})",
       "unknown variant `Person`, expected one of `me`, `person`, `org`, `project`, `place`, `topic`"},
      {"null sensitive", page_head + R"(,"sensitive":null,"created_turn":0,"updated_turn":0})",
       "invalid type: null, expected a boolean"},
      {"negative version", page_head + R"(,"version":-1,"created_turn":0,"updated_turn":0})",
       "invalid value: integer `-1`, expected u64"},
      {"version past 64 bits", page_head + R"(,"version":18446744073709551616,"created_turn":0,"updated_turn":0})",
       ""},
      {"fractional turn", page_head + R"(,"created_turn":1.0,"updated_turn":0})", ""},
      {"exponent turn", page_head + R"(,"created_turn":1e2,"updated_turn":0})", ""},
      {"bad claim fails the page",
       page_head + R"(,"created_turn":0,"updated_turn":0,"claims":[)" + claim_head + R"(,"status":"Active"}]})",
       "unknown variant `Active`, expected one of `active`, `superseded`, `deleted`"},
      {"null status", page_head + R"(,"created_turn":0,"updated_turn":0,"claims":[)" + claim_head +
                          R"(,"status":null}]})",
       "invalid type: null, expected"},
      {"null history", page_head + R"(,"created_turn":0,"updated_turn":0,"claims":[)" + claim_head +
                           R"(,"history":null}]})",
       "invalid type: null, expected a sequence"},
      {"claim not an object", page_head + R"(,"created_turn":0,"updated_turn":0,"claims":[1]})",
       "invalid type: integer `1`, expected struct WikiClaim"},
      {"relation not an object",
       page_head + R"(,"created_turn":0,"updated_turn":0,"relations":["x"]})",
       "invalid type: string \"x\", expected struct Relation"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    auto r = read_both<WikiPage>(c.text);
    ASSERT_FALSE(r);
    // Indexing an empty `std::string` at 0 is defined and yields the terminator, so this skips the
    // wording check for cases without a message.
    if (c.message[0] != '\0') {
      EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text();
    }
    // Text reads name where they stopped.
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
  }
  // The numbers a u64 refuses fail whatever their wording.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } wikis[] = {
      {"not an object", "null", "invalid type: null, expected struct Wiki"},
      {"repeated pages", R"({"pages":{},"pages":{}})", "duplicate field `pages`"},
      {"split size negative", R"({"split_attempts":{"a":-1}})", "invalid value: integer `-1`, expected u64"},
      {"merge record", R"({"merged":{"a":3}})", "invalid type: integer `3`, expected struct MergedEntity"},
      {"moved part", R"({"merged":{"a":{"page":{"slug":"a","title":"A","summary":"","created_turn":0,)"
                     R"("updated_turn":0},"into":"b","claim_ids":[],"aliases_added":[],"relations_added":[],)"
                     R"("rewritten":[],"turn":0,"parts":[true]}}})",
       "invalid type: boolean `true`, expected struct MovedPart"},
      {"mention", R"({"unresolved":["m"]})", "invalid type: string \"m\", expected struct UnresolvedMention"},
      {"merge record missing claim ids",
       R"({"merged":{"a":{"page":{"slug":"a","title":"A","summary":"","created_turn":0,"updated_turn":0},)"
       R"("into":"b","turn":0}}})",
       "missing field `claim_ids`"},
  };
  for (const auto& c : wikis) {
    SCOPED_TRACE(c.name);
    auto r = read_both<Wiki>(c.text);
    ASSERT_FALSE(r);
    // Matched in full here, unlike the page cases. An error deep inside names the innermost record
    // and no path to it: `true` in a merge record's `parts` reports `struct MovedPart`, with no
    // mention of `merged`.
    EXPECT_EQ(r.error().text(), c.message);
  }
  // The accepted side of the limit: this value is one less than the version refused above.
  auto at_max = json::read_text<WikiPage>(page_head + R"(,"created_turn":18446744073709551615,"updated_turn":0})");
  ASSERT_TRUE(at_max);
  EXPECT_EQ(at_max->created_turn, std::numeric_limits<std::uint64_t>::max());
}

// Free-text parsing is looser than JSON reading. It trims white space, including the em space and
// no-break space, and ignores case, so " Person\t" is accepted here while "Person" is refused as a
// JSON `kind`. Plurals and longer forms such as "organisation" still give no kind.
TEST(WikiRecordsTest, KindsAsFreeTextAndLookups) {
  const struct {
    const char* text;
    std::optional<EntityKind> kind;
  } kinds[] = {
      {" Person\t", EntityKind::kPerson}, {"ORG", EntityKind::kOrg},  {"\u2003me\u00a0", EntityKind::kMe},
      {"", std::nullopt},                 {"people", std::nullopt}, {"organisation", std::nullopt},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(models::parse_entity_kind(c.text), c.kind);
  }
  EXPECT_EQ(models::to_string(EntityKind::kTopic), "topic");
  EXPECT_EQ(json::write_text(ClaimStatus::kDeleted), "\"deleted\"");

  WikiPage p = WikiPage::make("a", "A", "", 0);
  for (const char* id : {"c1", "c2", "c1"}) {
    WikiClaim c;
    c.id = id;
    // The list is empty on the first pass only, so the two claims sharing "c1" hold "first" and
    // "later", and the lookup below shows that the earlier one wins.
    c.text = p.claims.empty() ? "first" : "later";
    // No claim here is active, so finding them shows that lookup by id does not filter on status.
    c.status = ClaimStatus::kSuperseded;
    p.claims.push_back(c);
  }
  ASSERT_NE(p.claim("c1"), nullptr);
  EXPECT_EQ(p.claim("c1")->text, "first");
  EXPECT_EQ(p.claim("c2")->status, ClaimStatus::kSuperseded);
  EXPECT_EQ(p.claim("none"), nullptr);
}

}  // namespace
}  // namespace memory_domain
