/*
 * Checks what a Wiki can tell about its entities: which pages a text mentions, how a page and its
 * neighbours are rendered, which pages changed last and which may be duplicates. Each test fills a
 * Wiki through add, adjusts single pages through the returned reference or a later w.page lookup,
 * and compares whole results, so the order of entries is part of what is tested. The last test
 * covers two helpers that clean up relation names and aliases from operations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_domain/wiki/entity.hpp"
#include "memory_domain/wiki/entity_ops.hpp"

namespace memory_domain {
namespace {

using models::EntityKind;
using models::WikiPage;
using wiki::Wiki;
namespace entity = wiki::entity;

// The slug is copied into the page and again as the key, so both stay equal. The turn matters only
// to the tests of recent, where it decides the order. Callers use the returned reference before
// they add another page and look the page up again afterwards.
WikiPage& add(Wiki& w, std::string slug, std::string title, std::optional<EntityKind> kind = std::nullopt,
              std::uint64_t turn = 1) {
  WikiPage page = WikiPage::make(slug, std::move(title), "", turn);
  page.kind = kind;
  return w.pages.insert_or_assign(slug, std::move(page));
}

std::vector<std::string> phrases(const std::vector<entity::Mention>& mentions) {
  std::vector<std::string> out;
  for (const auto& m : mentions) out.push_back(m.mention);
  return out;
}

TEST(WikiEntityViewsTest, MentionsMatchLongestPhrasesFirst) {
  Wiki w;
  add(w, "people/anna-smith", "Anna Smith");
  add(w, "people/anna-lee", "Anna Lee");
  add(w, "people/bo-li", "Bo Li");
  add(w, "places/new-york", "New York");
  add(w, "places/york", "York");
  add(w, "topics/the-band", "The Band");
  add(w, "me", "Me").aliases = {"Anna"};  // the user's page is never a candidate
  add(w, "notes/you", "You").aliases = {"you"};
  // Gives a page that can be mentioned the alias "you", so that in "you and York" only the stop
  // word rule keeps "you" out.
  w.page("places/york")->aliases = {"you"};

  // The first name matches both persons; the full name only one.
  auto found = w.find_mentions("I met Anna Smith and Anna yesterday; Anna Smith again");
  // "Anna Smith" occurs twice but is reported once, and the "Anna" inside it does not count as a
  // mention of its own; the "anna" entry comes from the single word. "anna" stands first although
  // the text starts with the longer phrase.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (entity::Mention{"anna", {"people/anna-lee", "people/anna-smith"}, true}));
  EXPECT_EQ(found[1], (entity::Mention{"anna smith", {"people/anna-smith"}, false}));

  // A page titled Anna makes the key more than a first name.
  Wiki with_anna = w;
  add(with_anna, "people/anna", "Anna");
  found = with_anna.find_mentions("anna");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].candidates, (std::vector<std::string>{"people/anna", "people/anna-lee", "people/anna-smith"}));
  EXPECT_FALSE(found[0].first_name_only);

  const struct {
    const char* text;
    std::vector<std::string> phrases;
  } cases[] = {
      {"Bo", {}},                         // under three characters
      {"li", {}},
      {"I saw Bo Li", {"bo li"}},         // two words are always looked up
      {"the band played", {"the band"}},  // a stop word inside a longer phrase
      {"you and York", {"york"}},         // "you" is a stop word alone
      {"new york", {"new york"}},         // the longest phrase wins
      {"", {}},
      {"Anna-Lee's", {"anna lee"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // "Anna-Lee's" folds to "anna lee s"; the longest known phrase is "anna lee" and the leftover
    // "s" matches nothing.
    EXPECT_EQ(phrases(w.find_mentions(c.text)), c.phrases);
  }

  const auto table = w.alias_table();
  EXPECT_EQ(table.count("me"), 0u);
  // The table lists pages in the order they were added, smith before lee, while the candidates of
  // a mention above are sorted by slug.
  EXPECT_EQ(table.at("anna"), (std::vector<entity::AliasEntry>{{"people/anna-smith", true}, {"people/anna-lee", true}}));
}

TEST(WikiEntityViewsTest, EntityLinesRelatedPagesAndRecent) {
  Wiki w;
  WikiPage& ann = add(w, "people/ann", "Ann Lee", EntityKind::kPerson, 5);
  ann.summary = "Colleague from the lab";
  ann.aliases = {"Annie", "A. Lee"};
  ann.sensitive = true;
  ann.disambiguation = "not the neighbour";
  EXPECT_EQ(w.entity_line(*w.page("people/ann")),
            "- [people/ann] Ann Lee (person; aka Annie, A. Lee; sensitive): Colleague from the lab [not the neighbour]");
  add(w, "people/ann/work", "Work").part_of = "people/ann";
  EXPECT_EQ(w.entity_line(*w.page("people/ann/work")), "- [people/ann/work] Work (part of people/ann): ");
  // The new part page alone changes Ann's line: the count is taken from pages whose part_of names
  // her and is put ahead of the kind. The 34 characters end at the "p" of "person".
  EXPECT_EQ(w.entity_line(*w.page("people/ann")).substr(0, 34), "- [people/ann] Ann Lee (1 parts; p");
  WikiPage& plain = add(w, "notes/x", "X");
  plain.summary = "s";
  // Set but empty, so the brackets are still printed; an unset disambiguation prints none.
  plain.disambiguation = "";
  EXPECT_EQ(w.entity_line(*w.page("notes/x")), "- [notes/x] X: s []");

  EXPECT_EQ(*w.render_related("notes/x"), "# Related to X [notes/x]\n(nothing related yet)");
  EXPECT_FALSE(w.render_related("notes/none"));
  w.page("people/ann")->relations = {{"works_at", "orgs/acme"}, {"knows", "notes/x"}};
  w.page("people/ann")->links = {"notes/y", "notes/x"};
  add(w, "people/bo", "Bo", EntityKind::kPerson, 9).relations = {{"knows", "people/ann"}};
  // Two relations from one page give two lines. They are sorted by slug, then by relation name, so
  // Al precedes Bo and "knows" precedes "likes" although both were added the other way round.
  add(w, "people/al", "Al", EntityKind::kPerson, 9).relations = {{"likes", "people/ann"}, {"knows", "people/ann"}};
  // Ann already links to notes/x, so the link now runs both ways, yet the page must appear just
  // once under "Linked".
  w.page("notes/x")->links = {"people/ann"};
  add(w, "notes/y", "Y");
  // Outgoing relations keep their stored order, works_at before knows, while links are sorted:
  // notes/x before notes/y.
  EXPECT_EQ(*w.render_related("people/ann"),
            "# Related to Ann Lee [people/ann]\n"
            "\nRelations:\n- works_at -> [orgs/acme]\n- knows -> [notes/x] X\n"
            "\nReferenced by:\n- [people/al] Al (knows this)\n- [people/al] Al (likes this)\n- [people/bo] Bo (knows this)\n"
            "\nLinked:\n- [notes/x] X\n- [notes/y] Y");
  // A page that only appears in another page's links; a relation to a missing page has no title.
  EXPECT_EQ(*w.render_related("notes/y"), "# Related to Y [notes/y]\n\nLinked:\n- [people/ann] Ann Lee");

  add(w, "me", "Me", std::nullopt, 20);
  std::vector<std::string> slugs;
  for (const WikiPage* p : w.recent(EntityKind::kPerson, 2)) slugs.push_back(p->slug);
  // Al and Bo share turn 9, so the slug decides; Ann, at turn 5, falls to the limit of 2.
  EXPECT_EQ(slugs, (std::vector<std::string>{"people/al", "people/bo"}));
  slugs.clear();
  for (const WikiPage* p : w.recent(std::nullopt, 10)) slugs.push_back(p->slug);
  // Without a kind filter, pages that have no kind still stay out: both notes and the part
  // people/ann/work are missing although the limit leaves room.
  EXPECT_EQ(slugs, (std::vector<std::string>{"me", "people/al", "people/bo", "people/ann"}));
}

TEST(WikiEntityViewsTest, DuplicateCandidatesTryTheReasonsInOrder) {
  Wiki w;
  add(w, "people/ann", "Ann");
  add(w, "people/ann-lee", "Ann Lee");
  add(w, "people/zed", "ANN");
  add(w, "orgs/ann", "Ann");            // another kind: never paired with a person
  add(w, "people/user", "Ann");          // the user
  add(w, "companies/acme", "Acme Inc");  // orgs, apart from the number and folder
  add(w, "orgs/acme-2", "The Acme Company");
  // "bob-b" and "bob" differ by a letter rather than a number, and the titles differ too, so this
  // pair must not be reported.
  add(w, "people/bob-b", "Robert");
  add(w, "people/bob", "Bobby");
  const auto found = w.duplicate_candidates();
  const std::vector<entity::DuplicateCandidate> expected = {
      {"people/ann", "people/ann-lee", "\"Ann\" may be Ann Lee"},
      {"people/ann", "people/zed", "same name"},
      {"people/ann-lee", "people/zed", "\"ANN\" may be Ann Lee"},
      {"companies/acme", "orgs/acme-2", "same path apart from a number"},
  };
  EXPECT_EQ(found, expected);

  w.page("people/ann-lee")->aliases = {"Ann"};
  // The shared alias is tried before the first name, which gave this pair its reason above. An
  // equal title comes earlier still: Ann and ANN also share the key "ann" but are reported as
  // "same name".
  EXPECT_EQ(w.duplicate_candidates()[0].reason, "both go by \"ann\"");
  // A key is "first|second" in the order of the candidate. Only the second entry matches, which
  // takes the four pairs down to three.
  w.reviewed_pairs = {"people/ann-lee|people/ann", "people/ann|people/zed"};
  const auto reviewed = w.duplicate_candidates();
  ASSERT_EQ(reviewed.size(), 3u);
  EXPECT_EQ(reviewed[0].second, "people/ann-lee");  // the key in the wrong order does not hide it
  EXPECT_EQ(reviewed[1].first, "people/ann-lee");
}

TEST(WikiEntityViewsTest, RelationNamesAndNewAliases) {
  const struct {
    std::optional<std::string> relation;
    const char* name;  // nullptr: refused
  } cases[] = {{"Co-founder of", "co_founder_of"}, {"Works at", "works_at"}, {"works-at", "works_at"},
               {"works_at", "works_at"},           {"  ", nullptr},          {"!!", nullptr},
               {"", nullptr},                      {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relation.value_or("(absent)"));
    models::WikiOp op;
    op.relation = c.relation;
    const auto name = wiki::entity_ops::relation_name(op);
    if (c.name) EXPECT_EQ(name.value(), c.name);
    else EXPECT_EQ(name.error(), "needs a relation, e.g. \"works_at\"");
  }
  WikiPage page = WikiPage::make("people/anna-smith", "Anna Smith", "", 1);
  page.aliases = {"Annie"};
  EXPECT_EQ(wiki::entity_ops::new_aliases(page, {" annie ", "Anna  Smith", " A. S. ", "Nan", "nan", "", "???", "anna smith"}),
            (std::vector<std::string>{"A. S.", "Nan"}));
}

}  // namespace
}  // namespace memory_domain
