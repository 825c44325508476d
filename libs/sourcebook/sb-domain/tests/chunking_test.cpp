/*
 * Pins down how chunk_blocks joins blocks into passages and how split_long cuts blocks that are
 * too long. The expected sizes rest on two limits: text is joined up to 1600 characters, and a
 * single sentence is cut at 2400. Sizes are in characters, not bytes, and include the joint, which
 * is two characters for web and PDF blocks and one for captions. Locators are compared as JSON
 * text, so the order of their members matters too. Fixed cases come first, then a property test
 * over random blocks.
 */
#include "sb_domain/chunking.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

namespace sb_domain::chunking {
namespace {

namespace json = platform::json;
using model::Block;
using model::Kind;

// Counts the bytes that do not continue a sequence, so "é" is 1 although it takes two bytes. The
// tests keep their own count so as not to lean on the library's.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xc0) != 0x80;
  return n;
}

json::Object loc(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return o;
}

// A null section leaves the member out altogether, which is not the same as an empty string: the
// edge table expects those two not to join.
Block web(std::string text, const char* section, int para = 1) {
  json::Object l;
  if (section != nullptr) l.insert_or_assign("section", section);
  l.insert_or_assign("para", para);
  return Block{std::move(text), std::move(l), "Heading"};
}

// Sentences of about 100 characters.
std::string sentences(std::size_t total) {
  // Each sentence is exactly 100 characters: 98 of padded text, a full stop and a space. The
  // number makes each one distinct. The final resize may cut the last sentence short when total is
  // not a multiple of 100.
  std::string out;
  for (int i = 0; out.size() < total; ++i) {
    std::string s = "Sentence " + std::to_string(i) + " ";
    while (s.size() < 98) s += "word ";
    s.resize(98);
    s += ". ";
    out += s;
  }
  out.resize(total);
  return out;
}

// passage_chars lists the expected passage sizes in order. Two blocks of 700 join as 700 + 2 + 700
// = 1402, while two of 900 would make 1802 and stay apart. The exact boundary is 799 + 2 + 799 =
// 1600, which still fits; one character more gives 1601 and two passages.
TEST(ChunkBlocks, EdgeTable) {
  const struct {
    std::string_view name;
    Kind kind;
    std::vector<Block> blocks;
    std::vector<std::size_t> passage_chars;
  } cases[] = {
      {"no blocks", Kind::kWeb, {}, {}},
      {"only blank blocks", Kind::kWeb, {web("", "A"), web(" \n\t\xe3\x80\x80", "A")}, {}},
      {"one block", Kind::kWeb, {web("  " + std::string(1000, 'a') + "  ", "A")}, {1000}},
      {"two of 900 in one section", Kind::kWeb, {web(std::string(900, 'a'), "A"), web(std::string(900, 'b'), "A")}, {900, 900}},
      {"two of 700 join with a blank line", Kind::kWeb, {web(std::string(700, 'a'), "A"), web(std::string(700, 'b'), "A")}, {1402}},
      {"sections differ", Kind::kWeb, {web("x", "A"), web("y", "B")}, {1, 1}},
      {"no sections on either", Kind::kWeb, {web("x", nullptr), web("y", nullptr)}, {4}},
      {"missing and present section differ", Kind::kWeb, {web("x", nullptr), web("y", "")}, {1, 1}},
      {"5000 characters without marks", Kind::kPdf, {Block{std::string(5000, 'z'), loc({{"page", 1}}), ""}}, {2400, 2400, 200}},
      {"the last piece gets no allowance", Kind::kPdf,
       {Block{std::string(799, 'a'), loc({{"page", 1}}), ""}, Block{std::string(799, 'b'), loc({{"page", 2}}), ""}},
       {1600}},
      {"one more character overflows", Kind::kPdf,
       {Block{std::string(799, 'a'), loc({{"page", 1}}), ""}, Block{std::string(800, 'b'), loc({{"page", 2}}), ""}},
       {799, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passages = chunk_blocks("src_x", c.kind, c.blocks);
    // This must be an ASSERT: the loop below indexes passage_chars by passage, and would run past
    // its end if there were too many passages.
    ASSERT_EQ(passages.size(), c.passage_chars.size());
    for (std::size_t i = 0; i < passages.size(); ++i) {
      EXPECT_EQ(chars(passages[i].text), c.passage_chars[i]) << i;
      // seq counts from 0 within the source, and the ID is the source's ID, a colon and that
      // number.
      EXPECT_EQ(passages[i].seq, static_cast<std::int64_t>(i));
      EXPECT_EQ(passages[i].id, "src_x:" + std::to_string(i));
      EXPECT_EQ(passages[i].source_id, "src_x");
    }
  }
}

TEST(ChunkBlocks, PassageFields) {
  const auto one = chunk_blocks("src_a", Kind::kWeb, {web("  hello  ", "Setup > Install", 3)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "hello");
  EXPECT_EQ(one[0].heading, "Heading");
  // The block's single para becomes a range, with both ends equal when the passage holds one
  // block.
  EXPECT_EQ(json::to_text(one[0].locator), R"({"section":"Setup > Install","para_start":3,"para_end":3})");

  const auto joined = chunk_blocks("src_a", Kind::kWeb, {web("a", "S", 1), web("b", "S", 2)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text, "a\n\nb");
  EXPECT_EQ(json::to_text(joined[0].locator), R"({"section":"S","para_start":1,"para_end":2})");

  // A first block without section or para.
  const auto bare = chunk_blocks("src_a", Kind::kWeb, {Block{"t", {}, ""}});
  // A missing section is written as an empty string but a missing para as null.
  EXPECT_EQ(json::to_text(bare.at(0).locator), R"({"section":"","para_start":null,"para_end":null})");

  std::vector<Block> captions;
  for (int i = 0; i < 10; ++i)
    captions.push_back(Block{std::string(100, static_cast<char>('a' + i)), loc({{"start", i * 2.5}, {"end", i * 2.5 + 2}}), ""});
  const auto video = chunk_blocks("src_v", Kind::kYoutube, captions);
  ASSERT_EQ(video.size(), 1u);
  // Ten captions of 100 characters and nine single spaces make 1009. Characters 99 to 101 are the
  // first joint: the last "a", the space and the first "b".
  EXPECT_EQ(chars(video[0].text), 1009u);
  EXPECT_EQ(video[0].text.substr(99, 3), "a b");
  // The range runs from the first caption's start to the last one's end: 9 * 2.5 + 2 = 24.5.
  EXPECT_EQ(json::to_text(video[0].locator), R"({"start":0.0,"end":24.5})");

  // The end falls back to the last block's start.
  const auto no_end = chunk_blocks("src_v", Kind::kYoutube, {Block{"x", loc({{"start", 1}}), ""}, Block{"y", loc({{"start", 7}}), ""}});
  EXPECT_EQ(json::to_text(no_end.at(0).locator), R"({"start":1,"end":7})");

  // Unlike web sections, different pages do not keep PDF blocks apart; the passage records the
  // range of pages instead.
  const auto pdf = chunk_blocks("src_p", Kind::kPdf, {Block{"p3", loc({{"page", 3}}), ""}, Block{"p4", loc({{"page", 4}}), ""}});
  EXPECT_EQ(json::to_text(pdf.at(0).locator), R"({"page_start":3,"page_end":4})");
  const auto single = chunk_blocks("src_p", Kind::kPdf, {Block{"p3", loc({{"page", 3}}), ""}});
  EXPECT_EQ(json::to_text(single.at(0).locator), R"({"page_start":3,"page_end":3})");
}

TEST(ChunkBlocks, InvalidUtf8IsRepairedNotCounted) {
  // A broken sequence becomes one U+FFFD, counted as one character: 800
  // characters, the joint's 2 and 799 more pass 1600, so two passages.
  const auto passages = chunk_blocks("s", Kind::kPdf,
                                     {Block{std::string(799, 'a') + "\xe2\x82", loc({{"page", 1}}), ""},
                                      Block{std::string(799, 'b'), loc({{"page", 2}}), ""}});
  // Dropping the broken bytes instead of replacing them would give 799 + 2 + 799 = 1600, which
  // fits in one passage, so the count of two shows that the replacement character is counted.
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].text, std::string(799, 'a') + "\xef\xbf\xbd");
}

TEST(SplitLong, CutsBetweenSentences) {
  // Without its trailing space a sentence has 99 characters, so sixteen joined by single spaces
  // make 1599 and a seventeenth would pass 1600. The 30 sentences here therefore need at least two
  // pieces.
  const Block block{sentences(3000), loc({{"page", 2}}), "H"};
  const auto pieces = split_long(block);
  ASSERT_GE(pieces.size(), 2u);
  for (const Block& p : pieces) {
    EXPECT_LE(chars(p.text), 1600u);
    EXPECT_TRUE(p.text.starts_with("Sentence ")) << p.text.substr(0, 20);
    EXPECT_EQ(p.heading, "H");
    // Each piece keeps the heading and the whole locator of the block it was cut from.
    EXPECT_EQ(json::to_text(p.locator), R"({"page":2})");
    // Joined sentences are separated by one space, never more.
    EXPECT_EQ(p.text.find(".  "), std::string::npos);
  }
  EXPECT_EQ(split_long(Block{"short", {}, ""}).size(), 1u);

  // Whitespace runs after a mark vanish; a mark not followed by whitespace
  // does not end a sentence.
  std::string text = std::string(1590, 'a') + ".\n\n\t  " + std::string(900, 'b') + ".x" + std::string(10, 'c');
  // The sentences have 1591 and 912 characters, too many for one piece. Had ".x" been taken as a
  // sentence end, the rejoined text would read ". x" and the comparison of the second piece would
  // fail.
  const auto split = split_long(Block{text, {}, ""});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].text, std::string(1590, 'a') + ".");
  EXPECT_EQ(split[1].text, std::string(900, 'b') + ".x" + std::string(10, 'c'));
}

// Each mark ends a sentence wherever it falls in the text, so the first
// piece ends right after it.
TEST(SplitLong, EveryMarkAtEveryOffset) {
  for (char mark : {'.', '!', '?'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(std::string(1, mark) + " at " + std::to_string(at));
      const std::string first = std::string(at, 'a') + mark;
      // The second sentence has 2401 characters, one over the cut, so it yields 2400 and a lone
      // full stop; with the first sentence that makes three pieces. If the mark were missed, the
      // first piece would run on into the second sentence. At offset 0 the first sentence is just
      // the mark.
      const auto pieces = split_long(Block{first + " " + std::string(2400, 'b') + ".", {}, ""});
      ASSERT_EQ(pieces.size(), 3u);
      EXPECT_EQ(pieces[0].text, first);
    }
  }
}

// Text before an over-long sentence is not used to fill its first cut, but the remainder of that
// sentence can still take the sentences that follow.
TEST(SplitLong, SentenceLongerThanTheLimit) {
  const std::string text = "Short one. " + std::string(5000, 'q') + ". Tail.";
  const auto pieces = split_long(Block{text, {}, ""});
  std::vector<std::size_t> sizes;
  for (const auto& p : pieces) sizes.push_back(chars(p.text));
  // "Short one." flushed first; 2400, 2400; then "qq…q." (201) joined with "Tail." (5).
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 2400, 2400, 207}));
}

// Random blocks: a passage passes 1600 characters only when it is one piece
// on its own, and every non-whitespace character survives in order.
TEST(ChunkBlocks, PropertyOverRandomBlocks) {
  // The fixed seed repeats the same blocks on every run. Values are taken with % and not through a
  // standard distribution, whose results may differ between library implementations.
  std::mt19937 rng(20260102);
  // The atoms mix one-, two- and three-byte characters, marks with whitespace after them, a mark
  // that may have none ("x."), and the three-byte space U+3000.
  const std::vector<std::string> atoms = {"a", "bb", "\xc3\xa9", "\xe4\xb8\xad", ". ", "! ", "? ", " ", "\n", "\xe3\x80\x80", "x."};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Kind kind = static_cast<Kind>(round % 3);
    std::vector<Block> blocks;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int b = 0; b < count; ++b) {
      std::string text;
      // About a quarter of the blocks aim for 2000 to 6999 characters and so need splitting; the
      // rest stay short enough to be joined. A target of 0 gives an empty block.
      const std::size_t target = rng() % 4 == 0 ? 2000 + rng() % 5000 : rng() % 900;
      for (std::size_t n = 0; n < target;) {
        const std::string& atom = atoms[rng() % atoms.size()];
        text += atom;
        n += chars(atom);
      }
      json::Object l;
      l.insert_or_assign("section", rng() % 3 == 0 ? "B" : "A");
      l.insert_or_assign("page", b);
      blocks.push_back(Block{text, l, ""});
    }
    // The input's bytes without whitespace, in order. Whitespace has to be left out on both sides,
    // because trimming removes some and joints add some. Testing for these three kinds is enough,
    // as the atoms contain no others.
    std::string expected;
    for (const Block& b : blocks)
      for (std::size_t i = 0; i < b.text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(b.text[i]);
        if (c == ' ' || c == '\n') continue;
        if (b.text.compare(i, 3, "\xe3\x80\x80") == 0) {
          // Skips two bytes here and the third through the loop's own increment.
          i += 2;
          continue;
        }
        expected.push_back(static_cast<char>(c));
      }

    // Every piece that is over 1600 characters by itself, trimmed the way passages are. A passage
    // over the limit must equal one of these exactly; had anything been joined to it, the lookup
    // would fail.
    std::set<std::string> long_pieces;
    for (const Block& b : blocks)
      for (const Block& p : split_long(b))
        if (chars(p.text) > 1600) long_pieces.insert(std::string(platform::text::trim(p.text)));

    std::string kept;
    for (const auto& passage : chunk_blocks("s", kind, blocks)) {
      const std::size_t n = chars(passage.text);
      if (n > 1600) {
        EXPECT_TRUE(long_pieces.contains(passage.text)) << "an over-long passage is one piece alone";
      }
      for (std::size_t i = 0; i < passage.text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(passage.text[i]);
        if (c == ' ' || c == '\n') continue;
        if (passage.text.compare(i, 3, "\xe3\x80\x80") == 0) {
          i += 2;
          continue;
        }
        kept.push_back(static_cast<char>(c));
      }
    }
    // One comparison catches text that was lost, repeated or moved.
    EXPECT_EQ(kept, expected);
  }
}

// An absent member reads as JSON null and does not raise an error.
TEST(Get, MissingIsNull) {
  const json::Object l = loc({{"a", 1}});
  EXPECT_EQ(get(l, "a"), json::Value(1));
  EXPECT_TRUE(get(l, "b").is_null());
}

}  // namespace
}  // namespace sb_domain::chunking
