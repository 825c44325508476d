/*
 * Checks a string type that keeps short texts in place and must behave the same on both sides of
 * that limit. Each test builds values from the shared texts or from literals, copies, moves,
 * assigns or compares them, and mostly hands the result to `expect_holds`, which checks the
 * observers against a plain `std::string`.
 */
#include "sb_domain/inline_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace sb_domain::model {
namespace {

// Texts on both sides of the in-place limit, the empty one and one with NUL
// bytes inside.
const std::string kTexts[] = {
    "",
    "a",
    std::string(InlineText::kInline, 'x'),
    std::string(InlineText::kInline + 1, 'y'),
    std::string(300, 'z'),
    std::string("in\0side", 7),
};

// The byte at index `size()` must be NUL for `c_str()` to be usable as a C string. The comparisons
// go by length, so the text with a NUL inside counts with all its 7 bytes.
void expect_holds(const InlineText& t, const std::string& text) {
  EXPECT_EQ(t.size(), text.size());
  EXPECT_EQ(t.view(), text);
  EXPECT_EQ(t.empty(), text.empty());
  EXPECT_EQ(t.c_str()[text.size()], '\0');
  EXPECT_EQ(t.str(), text);
}

TEST(InlineText, KeepsEveryTextThroughCopiesAndMoves) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.size());
    const InlineText from_view{std::string_view(text)};
    expect_holds(from_view, text);
    // `kTexts` is const, so moving straight from it would only copy; the local string gives the
    // constructor something it can take over.
    std::string owned = text;
    const InlineText from_string{std::move(owned)};
    expect_holds(from_string, text);

    InlineText copy = from_view;
    expect_holds(copy, text);
    expect_holds(from_view, text);
    InlineText moved = std::move(copy);
    expect_holds(moved, text);
    expect_holds(copy, "");  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  }
}

// Six texts give 36 pairs, so each kind of storage is replaced by each other kind and by its own,
// the empty text included. Sources of a copy must stay intact and donors of a move must end up
// empty.
TEST(InlineText, AssignsBetweenEveryPairOfTexts) {
  for (const std::string& before : kTexts) {
    for (const std::string& after : kTexts) {
      SCOPED_TRACE(std::to_string(before.size()) + " then " + std::to_string(after.size()));
      InlineText copied = before;
      const InlineText source = after;
      copied = source;
      expect_holds(copied, after);
      expect_holds(source, after);

      InlineText moved = before;
      InlineText donor = after;
      moved = std::move(donor);
      expect_holds(moved, after);
      expect_holds(donor, "");  // NOLINT(bugprone-use-after-move)

      InlineText assigned = before;
      assigned = after;
      expect_holds(assigned, after);
      std::string owned = after;
      assigned = std::move(owned);
      expect_holds(assigned, after);
    }
  }
}

TEST(InlineText, SelfAssignmentAndAViewOfItself) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.size());
    InlineText t = text;
    // Assigning through a reference avoids the self-assignment warnings compilers give for `t =
    // t`.
    InlineText& same = t;
    t = same;
    expect_holds(t, text);
    // Unlike a move into another object, a move onto itself must keep the text.
    t = std::move(same);
    expect_holds(t, text);
    // `substr(1)` on an empty view throws `std::out_of_range`.
    if (text.empty()) continue;
    // The view points into the storage being overwritten, so the assignment has to cope with
    // overlap. The text one longer than the limit also shrinks to exactly the limit here.
    t = t.view().substr(1);
    expect_holds(t, text.substr(1));
  }
}

TEST(InlineText, ComparesAndJoinsWithOtherTexts) {
  const InlineText title = "Field notes";
  EXPECT_TRUE(title == "Field notes");
  EXPECT_TRUE("Field notes" == title);
  EXPECT_TRUE(title == std::string("Field notes"));
  EXPECT_TRUE(std::string_view("Field notes") == title);
  EXPECT_TRUE(title != "Field note");
  EXPECT_TRUE(title != InlineText("Field notes!"));
  EXPECT_TRUE(title < "Field notez");
  // Order goes by character before length: "a" sorts after "F" in ASCII.
  EXPECT_TRUE(InlineText(std::string(50, 'a')) > title);
  EXPECT_EQ("Remove " + title, "Remove Field notes");
  EXPECT_EQ(title + " again", "Field notes again");
  std::string assigned;
  assigned = title;
  EXPECT_EQ(assigned, "Field notes");
  EXPECT_TRUE(title.starts_with("Field"));
  InlineText cleared = std::string(60, 'c');
  cleared.clear();
  expect_holds(cleared, "");
}

}  // namespace
}  // namespace sb_domain::model
