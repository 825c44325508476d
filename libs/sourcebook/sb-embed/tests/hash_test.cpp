/*
 * Checks the embedder that needs no model: words are lower-cased, hashed with SHA-256 into a fixed
 * number of buckets, counted and scaled to unit length. The first test fixes the hash against
 * known digest bytes, and later ones take bucket numbers from the embedder itself, so they test
 * splitting, counting and scaling. The last test covers make_embedder, which turns a setting
 * string into a hashing or neural embedder or an error.
 */
#include "sb_embed/hash.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sb_embed/embedder.hpp"

namespace sb_embed {
namespace {

using hash::HashEmbedder;

std::vector<float> one(const HashEmbedder& embedder, std::string_view text) { return embedder.embed_one(text); }

// The elements that are not zero, by bucket.
std::vector<std::pair<std::size_t, float>> nonzero(const std::vector<float>& vector) {
  // Buckets that no word fell into stay exactly 0, so an exact comparison is enough. The pairs
  // come out in rising bucket order, and expected lists must be written in that order too.
  std::vector<std::pair<std::size_t, float>> out;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (vector[i] != 0.0F) out.emplace_back(i, vector[i]);
  }
  return out;
}

TEST(HashEmbedder, BucketIsByteSevenOfTheDigest) {
  HashEmbedder embedder;
  EXPECT_EQ(embedder.bucket("hello"), 14U);
  // SHA-256("abc") begins ba7816bf8f01cfea: the last of those 8 bytes is 0xea.
  EXPECT_EQ(embedder.bucket("abc"), 0xeaU);
  // The first eight digest bytes form one big-endian number, taken modulo the bucket count. With
  // 256 buckets that leaves the last byte, so 7 buckets are used to show that all eight count: the
  // full number gives 2, while 0xea alone would give 3.
  EXPECT_EQ(HashEmbedder(7).bucket("abc"), 0xba7816bf8f01cfeaULL % 7);
}

TEST(HashEmbedder, Texts) {
  HashEmbedder embedder;
  const std::size_t word = embedder.bucket("word");
  const std::size_t a_b = embedder.bucket("a_b");
  const std::size_t don = embedder.bucket("don");
  const std::size_t t = embedder.bucket("t");
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the "c" of "cole" is one.
  const std::size_t ecole = embedder.bucket("\xc3\xa9" "cole");  // "école"
  // Two different words give counts of 1 and 1, so the length is sqrt(2) and each element about
  // 0.7071. One word used three times gives 3 / 3 = 1. The "don't" case needs its two words in
  // different buckets, and is ordered by bucket number to match nonzero.
  const float half = static_cast<float>(1 / std::sqrt(2.0));
  const struct {
    std::string_view name;
    std::string_view text;
    std::vector<std::pair<std::size_t, float>> expected;
  } cases[] = {
      {"one word in three letter cases", "Word WORD word", {{word, 1.0F}}},
      {"empty text", "", {}},
      {"only punctuation", "!?, ... -- ;", {}},
      {"underscore joins letters", "a_b", {{a_b, 1.0F}}},
      {"apostrophe splits", "don't", don < t ? std::vector<std::pair<std::size_t, float>>{{don, half}, {t, half}}
                                             : std::vector<std::pair<std::size_t, float>>{{t, half}, {don, half}}},
      {"full Unicode lower-casing", "\xc3\x89" "COLE", {{ecole, 1.0F}}},  // "ÉCOLE"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vector = one(embedder, c.text);
    ASSERT_EQ(vector.size(), 256U);
    auto found = nonzero(vector);
    // Stops before the loop when the counts differ, since the loop indexes both lists by the size
    // of one.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].first, c.expected[i].first);
      EXPECT_NEAR(found[i].second, c.expected[i].second, 1e-6);
    }
  }
}

TEST(HashEmbedder, WordsInOneBucketAddUpBeforeScaling) {
  HashEmbedder embedder;
  // Find a word that shares the bucket of "w0".
  std::string other;
  // With 256 buckets a match turns up after a few hundred candidates on average. The search starts
  // at 1 so that "w0" cannot match itself.
  for (int i = 1; other.empty(); ++i) {
    std::string candidate = "w" + std::to_string(i);
    if (embedder.bucket(candidate) == embedder.bucket("w0")) other = candidate;
  }
  auto vector = one(embedder, "w0 " + other + " zz");
  std::size_t shared = embedder.bucket("w0");
  std::size_t single = embedder.bucket("zz");
  // If "zz" fell into the shared bucket as well, there would be a single element of 1 and the
  // values below would not apply.
  ASSERT_NE(shared, single);
  // The shared bucket counts 2 and the other 1, so the length is sqrt(4 + 1): about 0.894 and
  // 0.447. Scaling each word before adding would give a different ratio.
  EXPECT_NEAR(vector[shared], 2 / std::sqrt(5.0), 1e-6);
  EXPECT_NEAR(vector[single], 1 / std::sqrt(5.0), 1e-6);
}

TEST(HashEmbedder, EmbedKeepsOrderAndRepeats) {
  HashEmbedder embedder;
  const std::vector<std::string> texts = {"alpha beta", "", "alpha beta"};
  auto vectors = embedder.embed(texts);
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 3U);
  EXPECT_EQ((*vectors)[0], (*vectors)[2]);
  // A text without words has length zero and cannot be scaled, so it stays a full-size vector of
  // zeros and keeps its place in the result.
  EXPECT_EQ((*vectors)[1], std::vector<float>(256, 0.0F));
  EXPECT_EQ(embedder.name(), "hash");
}

// Names are matched exactly and with regard to case, and the error quotes the whole setting as
// given. For a known model the embedder's name is the setting without "onnx:".
TEST(MakeEmbedder, Settings) {
  const struct {
    std::string_view name;
    std::string_view setting;
    std::string_view made;   // the embedder's name, or empty for an error
    std::string_view error;  // the error's text
  } cases[] = {
      {"hash", "hash", "hash", ""},
      {"hash with a capital", "Hash", "", "unknown embedder 'Hash' (use onnx:<model> or hash)"},
      {"the prefix alone", "onnx:", "", "unknown embedder 'onnx:' (use onnx:<model> or hash)"},
      {"an unknown model", "onnx:bert-base", "", "unknown embedder 'onnx:bert-base' (use onnx:<model> or hash)"},
      {"a model name in another case", "onnx:Intfloat/multilingual-e5-small", "",
       "unknown embedder 'onnx:Intfloat/multilingual-e5-small' (use onnx:<model> or hash)"},
      {"no prefix", "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "",
       "unknown embedder 'sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2' (use onnx:<model> or hash)"},
      {"the default", kDefaultSetting, "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", ""},
      {"quantised", "onnx:paraphrase-multilingual-MiniLM-L12-v2-q", "paraphrase-multilingual-MiniLM-L12-v2-q", ""},
      {"full precision", "onnx:paraphrase-multilingual-MiniLM-L12-v2", "paraphrase-multilingual-MiniLM-L12-v2", ""},
      {"e5", "onnx:intfloat/multilingual-e5-small", "intfloat/multilingual-e5-small", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A neural embedder loads nothing when made, so a missing folder is fine.
    auto made = make_embedder(c.setting, "/nonexistent/models");
    if (c.made.empty()) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().kind, EmbedError::Kind::kUnknownEmbedder);
      EXPECT_EQ(made.error().message(), c.error);
    } else {
      ASSERT_TRUE(made.has_value()) << made.error().message();
      EXPECT_EQ((*made)->name(), c.made);
    }
  }
  // The prefix comes from the error type, so callers pass just the cause.
  EXPECT_EQ(EmbedError::model_failed("boom").message(), "the embedding model failed: boom");
}

}  // namespace
}  // namespace sb_embed
