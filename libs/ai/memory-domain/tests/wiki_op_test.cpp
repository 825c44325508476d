/*
 * Fixes the JSON form of WikiOp: which members are written, how absent, null and empty values are
 * told apart, and the exact wording of reading errors. Input can be read straight from text or
 * from an already parsed value, and the tests run both ways to hold them to the same result.
 * Output has one canonical member order whatever the order of the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_domain/wiki/op.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using models::EntityKind;
using models::WikiOp;
using models::WikiOpType;

// Names in the order the error message lists them, so adding, renaming or reordering an operation
// changes this text.
constexpr char kAllNames[] =
    "`create_page`, `set_summary`, `add_claim`, `update_claim`, `supersede_claim`, `delete_claim`, "
    "`link_pages`, `move_page`, `create_entity`, `set_entity`, `add_alias`, `add_relation`, "
    "`remove_relation`, `merge_entities`, `unmerge_entities`, `move_claims`, `defer_mention`, "
    "`resolve_mention`";

// The nine members that are written even when unset, as null, an empty list or an empty string.
// The remaining ones follow only when they hold something.
constexpr char kNine[] =
    R"({"op":"delete_claim","page_slug":"a","title":null,"summary":null,"claim_id":null,"text":null,)"
    R"("target_slug":null,"reflection_ids":[],"reason":""})";

TEST(WikiOpTest, ReadingAndWritingBackKeepsPresence) {
  // Unknown members are skipped, even when repeated or nested, and so is "Op", since names are
  // matched by case. An empty alias list is not written, but an empty title and a false sensitive
  // are, because they differ from unset.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"only op and page", R"({"page_slug":"a","op":"delete_claim"})", kNine},
      {"empty and null members",
       R"({"op":"delete_claim","page_slug":"a","aliases":[],"kind":null,"title":null,"qualifier":null,)"
       R"("sensitive":null,"Op":"x","x":{"y":[{}]},"x":1})",
       kNine},
      {"empty title kept, false sensitive written",
       R"({"op":"set_entity","page_slug":"people/ann","title":"","sensitive":false})",
       R"({"op":"set_entity","page_slug":"people/ann","title":"","summary":null,"claim_id":null,"text":null,)"
       R"("target_slug":null,"reflection_ids":[],"reason":"","sensitive":false})"},
      {"every member",
       R"({"candidates":["people/a","people/b"],"mention":"Sam","claim_ids":["clm_1"],"section":"Work",)"
       R"("relation":"works_at","sensitive":true,"disambiguation":"d","qualifier":"q","aliases":["A"],)"
       R"("kind":"org","reason":"r \"q\"\u0001","reflection_ids":["ref_1"],"target_slug":"t","text":"x/é",)"
       R"("claim_id":"c","summary":"s","title":"T","page_slug":"p","op":"resolve_mention"})",
       R"({"op":"resolve_mention","page_slug":"p","title":"T","summary":"s","claim_id":"c","text":"x/é",)"
       R"("target_slug":"t","reflection_ids":["ref_1"],"reason":"r \"q\"\u0001","kind":"org","aliases":["A"],)"
       R"("qualifier":"q","disambiguation":"d","sensitive":true,"relation":"works_at","section":"Work",)"
       R"("claim_ids":["clm_1"],"mention":"Sam","candidates":["people/a","people/b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input goes through both readers, and both writers must give the same text.
    for (bool from_value : {false, true}) {
      auto op = from_value ? json::read_value<WikiOp>(*json::parse(c.in)) : json::read_text<WikiOp>(c.in);
      ASSERT_TRUE(op) << op.error().message();
      EXPECT_EQ(json::write_text(*op), c.out);
      EXPECT_EQ(json::write_text(json::write_value(*op)), c.out);
      auto again = json::read_text<WikiOp>(c.out);
      ASSERT_TRUE(again);
      // Reading the output again gives an equal operation, so the members left out, such as an
      // empty alias list, carried no information.
      EXPECT_EQ(*again, *op);
    }
  }
  auto empty_title = json::read_text<WikiOp>(R"({"op":"create_page","page_slug":"","title":""})");
  ASSERT_TRUE(empty_title);
  EXPECT_EQ(empty_title->title, "");
  // Left out, sensitive stays unset; the set_entity case above shows that an explicit false is
  // kept.
  EXPECT_FALSE(empty_title->sensitive);
}

TEST(WikiOpTest, ReadingErrors) {
  // When both required members are missing, op is the one reported. Null is accepted for the
  // optional members but not for a list, the reason, the page or a list element.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"neither op nor page", "{}", "missing field `op`"},
      {"op in capitals", R"({"Op":"add_claim","page_slug":"a"})", "missing field `op`"},
      {"page missing", R"({"op":"add_claim"})", "missing field `page_slug`"},
      {"unknown name", R"({"op":"Add_claim","page_slug":"a"})",
       std::string("unknown variant `Add_claim`, expected one of ") + kAllNames},
      {"space for underscore", R"({"op":"add claim","page_slug":"a"})",
       std::string("unknown variant `add claim`, expected one of ") + kAllNames},
      {"null list", R"({"op":"add_claim","page_slug":"a","reflection_ids":null})",
       "invalid type: null, expected a sequence"},
      {"null reason", R"({"op":"add_claim","page_slug":"a","reason":null})", "invalid type: null, expected a string"},
      {"null page", R"({"op":"add_claim","page_slug":null})", "invalid type: null, expected a string"},
      {"list element", R"({"op":"add_claim","page_slug":"a","claim_ids":[null]})",
       "invalid type: null, expected a string"},
      {"sensitive as text", R"({"op":"add_claim","page_slug":"a","sensitive":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"not an object", "[1]", ""},  // the array form is read positionally
      {"a string", R"("add_claim")", "invalid type: string \"add_claim\", expected struct WikiOp"},
      {"list of map", R"({"op":"add_claim","page_slug":"a","aliases":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = json::read_text<WikiOp>(c.text);
    // Each text must be valid JSON, since the parse result is dereferenced unchecked; the errors
    // under test come from turning the JSON into a WikiOp.
    auto from_value = json::read_value<WikiOp>(*json::parse(c.text));
    ASSERT_FALSE(from_text);
    ASSERT_FALSE(from_value);
    // An empty message means that only the failure is checked, not its wording.
    if (!c.message.empty()) {
      EXPECT_EQ(from_text.error().text(), c.message);
      EXPECT_EQ(from_value.error().text(), c.message);
    }
    // message() adds the position to the bare text(). It is checked for the text reader alone.
    EXPECT_NE(from_text.error().message().find(" at line 1 column "), std::string::npos);
  }
  // A repeat is seen in text only (a parsed value keeps one member per key).
  auto repeated = json::read_text<WikiOp>(R"({"op":"add_claim","page_slug":"a","title":null,"title":"x"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "duplicate field `title`");
}

TEST(WikiOpTest, ListsReadWholeOrNotAtAll) {
  auto empty = json::read_text<std::vector<WikiOp>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = json::read_text<std::vector<WikiOp>>(R"([{"op":"add_claim","page_slug":"a"},{"op":"link_pages","page_slug":"b"}])");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].op, WikiOpType::kLinkPages);
  // Two good elements before the bad one do not survive; the whole list fails with the error of
  // the third.
  auto third_fails = json::read_text<std::vector<WikiOp>>(
      R"([{"op":"add_claim","page_slug":"a"},{"op":"add_claim","page_slug":"b"},{"page_slug":"c"}])");
  ASSERT_FALSE(third_fails);
  EXPECT_EQ(third_fails.error().text(), "missing field `op`");
  EXPECT_EQ(models::to_string(WikiOpType::kResolveMention), "resolve_mention");
  // As JSON the name is a quoted string, while to_string gives it bare.
  EXPECT_EQ(json::write_text(WikiOpType::kMoveClaims), "\"move_claims\"");
}

}  // namespace
}  // namespace memory_domain
