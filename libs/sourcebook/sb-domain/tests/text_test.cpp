/*
 * Checks the text helpers behind slugs, title comparison, summaries, full-text queries and links.
 * Each test is a table of named inputs and exact outputs, traced by name so that a failure shows
 * its case. Many inputs are written as UTF-8 bytes, because the rules turn on characters, Unicode
 * whitespace and invalid bytes.
 */
#include "sb_domain/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace sb_domain::text {
namespace {

// Shared by the tests whose function takes a single text; `FirstSentence` has its own table
// because it also passes a maximum.
struct Case {
  std::string_view name;
  std::string in;
  std::string out;
};

// Characters are decomposed, what is not ASCII is dropped, and the rest is lowered. "Ä" splits
// into "A" and a mark, leaving "a", whereas "ß" and "Æ" do not split and vanish whole.
TEST(AsciiFold, Cases) {
  const Case cases[] = {
      {"diaeresis dropped", "\xc3\x84rger", "arger"},
      {"sharp s disappears", "Stra\xc3\x9f" "e", "strae"},
      {"ligature decomposes", "\xef\xac\x81le", "file"},
      {"AE has no decomposition", "\xc3\x86on", "on"},
      {"full-width letters", "\xef\xbc\xa1\xef\xbc\xa2", "ab"},
      {"dotted capital I", "\xc4\xb0stanbul", "istanbul"},
      {"ascii kept and lowered", "Hello, World! 42", "hello, world! 42"},
      {"invalid bytes dropped", "a\xff" "b", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_fold(c.in), c.out);
  }
}

// The cut comes before the trailing dash is removed: 79 letters and " b" become 81 characters, the
// cut at 80 leaves a dash at the end, and dropping it gives 79.
TEST(Slugify, Cases) {
  const Case cases[] = {
      {"punctuation and spaces collapse", "  Hello, World!  ", "hello-world"},
      {"folded letters", "Caf\xc3\xa9 cr\xc3\xa8me", "cafe-creme"},
      {"100 letters keep 80", std::string(100, 'a'), std::string(80, 'a')},
      {"cut after a dash drops it", std::string(79, 'a') + " b", std::string(79, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.in), c.out);
  }
  // Nothing of these inputs survives folding ("ß" and "Æ" disappear), so the slug falls back to
  // eight hex digits.
  for (std::string_view empty : {"---", "", "\xc3\x9f\xc3\x86"}) {
    SCOPED_TRACE(empty);
    const std::string slug = slugify(empty);
    EXPECT_TRUE(std::regex_match(slug, std::regex("[0-9a-f]{8}"))) << slug;
  }
  // The fallback is random rather than derived from the input, so the slug of such a title has to
  // be stored, not computed again.
  EXPECT_NE(slugify("---"), slugify("---"));
}

// One leading article is removed, and just when another word follows: "The a b" keeps its "a", and
// "a" alone stays. Punctuation such as the hyphen becomes a space between words.
TEST(Norm, Cases) {
  const Case cases[] = {
      {"article and punctuation", "The Quick-Brown Fox", "quick brown fox"},
      {"word starting like an article", "Anatomy", "anatomy"},
      {"an", "An Ode", "ode"},
      {"a alone stays", "a", "a"},
      {"only one article", "The a b", "a b"},
      {"accents fold", "  R\xc3\xa9sum\xc3\xa9s & more ", "resumes more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(norm(c.in), c.out);
  }
}

// Brackets go first, then a known label with its colon, then runs of whitespace shrink to one
// space. An unknown label such as "Pages" is part of the title and stays.
TEST(CleanTitle, Cases) {
  const Case cases[] = {
      {"brackets label and spaces", "  [Topic: Wave   functions]  ", "Wave functions"},
      {"label is case-insensitive", "SAVED ANSWER :  Why it works", "Why it works"},
      {"unknown label kept", "Pages: intro", "Pages: intro"},
      {"label only at the start", "Intro Topic: x", "Intro Topic: x"},
      {"unicode whitespace around the label", "method\xe3\x80\x80:\xc2\xa0Steps\xe2\x80\x83one", "Steps one"},
      {"long titles are not shortened", std::string(300, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_title(c.in), c.out);
  }
}

TEST(FirstSentence, Cases) {
  const struct {
    std::string_view name;
    std::string in;
    // Counts characters, the ellipsis included: 200 letters at 140 give 139 and the ellipsis. For
    // "aaaa bbbb cccc" at 10, the first 9 characters are "aaaa bbbb", cut back to the last space.
    // At 0 the ellipsis still appears.
    std::size_t max;
    std::string out;
  } cases[] = {
      {"first full stop before whitespace", "Dr. Smith arrived. Then left.", 140, "Dr."},
      {"a mark inside a number does not end it", "3.14 is pi", 140, "3.14 is pi"},
      {"mark at the end", "  Done!  ", 140, "Done!"},
      {"mark before unicode whitespace", "Yes?\xe3\x80\x80No.", 140, "Yes?"},
      {"no spaces: m - 1 characters and an ellipsis", std::string(200, 'x'), 140, std::string(139, 'x') + "\xe2\x80\xa6"},
      {"cut at the last space", "aaaa bbbb cccc", 10, "aaaa\xe2\x80\xa6"},
      {"characters not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"maximum 0", "abc", 0, "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_sentence(c.in, c.max), c.out);
  }
}

// Words of one character are dropped, so "X-ray" leaves "ray". Each word is quoted, which makes
// input such as AND or NEAR a plain search term instead of an operator. Callers must expect an
// empty query when no word is left.
TEST(FtsQuery, Cases) {
  const Case cases[] = {
      {"words of two or more, quoted", "Is the X-ray API up?", R"("is" OR "the" OR "ray" OR "api" OR "up")"},
      {"nothing left", "a b", ""},
      {"repeats after lower-casing", "D\xc3\xad" "a d\xc3\xad" "a", "\"d\xc3\xad" "a\""},
      {"quotes and operators never survive", R"q(say "NEAR(x y)" AND -not* col:val)q",
       R"("say" OR "near" OR "and" OR "not" OR "col" OR "val")"},
      {"underscore joins, digits count", "snake_case v2 42", R"("snake_case" OR "v2" OR "42")"},
      {"a lone arabic-indic digit is dropped", "\xd9\xa3 \xd9\xa3\xd9\xa4", "\"\xd9\xa3\xd9\xa4\""},
      {"ideographic space splits", "\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x80\xe6\x97\xa5\xe6\x9c\xac",
       "\"\xe4\xb8\xad\xe6\x96\x87\" OR \"\xe6\x97\xa5\xe6\x9c\xac\""},
      // "İ" lowers to "i" and U+0307, a mark that is not alphanumeric: it splits.
      {"dotted capital I splits at its combining dot", "\xc4\xb0stanbul", "\"stanbul\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_query(c.in), c.out);
  }
}

// Encoding works byte by byte, so "ü" gives two escapes, and the slash is kept so that paths stay
// whole. The percent sign is encoded too, so text that is already quoted must not be passed again:
// "%20" would become "%2520".
TEST(Quote, Cases) {
  const Case cases[] = {
      {"space slash and two-byte letter", "a b/\xc3\xbc", "a%20b/%C3%BC"},
      {"unreserved kept", "AZaz09-._~/", "AZaz09-._~/"},
      {"reserved encoded", "#:?&=+%", "%23%3A%3F%26%3D%2B%25"},
      {"invalid bytes encoded as they are", "\xff", "%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace sb_domain::text
