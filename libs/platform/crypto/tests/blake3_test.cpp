/*
 * Checks the BLAKE3 hash against a file of published cases, against itself when the input arrives
 * in pieces, and across its text and byte overloads. The fixture is parsed into input lengths and
 * expected hex, the inputs are rebuilt from their lengths alone, and each is hashed by the
 * one-shot function and then by a hasher on each backend reported as supported. Another test
 * continues hashing after finish has been called.
 */
#include "platform/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/json.hpp>

#include "platform/crypto/hex.hpp"

namespace platform::crypto {
namespace {

struct Vector {
  std::size_t input_len = 0;
  std::string hash;  // the first 32 bytes, as hex
};

// The published vectors: inputs are the bytes 0, 1, ..., 250 repeated; each
// case's hash is given with an extended output, whose first 32 bytes are ours.
std::vector<Vector> published_vectors() {
  std::ifstream file(OV_FIXTURES_DIR "/blake3/test_vectors.json");
  std::stringstream text;
  text << file.rdbuf();
  auto doc = json::parse(text.str());
  EXPECT_TRUE(doc) << doc.error().message();
  std::vector<Vector> out;
  // An unparsable fixture gives an empty list, which the caller's check for 35 cases turns into a
  // failure instead of a loop that tests nothing.
  if (!doc) return out;
  for (const json::Value& c : doc->find("cases")->array()) {
    Vector v;
    v.input_len = static_cast<std::size_t>(*c.find("input_len")->as_u64());
    v.hash = c.find("hash")->string().substr(0, 2 * kBlake3Size);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::uint8_t> input_of(std::size_t len) {
  std::vector<std::uint8_t> in(len);
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

std::vector<Blake3Backend> backends_here() {
  std::vector<Blake3Backend> out;
  for (auto b : {Blake3Backend::kPortable, Blake3Backend::kSse41, Blake3Backend::kAvx2})
    if (blake3_backend_supported(b)) out.push_back(b);
  return out;
}

TEST(Blake3, PublishedVectorsWholeAndInPiecesOnEveryBackend) {
  const auto vectors = published_vectors();
  ASSERT_EQ(vectors.size(), 35u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE("input_len " + std::to_string(v.input_len));
    const auto input = input_of(v.input_len);
    EXPECT_EQ(to_hex(blake3(input)), v.hash);
    for (Blake3Backend backend : backends_here()) {
      SCOPED_TRACE("backend " + std::to_string(static_cast<int>(backend)));
      // Sizes 63, 64 and 65 fall just short of, on and just past BLAKE3's 64-byte block, 1024 is
      // its chunk size, and input.size() + 1 hands everything over in one update. An empty input
      // gets no update at all, only finish.
      for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                std::size_t{1024}, input.size() + 1}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        Blake3 hasher(backend);
        ASSERT_EQ(hasher.backend(), backend);
        for (std::size_t at = 0; at < input.size(); at += piece)
          hasher.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
        EXPECT_EQ(to_hex(hasher.finish()), v.hash);
      }
    }
  }
}

TEST(Blake3, FinishLeavesTheHasherOpenForMoreInput) {
  const auto input = input_of(5000);
  Blake3 hasher;
  hasher.update(std::span(input).first(3000));
  // 3000 bytes end inside the third 1024-byte chunk, so finish has to close a partial chunk
  // without disturbing the state that the next update continues.
  const Blake3Digest early = hasher.finish();
  EXPECT_EQ(early, blake3(std::span(input).first(3000)));
  hasher.update(std::span(input).subspan(3000));
  EXPECT_EQ(hasher.finish(), blake3(input));
  EXPECT_EQ(hasher.finish(), blake3(input)) << "finishing twice gives the same digest";
}

TEST(Blake3, TextAndBytesAgree) {
  // The explicit length keeps the zero byte and what follows; built from the pointer alone, the
  // string would end after "a".
  const std::string text("a\0bc", 4);
  EXPECT_EQ(blake3(text), blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(to_hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace platform::crypto
