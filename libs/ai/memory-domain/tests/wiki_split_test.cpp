/*
 * Checks how pages that have grown too large are found, planned and split into part pages.
 * `oversized` picks the candidates, `section_plan` proposes parts from the claims' sections, and
 * `split_page` carries plans out, moving claims and updating the parent. `split_attempts` links
 * the last step to the first: a size recorded after a split holds the page back until it has grown
 * enough. The tests build small wikis in memory and also pin the refusal texts, what remains after
 * a split that stops midway, and the JSON form of a plan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/split.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using models::ClaimStatus;
using models::EntityKind;
using models::WikiClaim;
using models::WikiPage;
using wiki::Wiki;
using wiki::split::PartPlan;

WikiClaim split_claim(std::string id, std::string text, std::optional<std::string> section = std::nullopt,
                ClaimStatus status = ClaimStatus::kActive) {
  WikiClaim c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.section = std::move(section);
  c.status = status;
  return c;
}

// Returns the stored page so a test can fill it in place. Callers finish with the reference before
// adding another page and go through `w.page` afterwards.
WikiPage& add_page(Wiki& w, std::string slug, std::string title = "T") {
  WikiPage page = WikiPage::make(slug, std::move(title), "", 1);
  return w.pages.insert_or_assign(slug, std::move(page));
}

// An entity page whose model rendering is exactly `chars` characters long.
void sized(Wiki& w, const std::string& slug, std::uint64_t chars) {
  WikiPage& page = add_page(w, slug);
  page.kind = EntityKind::kPerson;
  // Measured with an empty summary and after `kind` is set, so whatever else the rendering
  // contains is counted. Each 'x' then adds one character: from a base of 20, a target of 4,000
  // needs 3,980. `chars` must not be below the base, or the unsigned subtraction wraps.
  const std::uint64_t base = w.page_chars(slug);
  w.page(slug)->summary = std::string(chars - base, 'x');
  ASSERT_EQ(w.page_chars(slug), chars);
}

TEST(WikiSplitTest, OversizedPagesAndTheGrowthRule) {
  Wiki w;
  sized(w, "people/exact", 4000);
  sized(w, "people/over", 4001);
  sized(w, "people/also-over", 4001);
  add_page(w, "notes/huge").summary = std::string(9000, 'x');  // a plain page is never split
  sized(w, "people/big", 6000);
  w.split_attempts.insert_or_assign("people/big", 4800);
  // The limit is 4,000 inclusive, so `people/exact` is absent. The largest page comes first, and
  // the two of 4,001 are ordered by slug. `people/big` passes the growth rule exactly: 100 × 6,000
  // equals 125 × 4,800.
  EXPECT_EQ(w.oversized(), (std::vector<std::string>{"people/big", "people/also-over", "people/over"}));
  w.page("people/big")->summary.pop_back();  // 5,999 < 125 % of 4,800
  EXPECT_EQ(w.oversized(), (std::vector<std::string>{"people/also-over", "people/over"}));

  // A part is a candidate; a part of a part is not; the depth counts a
  // missing parent and stops at 5.
  sized(w, "people/over/a", 4100);
  // Set after sizing, so the "part of" line comes on top of the 4,100 characters; the tests below
  // need the page to be the largest candidate, not an exact size.
  w.page("people/over/a")->part_of = "people/over";
  sized(w, "people/over/a/b", 4100);
  w.page("people/over/a/b")->part_of = "people/over/a";
  EXPECT_EQ(w.oversized().front(), "people/over/a");
  // These are `people/over/a` and the two earlier pages; `people/over/a/b` is large enough but
  // lies two levels down.
  EXPECT_EQ(w.oversized().size(), 3u);
  EXPECT_EQ(w.part_depth("people/over/a/b"), 2u);
  EXPECT_EQ(w.part_depth("people/none"), 0u);
  add_page(w, "orphan").part_of = "gone";
  EXPECT_EQ(w.part_depth("orphan"), 1u);
  add_page(w, "loop").part_of = "loop";
  // A page that is its own parent would be followed without end if the count had no cap.
  EXPECT_EQ(w.part_depth("loop"), 5u);

  // Sizes that overflow 100 × size, and a recorded size whose 125 × saturates.
  w.split_attempts.insert_or_assign("people/over", std::numeric_limits<std::uint64_t>::max());
  // 125 × the recorded maximum stays at the top of the 64-bit range, far above 100 × the page's
  // size, so the page is held back although it is over the limit.
  const auto after = w.oversized();
  EXPECT_EQ(std::count(after.begin(), after.end(), "people/over"), 0);
}

TEST(WikiSplitTest, SectionPlans) {
  auto page_with = [](std::vector<WikiClaim> claims) {
    Wiki w;
    add_page(w, "people/ann").claims = std::move(claims);
    return w;
  };
  // Work, work and WORK are one group named by the first form, trimmed; a
  // section of two active claims (and any superseded ones) is not planned.
  Wiki w = page_with({split_claim("c1", "a", " Work "), split_claim("c2", "b", "work"), split_claim("c3", "c", "Home"),
                      split_claim("c4", "d", "WORK", ClaimStatus::kSuperseded), split_claim("c5", "e", "WORK"),
                      split_claim("c6", "f", "Home"), split_claim("c7", "g", "Home", ClaimStatus::kDeleted), split_claim("c8", "h", " ")});
  // Work has three active claims (c1, c2, c5) and Home two, since the deleted c7 does not count.
  // Six claims on the page are active, c8 with its blank section among them, so the share test
  // passes with 3 × 3 = 9 against 6.
  const auto plans = w.section_plan("people/ann");
  ASSERT_TRUE(plans);
  // The superseded c4 does not help a group qualify but moves along with it, and the ids keep page
  // order.
  EXPECT_EQ(*plans, (std::vector<PartPlan>{{"Work", std::nullopt, {"c1", "c2", "c4", "c5"}, false}}));
  EXPECT_FALSE(w.section_plan("people/none"));

  // 3 planned of 10 active is too few (9 < 10); 4 of 12 is enough.
  std::vector<WikiClaim> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(split_claim("c" + std::to_string(i), "t", i < 3 ? std::optional<std::string>("S") : std::nullopt));
  // The group of three is large enough by itself; the share of the page is what refuses it.
  EXPECT_FALSE(page_with(ten).section_plan("people/ann"));
  std::vector<WikiClaim> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(split_claim("c" + std::to_string(i), "t", i < 4 ? std::optional<std::string>("S") : std::nullopt));
  // The exact boundary: 3 × 4 equals 12.
  EXPECT_TRUE(page_with(twelve).section_plan("people/ann"));
  EXPECT_FALSE(page_with({split_claim("c1", "t")}).section_plan("people/ann"));
}

TEST(WikiSplitTest, SplittingMovesClaimsToPartPages) {
  Wiki w;
  WikiPage& ann = add_page(w, "people/ann", "Ann");
  ann.kind = EntityKind::kPerson;
  ann.version = 3;
  // 154 characters, longer than the 140 kept in a generated summary, so the clipping shows.
  const std::string long_text = std::string(150, 'w') + " end";
  ann.claims = {split_claim("c1", "Old job", "Work", ClaimStatus::kSuperseded), split_claim("c2", long_text, "Work"),
                split_claim("c3", "Two kids", "Family"), split_claim("c4", "Stays"), split_claim("c5", "Moves too", "Work"), split_claim("c6", "Cooks")};
  // Without `part_of` this page is not a part of Ann, so the split may not reuse it and has to
  // take `work-2` instead.
  add_page(w, "people/ann/work", "Ann's desk");  // an unrelated page at the plain path
  WikiPage& home = add_page(w, "people/ann/home", "Home");
  home.part_of = "people/ann";
  home.summary = "At home";
  const auto placed = w.split_page("people/ann",
                                   {{"Work", std::nullopt, {"c5", "c1", "c2"}, false},
                                    {"Family Life", std::nullopt, {"c3"}, false},
                                    {"!!", std::nullopt, {"c4"}, false},       // no kebab form: not usable
                                    {"Empty", std::nullopt, {}, false},        // no claims: not usable
                                    {"home", "Given", {"c6"}, true}},          // reuses the existing part
                                   7);
  ASSERT_TRUE(placed) << placed.error();
  // The result lists the usable plans in the order given; the two unusable ones are skipped
  // without failing the split.
  EXPECT_EQ(*placed, (std::vector<std::string>{"people/ann/work-2", "people/ann/family-life", "people/ann/home"}));
  const WikiPage& work = *w.page("people/ann/work-2");
  EXPECT_EQ(work.part_of, "people/ann");
  EXPECT_EQ(work.title, "Work");
  // The generated summary quotes the first active claim in page order. c1 comes earlier but is
  // superseded, and c5 was listed first in the plan but stands later on the page.
  EXPECT_EQ(work.summary, "Work of Ann: " + text::clip(long_text, 140));
  EXPECT_EQ(work.version, 2u);  // made at 1, then claims placed
  const WikiPage& reused = *w.page("people/ann/home");
  EXPECT_EQ(reused.summary, "At home");  // an existing part keeps its title, summary and flag
  EXPECT_FALSE(reused.sensitive);
  EXPECT_EQ(reused.version, 2u);
  ASSERT_EQ(reused.claims.size(), 1u);
  EXPECT_FALSE(work.sensitive);
  ASSERT_EQ(work.claims.size(), 3u);
  EXPECT_EQ(work.claims[0].id, "c1");  // page order, sections dropped
  EXPECT_FALSE(work.claims[0].section);
  EXPECT_TRUE(w.page("people/ann/family-life")->sensitive);
  // Only c4 is left: its plan had no usable name, so it was not moved.
  EXPECT_EQ(w.page("people/ann")->claims.size(), 1u);
  // One step from 3 for the whole split, however many parts were placed.
  EXPECT_EQ(w.page("people/ann")->version, 4u);
  EXPECT_EQ(w.page("people/ann")->updated_turn, 7u);
  EXPECT_FALSE(w.split_attempts.contains("people/ann"));
  EXPECT_TRUE(w.folder_summaries.contains("people/ann"));
  // The lookup ignores case and outer spaces and finds the real part, not the unrelated page at
  // the plain path.
  EXPECT_EQ(w.part_for_section("people/ann", " WORK "), "people/ann/work-2");
  EXPECT_EQ(w.part_for_section("people/ann", "family  life"), "people/ann/family-life");
  EXPECT_FALSE(w.part_for_section("people/ann", "?"));

  // Sensitive by word, not by prefix; a sensitive parent makes sensitive parts.
  Wiki again;
  add_page(again, "people/bo", "Bo").claims = {split_claim("b1", "x"), split_claim("b2", "y")};
  ASSERT_TRUE(again.split_page("people/bo", {{"Familiar places", std::nullopt, {"b1"}, false}}, 2));
  EXPECT_FALSE(again.page("people/bo/familiar-places")->sensitive);
  EXPECT_EQ(again.page("people/bo/familiar-places")->summary, "Familiar places of Bo: x");
  // The flag is read when a split runs: the part made before this line stays as it was, and the
  // next one inherits it.
  again.page("people/bo")->sensitive = true;
  ASSERT_TRUE(again.split_page("people/bo", {{"Other", std::nullopt, {"b2"}, false}}, 2));
  EXPECT_TRUE(again.page("people/bo/other")->sensitive);
}

TEST(WikiSplitTest, RefusalsBeforeAnyChangeAndAStopAtAPlanWithoutPath) {
  Wiki w;
  add_page(w, "people/ann", "Ann").claims = {split_claim("c1", "a"), split_claim("c2", "b")};
  add_page(w, "people/ann/p", "P").part_of = "people/ann";
  add_page(w, "people/ann/p/q", "Q").part_of = "people/ann/p";
  add_page(w, "people/ann/p/q/r", "R").part_of = "people/ann/p/q";
  const std::string before = json::write_text(w);
  const struct {
    const char* slug;
    std::vector<PartPlan> plans;
    // The depth text is fixed wording: `people/ann/p/q/r` is three levels down and gets the same
    // "2 levels" as its parent.
    const char* failure;
  } cases[] = {
      {"people/none", {{"A", std::nullopt, {"c1"}, false}}, "page 'people/none' does not exist"},
      {"people/ann/p/q", {{"A", std::nullopt, {"c1"}, false}}, "'people/ann/p/q' is already 2 levels deep"},
      {"people/ann/p/q/r", {{"A", std::nullopt, {"c1"}, false}}, "'people/ann/p/q/r' is already 2 levels deep"},
      {"people/ann", {{"!!", std::nullopt, {"c1"}, false}, {"B", std::nullopt, {}, false}},
       "a split needs at least one named part with claims"},
      {"people/ann", {}, "a split needs at least one named part with claims"},
      {"people/ann", {{"A", std::nullopt, {"c1"}, false}, {"B", std::nullopt, {"c2", "zz"}, false}},
       "claim 'zz' not on page 'people/ann'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const auto result = w.split_page(c.slug, c.plans, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failure);
    // Plans are checked before anything is written. In the last case plan A is fine by itself, but
    // the unknown id in plan B must keep A from being placed too.
    EXPECT_EQ(json::write_text(w), before);
  }

  // The first plan is placed; the second finds every path taken and ends the split.
  add_page(w, "people/ann/b", "Taken");
  // With the plain path this takes 99 names, `b` and `b-2` to `b-99`, which uses up the numbered
  // alternatives.
  for (int n = 2; n <= 99; ++n) add_page(w, "people/ann/b-" + std::to_string(n), "Taken");
  const auto stopped = w.split_page("people/ann", {{"A", std::nullopt, {"c1"}, false}, {"B", std::nullopt, {"c2"}, false}}, 5);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no free path");
  // Plan A stays in place although the call failed, so a caller must not read this error as
  // "nothing changed".
  EXPECT_EQ(w.page("people/ann/a")->claims.size(), 1u);
  EXPECT_EQ(w.page("people/ann")->version, 1u);  // the parent's bookkeeping did not run

  Wiki deep;
  add_page(deep, "a/b/c/d", "D").claims = {split_claim("c1", "x")};
  // The page is nobody's part, so the depth check lets it through; it is the path `a/b/c/d/e` that
  // is refused.
  EXPECT_EQ(deep.split_page("a/b/c/d", {{"E", std::nullopt, {"c1"}, false}}, 1).error(),
            "no valid path for part 'E' of 'a/b/c/d'");

  // A split that leaves the parent large records its size; a failed one is noted.
  Wiki big;
  WikiPage& page = add_page(big, "people/big", "Big");
  // The summary stays with the parent, so moving the claim away leaves the page above 4,000
  // characters.
  page.summary = std::string(5000, 'x');
  page.claims = {split_claim("c1", "x")};
  ASSERT_TRUE(big.split_page("people/big", {{"A", std::nullopt, {"c1"}, false}}, 2));
  // The recorded size is the one after the split, which is the base for the 125 % growth rule.
  EXPECT_EQ(*big.split_attempts.find("people/big"), big.page_chars("people/big"));
  big.note_split_attempt("people/none");
  // A missing page has size 0, and that is recorded instead of being refused.
  EXPECT_EQ(*big.split_attempts.find("people/none"), 0u);
}

TEST(WikiSplitTest, PartPlanJson) {
  const PartPlan plan{"Work", std::nullopt, {"c1"}, false};
  // An absent summary is written as null and `sensitive` is written even when false, so a plan
  // shows its full set of members.
  EXPECT_EQ(json::write_text(plan), R"({"name":"Work","summary":null,"claim_ids":["c1"],"sensitive":false})");
  // `summary` and `sensitive` may be left out, members may come in any order, and the unknown `x`
  // is skipped.
  EXPECT_EQ(json::read_text<PartPlan>(R"({"claim_ids":[],"name":"A","x":1})").value(), (PartPlan{"A", std::nullopt, {}, false}));
  // Column 16 is the closing brace: a missing field can be known only once the object ends.
  EXPECT_EQ(json::read_text<PartPlan>(R"({"claim_ids":[]})").error().message(), "missing field `name` at line 1 column 16");
  EXPECT_EQ(json::read_text<PartPlan>(R"({"name":"A"})").error().text(), "missing field `claim_ids`");
}

}  // namespace
}  // namespace memory_domain
