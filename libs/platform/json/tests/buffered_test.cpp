#include <platform/json/buffered.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/json/write.hpp>

namespace json = platform::json;

namespace {

TEST(Buffered, KeepsMembersAsReadWithRepeatedKeys) {
  const std::string text = "{\"b\":1,\n\"a\":[true,\"x\\n\"],\"b\":{\"c\":null}}";
  auto doc = json::Buffered::parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  const json::Node root = doc->root();
  ASSERT_EQ(root.kind(), json::Kind::kObject);
  EXPECT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (auto [key, value] : root.members()) keys.emplace_back(key.string());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));

  auto it = root.members().begin();
  ++it;
  const json::Node array = (*it).second;
  ASSERT_EQ(array.kind(), json::Kind::kArray);
  std::vector<json::Kind> kinds;
  for (json::Node e : array.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<json::Kind>{json::Kind::kBoolean, json::Kind::kString}));
  EXPECT_EQ((*++array.elements().begin()).string(), "x\n");
  EXPECT_EQ(array.begin_position(), (json::Position{2, 5}));
  EXPECT_EQ(array.end_position(), (json::Position{2, 16}));

  // As a Value: first position, last value.
  EXPECT_EQ(json::to_text(root.to_value()), R"({"b":{"c":null},"a":[true,"x\n"]})");
}

TEST(Buffered, LargeDocumentsKeepEveryNodeAcrossStorageBlocks) {
  // Tens of thousands of nodes, nested, so subtrees span the tape's blocks.
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text += "{\"n\":" + std::to_string(i) + ",\"s\":[\"a\\tb\",[" + std::to_string(i % 7) + "]]}";
  }
  text += "]";
  auto parsed = json::Buffered::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const json::Value value = *json::parse(text);
  const json::Buffered from_value = json::Buffered::of(value);  // refers to `value`
  const json::Buffered* docs[] = {&*parsed, &from_value};
  for (const json::Buffered* doc : docs) {
    ASSERT_EQ(doc->root().size(), 20000u);
    int i = 0;
    for (json::Node e : doc->root().elements()) {
      auto it = e.members().begin();
      ASSERT_EQ((*it).second.number_text(), std::to_string(i));
      ++it;
      ASSERT_EQ((*(*it).second.elements().begin()).string(), "a\tb");
      ++i;
    }
    EXPECT_EQ(i, 20000);
    EXPECT_EQ(json::to_text(doc->root().to_value()), text);
  }
}

TEST(Buffered, FromAValueHasNoPositions) {
  const json::Value v = json::parse(R"({"n":1.50,"s":"é"})").value();
  const json::Buffered doc = json::Buffered::of(v);
  EXPECT_FALSE(doc.from_text());
  EXPECT_FALSE(doc.root().end_position());
  auto [key, value] = *doc.root().members().begin();
  EXPECT_EQ(key.string(), "n");
  EXPECT_EQ(value.number_text(), "1.50");
  EXPECT_EQ(doc.root().to_value(), v);
}

TEST(Buffered, SameErrorsAsTheReader) {
  for (std::string_view text : {"", "[1,]", "{\"a\" 1}", "\"\\ud800\""}) {
    SCOPED_TRACE(text);
    auto doc = json::Buffered::parse(text);
    auto value = json::parse(text);
    ASSERT_FALSE(doc);
    ASSERT_FALSE(value);
    EXPECT_EQ(doc.error(), value.error());
  }
}

}  // namespace
