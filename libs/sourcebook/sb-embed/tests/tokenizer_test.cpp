/*
 * Tests the Unigram tokenizer that turns text into the model's ids, first on a 20-piece vocabulary
 * with answers written out, then against the SentencePiece tools. The small cases cover splitting
 * on whitespace, unknown characters, the cut at the length limit, the placing of the "▁" word mark
 * and the errors for files it cannot read. The last test trains a model with spm_train, reads its
 * protobuf with a small parser, converts it to the JSON form and expects the same pieces as
 * spm_encode. That test needs both command-line tools on the path.
 */
#include "sb_embed/tokenizer.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/temp_dir.hpp>
#include <testing_support/unigram.hpp>

#include "small_model.hpp"

namespace sb_embed::tokenizer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Tokenizer small() {
  auto made = Tokenizer::from_json(testing_support::unigram::tokenizer_json(testing::small_tokenizer()), "small");
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return *made;
}

TEST(Tokenizer, SmallVocabularyGoldenCases) {
  Tokenizer t = small();
  const struct {
    std::string_view name;
    std::string_view text;
    std::vector<std::int64_t> ids;  // between <s> = 0 and </s> = 2
  } cases[] = {
      {"words of the vocabulary", "the cats sat on a dog", {5, 6, 8, 18, 19, 9, 7}},
      {"empty text", "", {}},
      {"only spaces", "   ", {}},
      {"runs of spaces and spaces at the ends", "  the   cat  ", {5, 6}},
      {"tabs and newlines split too", "the\tcat\ndog", {5, 6, 7}},
      {"unknown characters in a row fuse", "xyz", {4, 3}},
      {"unknowns apart stay apart", "xaz", {4, 3, 14, 3}},
      {"a word spelled in pieces", "dot", {4, 15, 16, 10}},
      {"non-ASCII unknowns", "caf\xc3\xa9", {4, 13, 14, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table lists the inner ids, and the start and end ids are added here, so the empty text
    // expects {0, 2}. For "xyz" the full result is {0, 4, 3, 2}: the word mark alone, then one
    // unknown id for all three letters.
    std::vector<std::int64_t> expected = {0};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    expected.push_back(2);
    EXPECT_EQ(t.encode(c.text), expected);
  }
  // pieces keeps the original letters of an unknown run where encode gives the id 3, and adds no
  // start or end token.
  EXPECT_THAT(t.pieces("xyz cat"), ElementsAre("▁", "xyz", "▁cat"));
  EXPECT_EQ(t.pad_id(), 1);
  EXPECT_EQ(t.vocabulary_size(), 20U);
}

TEST(Tokenizer, CutsAtFiveHundredAndTwelveIdsWithTheEndToken) {
  Tokenizer t = small();
  std::string text;
  for (int i = 0; i < 600; ++i) text += "cat ";
  auto ids = t.encode(text);
  ASSERT_EQ(ids.size(), kMaxTokens);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 6), 510);
  // The limit counts the start and end ids, so 4 leaves room for two words. The end token survives
  // the cut: words are dropped to make room for it.
  EXPECT_EQ(t.encode(text, 4), (std::vector<std::int64_t>{0, 6, 6, 2}));
}

// The same spec is changed step by step, so the second tokenizer has both the "never" scheme and
// whitespace splitting turned off.
TEST(Tokenizer, PrependSchemes) {
  auto spec = testing::small_tokenizer();
  spec.prepend_scheme = "first";
  auto first = Tokenizer::from_json(testing_support::unigram::tokenizer_json(spec), "first");
  ASSERT_TRUE(first.has_value());
  // Only the first word gets the "▁" in front; later words are split off by
  // the whitespace step and keep their bare letters.
  EXPECT_THAT(first->pieces("cat cat"), ElementsAre("▁cat", "c", "a", "t"));
  spec.prepend_scheme = "never";
  // Without the whitespace step the space stays in the text and becomes the "▁" of the next word.
  // So "the" still matches "▁the", while "cat" at the start has no mark and falls apart into
  // letters.
  spec.whitespace_split = false;
  auto never = Tokenizer::from_json(testing_support::unigram::tokenizer_json(spec), "never");
  ASSERT_TRUE(never.has_value());
  EXPECT_THAT(never->pieces("cat the"), ElementsAre("c", "a", "t", "▁the"));
}

TEST(Tokenizer, RefusesWhatItCannotRead) {
  const std::string good = testing_support::unigram::tokenizer_json(testing::small_tokenizer());
  // Changes the first match in a copy, so each case differs from the good file in one place. If
  // the pattern is absent, the expectation names it and replace then throws, so a case cannot pass
  // on unchanged JSON.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The "no vocab" case keeps the JSON valid: it inserts an empty list and moves the pieces to the
  // key "x", so an empty vocabulary is refused like a missing one. An unk_id of 99 lies outside
  // the 20 pieces. The damaged case ends inside a string at byte 40, hence column 40.
  const struct {
    std::string_view name;
    std::string json;
    std::string_view error;
  } cases[] = {
      {"another model type", replaced(R"("type":"Unigram")", R"("type":"BPE")"),
       "the embedding model failed: t.json: unsupported tokenizer: BPE"},
      {"another normalizer", replaced(R"("type":"Replace")", R"("type":"NFKD")"),
       "the embedding model failed: t.json: unsupported tokenizer: NFKD"},
      {"another pre-tokenizer", replaced(R"("type":"WhitespaceSplit")", R"("type":"ByteLevel")"),
       "the embedding model failed: t.json: unsupported tokenizer: ByteLevel"},
      {"a bad regular expression", replaced(R"(" {2,}")", R"("(")"),
       "the embedding model failed: t.json: Replace pattern (: missing ): ("},
      {"no vocab", replaced(R"("vocab":[)", R"("vocab":[],"x":[)"),
       "the embedding model failed: t.json: the Unigram model has no vocab"},
      {"unk_id outside", replaced(R"("unk_id":3)", R"("unk_id":99)"),
       "the embedding model failed: t.json: the Unigram model has no valid unk_id"},
      {"damaged JSON", good.substr(0, 40),
       "the embedding model failed: t.json: EOF while parsing a string at line 1 column 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is a label for messages and no file is opened. It appears after the
    // common prefix in each expected error.
    auto made = Tokenizer::from_json(c.json, "t.json");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, EmbedError::Kind::kModelFailed);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(Tokenizer, DamagedFileIsNamedWithLineAndColumnAndLeftAlone) {
  testing_support::TempDir dir;
  auto path = dir.path() / "tokenizer.json";
  // The doubled comma stands on the third line, so the reported line shows that line breaks are
  // counted. from_file labels the error with the full path.
  const std::string damaged = "{\n  \"model\": {\"type\": \"Unigram\",\n  \"vocab\": [[\"a\", -1.0],, ]}}";
  std::ofstream(path) << damaged;
  auto made = Tokenizer::from_file(path);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().message(), StartsWith("the embedding model failed: " + path.string() + ": "));
  EXPECT_THAT(made.error().message(), HasSubstr("at line 3 column"));
  std::ifstream back(path);
  std::stringstream kept;
  kept << back.rdbuf();
  EXPECT_EQ(kept.str(), damaged);
  EXPECT_THAT(Tokenizer::from_file(dir.path() / "missing.json").error().message(), HasSubstr("cannot open"));
}

// --- Against SentencePiece -------------------------------------------------

// Reads the parts of a SentencePiece .model protobuf the conversion needs.
struct SpmModel {
  // A piece's position in this list is its id, so the order of the protobuf must be kept.
  std::vector<std::pair<std::string, double>> pieces;
  int unk_id = 0;
  std::string charsmap;
};

// Walks protobuf fields through a view of the bytes. It owns nothing, so the string behind it must
// outlive the reader and every view passed to the callback.
struct Reader {
  std::string_view data;
  std::size_t at = 0;
  // Each byte carries seven bits, lowest group first, and a set top bit means that more follow.
  // The bytes ac 02 give 0x2c + (2 << 7) = 300. It also stops at the end of the data.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; at < data.size(); shift += 7) {
      auto byte = static_cast<std::uint8_t>(data[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }
  // Calls fn(field, wire, bytes-or-empty, number) for each field.
  template <class F>
  void each(F&& fn) {
    while (at < data.size()) {
      // The low three bits of the key are the wire type and the rest is the field number: 0x0a is
      // field 1 with length-prefixed bytes, 0x15 is field 2 with four bytes.
      std::uint64_t key = varint();
      int field = static_cast<int>(key >> 3);
      int wire = static_cast<int>(key & 7);
      if (wire == 0) {
        fn(field, wire, std::string_view(), varint());
      } else if (wire == 2) {
        std::size_t length = varint();
        fn(field, wire, data.substr(at, length), 0);
        at += length;
      } else if (wire == 5) {
        std::uint32_t bits = 0;
        // The four bytes are passed on as a raw bit pattern, and the callback decides whether they
        // are a float. The copy assumes a little-endian host, which matches the wire order.
        std::memcpy(&bits, data.data() + at, 4);
        at += 4;
        fn(field, wire, std::string_view(), bits);
      } else if (wire == 1) {
        // Eight-byte values are skipped without a callback, as nothing read here uses them.
        at += 8;
      } else {
        // FAIL also returns from this function. Without a known width the next field cannot be
        // found, and the loop could not go on.
        FAIL() << "unexpected wire type " << wire;
      }
    }
  }
};

SpmModel read_spm(const std::string& bytes) {
  SpmModel model;
  Reader top{bytes};
  top.each([&](int field, int, std::string_view sub, std::uint64_t) {
    if (field == 1) {  // SentencePiece {piece = 1, score = 2, type = 3}
      std::string piece;
      float score = 0;
      // Protobuf may leave out a field that has its default value, so a piece without a type must
      // count as an ordinary one, type 1.
      std::uint64_t type = 1;
      Reader r{sub};
      r.each([&](int f, int, std::string_view s, std::uint64_t n) {
        if (f == 1) piece = std::string(s);
        if (f == 2) {
          // The score arrives as the bits of a float. Copying them keeps the value, whereas
          // converting the number would not.
          auto bits = static_cast<std::uint32_t>(n);
          std::memcpy(&score, &bits, 4);
        }
        if (f == 3) type = n;
      });
      // Type 2 marks the unknown piece. This must run before the piece is added, while the list's
      // size still equals the index it is about to get.
      if (type == 2) model.unk_id = static_cast<int>(model.pieces.size());
      model.pieces.emplace_back(piece, score);
    } else if (field == 3) {  // NormalizerSpec {precompiled_charsmap = 2}
      Reader r{sub};
      r.each([&](int f, int, std::string_view s, std::uint64_t) {
        if (f == 2) model.charsmap = std::string(s);
      });
    }
  });
  return model;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

TEST(Tokenizer, PiecesEqualSentencePieceOnOrdinaryText) {
  const std::vector<std::string> texts = {
      "Café naïve résumé über straße",
      "cafe\xcc\x81 and re\xcc\x81sume\xcc\x81 written with combining accents",
      "ＡＢＣ full-width １２３ letters",
      "\xef\xac\x81nance and \xef\xac\x82ow with ligatures",
      "東京は日本の首都です",
      "emoji 👍 and 👍🏽 and 👨‍👩‍👧 family",
      "digits 2024-12-16, 3.14159 and 1,000,000",
      "The quick brown fox jumps over the lazy dog.",
      "Ελληνικά και русский текст",
  };
  testing_support::TempDir dir;
  {
    // The inner block closes the file, so everything is written out before spm_train reads it. 40
    // rounds of 4 filler lines and 9 test texts give 520 lines, and including the texts lets the
    // trained vocabulary cover their characters.
    std::ofstream corpus(dir.path() / "corpus.txt");
    const char* filler[] = {
        "The library keeps each source and its passages together.",
        "Search finds passages by their words and by their meaning.",
        "A book holds sources, pages and chats about them.",
        "Reading a web page turns it into located blocks of text.",
    };
    for (int round = 0; round < 40; ++round) {
      for (const char* line : filler) corpus << line << "\n";
      for (const std::string& text : texts) corpus << text << "\n";
    }
  }
  std::string prefix = (dir.path() / "spm").string();
  // Without the hard limit the trainer may settle for fewer than 300 pieces, so the check below
  // asks for just more than 100. The tool's output goes to a log that is shown if it fails.
  std::string train = "spm_train --input=" + (dir.path() / "corpus.txt").string() + " --model_prefix=" + prefix +
                      " --model_type=unigram --normalization_rule_name=nmt_nfkc --vocab_size=300"
                      " --character_coverage=1.0 --hard_vocab_limit=false --num_threads=1"
                      " --minloglevel=2 >" +
                      prefix + ".log 2>&1";
  ASSERT_EQ(std::system(train.c_str()), 0) << read(prefix + ".log");

  SpmModel spm = read_spm(read(prefix + ".model"));
  ASSERT_GT(spm.pieces.size(), 100U);
  // The character map holds the normalisation rules. Had it not been read, accents, ligatures and
  // full-width letters would go through without them.
  ASSERT_FALSE(spm.charsmap.empty());
  testing_support::unigram::Tokenizer spec;
  spec.pieces = spm.pieces;
  spec.unk_id = spm.unk_id;
  spec.precompiled_charsmap = spm.charsmap;
  auto ours = Tokenizer::from_json(testing_support::unigram::tokenizer_json(spec), "spm");
  ASSERT_TRUE(ours.has_value()) << ours.error().message();

  {
    // Closed by its block before spm_encode reads it. Each text is one line, so output line n
    // belongs to text n.
    std::ofstream input(dir.path() / "texts.txt");
    for (const std::string& text : texts) input << text << "\n";
  }
  std::string encode = "spm_encode --model=" + prefix + ".model --output_format=piece < " +
                       (dir.path() / "texts.txt").string() + " > " + (dir.path() / "pieces.txt").string();
  ASSERT_EQ(std::system(encode.c_str()), 0);
  std::ifstream pieces(dir.path() / "pieces.txt");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string line;
    ASSERT_TRUE(std::getline(pieces, line));
    std::vector<std::string> expected;
    // Pieces are separated by spaces in the output. Splitting on whitespace works because a space
    // inside the text appears as "▁" within a piece.
    std::istringstream words(line);
    for (std::string piece; words >> piece;) expected.push_back(piece);
    EXPECT_THAT(ours->pieces(text), ElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace sb_embed::tokenizer
