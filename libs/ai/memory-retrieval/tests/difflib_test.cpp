/*
 * Compares similarity ratios and close-match lists with fixed expected values, down to the last
 * bit of the doubles.
 */
#include "memory_retrieval/difflib.hpp"

#include <string>

#include <gtest/gtest.h>

namespace memory_retrieval::difflib {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The ratio is 2 * matches / total length: "project-atlas" and "projct-atlas" share 12 characters
// out of 13 + 12, so 24 / 25 = 0.96.
TEST(Ratio, MatchesSequenceMatcher) {
  // The two lengths sit on either side of the limit of 200, from which very frequent characters of
  // b no longer start a match. "abxy" thus matches only x and y in the longer text: 4 / 204.
  const std::string b199 = "x" + repeat("ab", 98) + "a" + "y";
  const std::string b200 = "x" + repeat("ab", 99) + "y";
  ASSERT_EQ(b199.size(), 199u);
  ASSERT_EQ(b200.size(), 200u);
  const struct {
    std::string name, a, b;
    double ratio;
  } cases[] = {
      {"both empty", "", "", 1.0},
      {"empty a", "", "abc", 0.0},
      {"empty b", "abc", "", 0.0},
      {"one letter dropped", "project-atlas", "projct-atlas", 0.96},
      {"word inside a path", "people/alice-smith", "alice", 0.43478260869565216},
      {"characters, not bytes", "héllo", "hello", 0.8},
      {"two-byte letters", "ümlaut-über", "umlaut-uber", 0.8181818181818182},
      {"rotation", "abcd", "bcda", 0.75},
      {"blocks on both sides", "qabxcd", "abycdf", 0.6666666666666666},
      // 199 characters: no popular characters.
      {"b of 199", "xab", b199, 0.0297029702970297},
      {"b of 199, split", "abxy", b199, 0.029556650246305417},
      // 200 characters: a and b are popular; the match on x absorbs them.
      {"b of 200, extension absorbs", "xab", b200, 0.029556650246305417},
      {"b of 200, popular unmatched", "abxy", b200, 0.0196078431372549},
      {"b of 200, only popular", "xab", repeat("ab", 100), 0.0},
      // An empty match at the range's start still extends over equal characters.
      {"b of 200, empty match extended", "ab", repeat("ab", 100), 0.019801980198019802},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ratio(c.a, c.b), c.ratio);
  }
}

TEST(CloseMatches, BestFirstGreaterTextOnTies) {
  EXPECT_EQ(get_close_matches("apple", {"ape", "apply", "peach", "puppy", "appel", "apple-pie"}, 3, 0.5),
            (std::vector<std::string>{"apply", "appel", "ape"}));
  // "ab2" scores 0.8. The other three tie at 0.5, which the cutoff still admits, and come in
  // descending text order.
  EXPECT_EQ(get_close_matches("ab", {"ba", "ab2", "ca", "ac"}, 5, 0.5),
            (std::vector<std::string>{"ab2", "ca", "ba", "ac"}));
  EXPECT_TRUE(get_close_matches("apple", {"apple"}, 0, 0.5).empty());
  EXPECT_TRUE(get_close_matches("apple", {"zzz", ""}, 3, 0.5).empty());
  // Two empty texts have ratio 1.0, so the empty candidate matches, while "a" scores 0.
  EXPECT_EQ(get_close_matches("", {"", "a"}, 3, 0.5), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace memory_retrieval::difflib
