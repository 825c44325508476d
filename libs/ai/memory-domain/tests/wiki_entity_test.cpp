/*
 * Pins down how names turn into lookup keys and slugs, and how a page's slug, title, aliases and
 * kind decide what it is and what it is called. Three of the tests are tables run in a loop, where
 * SCOPED_TRACE names the failing row. The page tests need no Wiki, since the functions they call
 * look at one page at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "memory_domain/wiki/entity.hpp"

namespace memory_domain {
namespace {

using models::EntityKind;
using models::WikiPage;
namespace entity = wiki::entity;

TEST(WikiEntityTest, NameKeysAndKebabForms) {
  const struct {
    const char* text;
    const char* key;
    const char* kebab;
  } cases[] = {
      {"  Zoë  O'Brien-Smith ", "zoe o brien smith", "zoe-o-brien-smith"},
      {"Straße", "strasse", "strasse"},
      {"Ærø", "aero", "aero"},
      {"Müller", "muller", "muller"},  // ö and ü fold to one letter, never "oe"
      {"Łódź", "lod", "lod"},          // ź is outside the table
      {"東京", "", ""},
      {"!!!", "", ""},
      {"İstanbul", "i stanbul", "i-stanbul"},  // İ lower-cases to i and a combining dot
      {"\u212A2", "k2", "k2"},                 // Kelvin sign
      {"GROẞ", "gross", "gross"},              // capital sharp s
      {"ðýþÿœ÷x", "x", "x"},
      {"ÀÉÎÕÜÑÇ Ø", "aeiounc o", "aeiounc-o"},
      {"a\xff" "b", "a b", "a-b"},  // a stray byte is a space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(entity::normalize(c.text), c.key);
    EXPECT_EQ(entity::kebab(c.text), c.kebab);
  }
  // fold leaves the ends alone: the "!" becomes a space and stays, where normalize would trim it.
  EXPECT_EQ(entity::fold("A b!"), "a b ");
}

// The qualifier joins the slug only if something of it survives folding: "!!" does not, so Köln
// stays places/koln. A name without a key gives no slug, even when the qualifier has one, as with
// 東京 and "Tokyo".
TEST(WikiEntityTest, SlugsOfNewEntities) {
  const struct {
    EntityKind kind;
    const char* name;
    std::optional<std::string_view> qualifier;
    std::optional<std::string> slug;
  } cases[] = {
      {EntityKind::kPerson, "Anna Ölund", "Berlin", "people/anna-olund-berlin"},
      {EntityKind::kOrg, "Ärzte & Co.", std::nullopt, "orgs/arzte-co"},
      {EntityKind::kPlace, "Köln", "!!", "places/koln"},
      {EntityKind::kProject, "Ostrel", std::nullopt, "projects/ostrel"},
      {EntityKind::kTopic, "Tea", "", "topics/tea"},
      {EntityKind::kMe, "", std::nullopt, "me"},
      {EntityKind::kMe, "Ann", "x", "me"},
      {EntityKind::kPerson, "東京", "Tokyo", std::nullopt},
      {EntityKind::kPerson, "!!!", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entity::derive_slug(c.kind, c.name, c.qualifier), c.slug);
  }
}

TEST(WikiEntityTest, ValidSlugs) {
  for (const char* ok : {"people/ann-lee", "a/b/c/d", "x1", "0", "a-b-c/d1"}) EXPECT_TRUE(wiki::ops::is_valid_slug(ok)) << ok;
  // Five segments are one too many, an empty segment fails anywhere, and hyphens must stand singly
  // inside a segment.
  for (const char* bad : {"", "a/b/c/d/e", "a//b", "/a", "a/", "-a", "a-", "a--b", "Ann", "a_b", "a b", "caf\xc3\xa9",
                          "a/-b", "a-/b", "/", "-"})
    EXPECT_FALSE(wiki::ops::is_valid_slug(bad)) << bad;
}

// The kind is unset by default, so that kind_of has only the slug to go by.
WikiPage page(std::string slug, std::string title = "T", std::optional<EntityKind> kind = std::nullopt) {
  WikiPage p = WikiPage::make(std::move(slug), std::move(title), "", 0);
  p.kind = kind;
  return p;
}

TEST(WikiEntityTest, KindsOfPages) {
  WikiPage part = page("people/ann/work", "Work", EntityKind::kPerson);
  // part_of wins over both the stored kPerson and the people folder. For other pages a stored kind
  // beats the folder, as in the people/x row.
  part.part_of = "people/ann";
  const struct {
    WikiPage page;
    std::optional<EntityKind> kind;
  } cases[] = {
      {page("companies/acme"), EntityKind::kOrg},
      {page("orgs"), EntityKind::kOrg},
      {page("organizations/x"), EntityKind::kOrg},
      {page("people/user"), EntityKind::kMe},
      {page("me"), EntityKind::kMe},
      {page("people/ann"), EntityKind::kPerson},
      {page("places/oslo"), EntityKind::kPlace},
      {page("notes/acme"), std::nullopt},
      {page("peoples/x"), std::nullopt},
      {page("people/x", "X", EntityKind::kTopic), EntityKind::kTopic},
      {part, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.slug);
    EXPECT_EQ(entity::kind_of(c.page), c.kind);
  }
}

TEST(WikiEntityTest, NamesAndFirstNames) {
  WikiPage anna = page("people/anna-smith", "Dr. Anna Smith");
  anna.aliases = {"Annie", "A. Smith", "ANNIE", "!!"};
  // Sorted and without repeats: "anna smith" comes from the slug, "ANNIE" falls together with
  // "Annie", and "!!" has no key.
  EXPECT_EQ(entity::names(anna), (std::vector<std::string>{"a smith", "anna smith", "annie", "dr anna smith"}));
  EXPECT_EQ(entity::first_name(anna), "dr");
  EXPECT_EQ(entity::names(page("x", "")), std::vector<std::string>{"x"});

  EXPECT_EQ(entity::first_name(page("people/anna-smith", "Anna Smith")), "anna");
  // A one-word title is already the whole name, so there is no separate first name.
  EXPECT_EQ(entity::first_name(page("people/anna", "Anna")), std::nullopt);
  EXPECT_EQ(entity::first_name(page("orgs/anna-smith", "Anna Smith")), std::nullopt);
  EXPECT_EQ(entity::first_name(page("x", "Anna Smith", EntityKind::kPerson)), "anna");
}

}  // namespace
}  // namespace memory_domain
