/*
 * Pins the prompt texts that load() returns by name. Seven of them are held to an exact byte count
 * and SHA-256, so a one-character edit fails until its row is updated. Every entry of names() must
 * load and end in a newline, and a name that matches nothing must give an empty result.
 */
#include "memory_pipeline/prompts.hpp"

#include <gtest/gtest.h>

#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>

namespace memory_pipeline::prompts {
namespace {

TEST(Prompts, TextsGivenWholeByLengthAndDigest) {
  const struct {
    std::string_view name;
    std::size_t bytes;
    std::string_view sha256;
  } cases[] = {
      {"responder", 845, "4c4ffeca9b13791050b952a4acb4558b64969f679fa57c630b5f9538b9a45670"},
      {"navigation", 959, "fe90e7ddc1932a37b8f095d523f0877e4d47ef7858dd89806f5d8a23dd1735e8"},
      {"no_repeat", 350, "ee3c3cce8319da64b0b293dcc59bd0423dea1a06ee44842246e8725f31ce4f88"},
      {"splitter", 970, "40a725444ed591cc3a5888bc4041b4ab5bb119027d1b15bf1039bbf0c1c70542"},
      {"short_term", 832, "43b229000e9a8a88001f3d5a6e7089c6f3f2830eae381e4a58e52d92cadb8301"},
      {"wiki_search", 687, "a366787dc3a427727743e9edd5dc7c19346753d666f331592bb51b92de075b89"},
      {"entities", 801, "e6e3c4dcc605c79e30839ac0460d770846ae676eff1bc4e33047b3d6bff06859"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = load(c.name);
    ASSERT_TRUE(text);
    // A size mismatch shows how far the text grew or shrank, which the digest below cannot tell.
    EXPECT_EQ(text->size(), c.bytes);
    const auto digest = platform::crypto::sha256(*text);
    ASSERT_TRUE(digest);
    EXPECT_EQ(platform::crypto::to_hex(*digest), c.sha256);
  }
}

TEST(Prompts, NamesCompareWholeAndCaseSensitive) {
  EXPECT_EQ(names().size(), 13u);
  for (const std::string_view name : names()) {
    SCOPED_TRACE(name);
    const auto text = load(name);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("\n"));
  }
  // Each entry is a near miss: wrong case, a trailing space or newline, nothing at all, or one
  // letter short of "promoter_entities".
  for (const std::string_view missing : {"Observer", "observer ", "", "promoter_entitie", "responder\n"})
    EXPECT_FALSE(load(missing)) << missing;
  // "promoter" is a prefix of "promoter_entities", so prefix matching could hand back one text for
  // both.
  EXPECT_NE(load("promoter"), load("promoter_entities"));
  EXPECT_TRUE(load("observer")->starts_with(
      "You are the OBSERVER stage of a long-term memory system for a conversational assistant."));
  EXPECT_NE(load("reflector")->find("Every open observation must end up either in a reflection or discarded."),
            std::string_view::npos);
}

}  // namespace
}  // namespace memory_pipeline::prompts
