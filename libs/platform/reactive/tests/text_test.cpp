// Shared texts: extensions write in place only where no other text reads,
// lines of extensions prove prefixes, and concurrent extenders never share room.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/reactive/text.hpp>

namespace platform::reactive::test {
namespace {

TEST(SharedText, ExtendingAnOlderTextBranchesAndLeavesTheNewerOneWhole) {
  const SharedText base = share("ab");
  const SharedText grown = base.extended("cd");   // copies into a buffer with room
  const SharedText longer = grown.extended("ef");  // in place
  const SharedText branch = grown.extended("XY");  // the room after "abcd" is taken
  const SharedText early = base.extended("!");     // base's buffer went on in a copy

  const struct {
    std::string_view name;
    const SharedText& text;
    std::string_view content;
  } contents[] = {
      {"base", base, "ab"}, {"grown", grown, "abcd"}, {"longer", longer, "abcdef"},
      {"branch", branch, "abcdXY"}, {"early", early, "ab!"},
  };
  for (const auto& c : contents) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.view(), c.content);
  }

  const struct {
    std::string_view name;
    const SharedText& text;
    const SharedText& prefix;
    bool extends;
  } lines[] = {
      {"a text extends itself", grown, grown, true},
      {"the first copy continues the line", grown, base, true},
      {"in place continues it", longer, base, true},
      {"a shorter text does not extend a longer one", grown, longer, false},
      {"a branch starts its own line", branch, grown, false},
      {"nor is it taken for the text it branched beside", branch, longer, false},
      {"extending a sealed buffer branches too", early, base, false},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.extends(c.prefix), c.extends);
  }
}

TEST(SharedText, ALongLineOfExtensionsKeepsEveryTextAndItsPrefixes) {
  std::vector<SharedText> texts{share("")};
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = std::to_string(i) + " ";
    texts.push_back(texts.back().extended(token));
    expected += token;
  }
  EXPECT_EQ(texts.back().view(), expected);
  std::size_t size = 0;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    size += std::to_string(i - 1).size() + 1;
    ASSERT_EQ(texts[i].view(), std::string_view(expected).substr(0, size)) << "text " << i;
    ASSERT_TRUE(texts.back().extends(texts[i])) << "text " << i;
  }
}

TEST(SharedText, EqualityIsByContentAndNoTextDiffersFromEmpty) {
  const SharedText none;
  const struct {
    std::string_view name;
    SharedText a, b;
    bool equal;
  } cases[] = {
      {"two makings of one text", share("abc"), share("abc"), true},
      {"a copy", share("abc"), share("abc").extended(""), true},
      {"one line, one length", share("ab").extended("c"), share("abc"), true},
      {"same length, other bytes", share("abc"), share("abd"), false},
      {"a prefix", share("ab"), share("abc"), false},
      {"no text and the empty text", none, share(""), false},
      {"no text twice", none, SharedText(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  EXPECT_EQ(none.view(), "");
  EXPECT_EQ(none.extended("x").view(), "x");
}

// Threads extending one text race for the room after it: one wins it, the
// others copy, and every line reads exactly what its thread wrote.
TEST(SharedText, ConcurrentExtensionsOfOneTextNeverShareRoom) {
  const SharedText base = share("base:").extended("");
  const SharedText roomy = base.extended("-");  // a buffer with room after it
  constexpr int kThreads = 4;
  std::vector<SharedText> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedText text = roomy;
      for (int i = 0; i < 500; ++i) text = text.extended(std::string(1, static_cast<char>('a' + t)));
      results[t] = text;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t].view(), "base:-" + std::string(500, static_cast<char>('a' + t)));
    EXPECT_EQ(roomy.view(), "base:-");
  }
}

}  // namespace
}  // namespace platform::reactive::test
