/*
 * Checks the two renderings of a wiki page, the one for the model and the Markdown one, and the
 * sizes and lookups that go with them. `ann_wiki` builds one rich wiki, used for comparison with
 * stored fixture files and for the size and lookup tests, while small pages built in place pin the
 * exact text of sparse cases. Sizes are tied to the model rendering, so a change to that layout
 * also moves the character counts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "memory_domain/wiki/records.hpp"

#include "fixtures.hpp"

namespace memory_domain {
namespace {

using models::ClaimStatus;
using models::EntityKind;
using models::WikiClaim;
using models::WikiPage;
using wiki::Wiki;

// `turn` sets `updated_turn` only; `created_turn` stays at 1, so a claim changed later can be told
// from a new one.
WikiClaim claim(std::string id, std::string text, std::optional<std::string> section = std::nullopt,
                ClaimStatus status = ClaimStatus::kActive, std::uint64_t turn = 1) {
  WikiClaim c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.section = std::move(section);
  c.status = status;
  c.created_turn = 1;
  c.updated_turn = turn;
  return c;
}

void add(Wiki& w, WikiPage page) {
  // The key is copied out first because the page itself is moved in the next call, and the order
  // in which arguments are evaluated is not fixed.
  std::string slug = page.slug;
  w.pages.insert_or_assign(std::move(slug), std::move(page));
}

// An entity page with every member set, sections in first-use order (the
// unsectioned claim first although it stands third), a section whose claims
// are all inactive, parts with parts of their own, relations and links.
Wiki ann_wiki() {
  Wiki w;
  WikiPage ann = WikiPage::make("people/ann", "Ann", "Ann is a friend.", 1);
  ann.kind = EntityKind::kPerson;
  ann.aliases = {"Annie", "A."};
  ann.sensitive = true;
  ann.disambiguation = "Ann from work";
  ann.claims = {claim("clm_1", "Likes tea", "Food"),
                claim("clm_2", "Likes coffee", "Food", ClaimStatus::kSuperseded, 4),
                claim("clm_3", "Lives in Århus"),
                claim("clm_4", "Hates coffee", "Food"),
                claim("clm_5", "Teaches", "Work"),
                claim("clm_6", "Old job", "Past", ClaimStatus::kDeleted, 7)};
  ann.relations = {{"sister_of", "people/bo"}, {"works_at", "orgs/acme"}};
  ann.links = {"topics/tea", "places/aarhus"};
  // Added out of slug order: parts are listed by slug.
  for (const auto& [slug, title, summary] :
       {std::tuple{"people/ann/work-2", "Ann: more work", ""}, std::tuple{"people/ann/work", "Ann: work", "Jobs"},
        std::tuple{"people/ann/a", "Ann: early years", "Childhood"}}) {
    WikiPage part = WikiPage::make(slug, title, summary, 2);
    part.part_of = "people/ann";
    add(w, part);
  }
  // Set through the stored page, so it must come after the loop that adds it. One active and one
  // deleted claim make the count of active claims differ from the length of the list.
  w.page("people/ann/a")->claims = {claim("clm_7", "Born in 1990"), claim("clm_8", "x", std::nullopt,
                                                                          ClaimStatus::kDeleted)};
  for (const char* slug : {"people/ann/a/one", "people/ann/a/two"}) {
    WikiPage sub = WikiPage::make(slug, slug, "", 2);
    sub.part_of = "people/ann/a";
    add(w, sub);
  }
  // Added after its parts, so finding them cannot depend on the parent coming first in the map.
  add(w, ann);
  return w;
}

TEST(WikiRenderTest, EntityPageGoldens) {
  const Wiki w = ann_wiki();
  // Byte-for-byte comparison: trailing spaces and final newlines in the fixtures count.
  EXPECT_EQ(*w.render_page("people/ann"), testing::fixture_bytes("wiki_render/ann.model.txt"));
  EXPECT_EQ(*w.to_markdown("people/ann"), testing::fixture_bytes("wiki_render/ann.md"));
}

// The two renderings differ in what they show. An empty summary is a blank line for the model and
// "(no summary)" in Markdown. The deleted claim "gone" appears just in Markdown's history, and the
// sensitive mark just in the model text. A missing parent is shown by its slug where a title would
// stand.
TEST(WikiRenderTest, SmallPagesAndPartsWithoutParents) {
  Wiki w;
  add(w, WikiPage::make("s", "T", "", 0));
  WikiPage sectioned = WikiPage::make("t", "T", "sum", 0);
  sectioned.claims = {claim("c1", "a", "S"), claim("c2", "gone", std::nullopt, ClaimStatus::kDeleted)};
  add(w, sectioned);
  WikiPage orphan = WikiPage::make("people/zed/work", "Work", "", 0);
  orphan.part_of = "people/zed";
  orphan.sensitive = true;
  add(w, orphan);
  WikiPage child = WikiPage::make("t/part", "Part", "", 0);
  child.part_of = "t";
  add(w, child);

  const struct {
    const char* slug;
    std::string model;
    std::string markdown;
  } cases[] = {
      {"s", "# T [s]\n\n", "# T\n\n> (no summary)\n\n_No active claims._\n"},
      {"t", "# T [t]\nsum\n\n## S\n- (c1) a\n\n## Parts (read_page for the facts)\n- [t/part] Part (0 facts): ",
       "# T\n\n> sum\n\n\n## S\n\n- a <!-- c1 -->\n\n## Parts\n\n- [[t/part]] Part (0 facts): \n\n## History\n\n"
       "- ~~gone~~ (deleted, turn 1) <!-- c2 -->\n"},
      {"people/zed/work", "# Work [people/zed/work]\n_part of [people/zed] people/zed · sensitive_\n\n",
       "# Work\n\n_Part of [[people/zed]]_\n\n> (no summary)\n\n_No active claims._\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(*w.render_page(c.slug), c.model);
    EXPECT_EQ(*w.to_markdown(c.slug), c.markdown);
  }
  EXPECT_FALSE(w.render_page("none"));
  EXPECT_FALSE(w.to_markdown("none"));
  // An unknown slug counts as size 0, so summing sizes needs no existence check.
  EXPECT_EQ(w.page_chars("none"), 0u);
}

TEST(WikiRenderTest, SizesCountCharactersAndLookupsFindAnyStatus) {
  Wiki w = ann_wiki();
  const std::string model = *w.render_page("people/ann");
  // "Å" and the two "·" take two bytes each and count once.
  EXPECT_EQ(w.page_chars("people/ann"), model.size() - 3);
  std::uint64_t total = 0;
  for (const auto& [slug, page] : w.pages) total += w.page_chars(slug);
  EXPECT_EQ(w.total_chars(), total);
  EXPECT_GT(total, w.page_chars("people/ann"));

  const auto found = w.find_claim("clm_6");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->page->slug, "people/ann");
  EXPECT_EQ(found->claim->status, ClaimStatus::kDeleted);
  // The search covers the whole wiki, so a claim held by a part is reported with the part's page
  // and not its parent's.
  EXPECT_EQ(w.find_claim("clm_7")->page->slug, "people/ann/a");
  EXPECT_FALSE(w.find_claim("clm_9"));

  std::string listed;
  for (const WikiPage* p : w.parts("people/ann")) listed += p->slug + " ";
  // Direct parts only: the pages below `people/ann/a` are left out.
  EXPECT_EQ(listed, "people/ann/a people/ann/work people/ann/work-2 ");
  // `people/bo` is the target of a relation but has no page, and the answer is an empty list, not
  // a failure.
  EXPECT_TRUE(w.parts("people/bo").empty());
}

}  // namespace
}  // namespace memory_domain
