#include <platform/json/buffered.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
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

TEST(Buffered, DocumentsReadOneAfterAnotherKeepNothingOfTheLast) {
  // A thread reuses the storage of a freed document: each one here must hold
  // its own nodes, strings (escaped ones are kept apart, a long one in a
  // block of its own) and source, whether the one before was freed, is still
  // alive or failed part way.
  const std::string long_text = "[\"" + std::string(70'000, 'x') + "\\n\"]";
  const json::Value from = json::parse(R"({"v":[1,"w"]})").value();
  const struct Case {
    std::string_view name;
    std::string text;  // empty: made from `from`
    bool keep_previous;
    bool after_failure = false;  // a document that fails part way is read first
  } cases[] = {
      {"escaped strings", R"({"a":"x\ty","b":["\u00e9",true]})", false},
      {"after a freed one", R"([null,{"c":"d\"e"}])", false},
      {"a long escaped string", long_text, false},
      {"short after long", R"({"s":"\\"})", false},
      {"from a value after text", "", false},
      {"text after a value", R"(["\n"])", false},
      {"after a failed one", R"({"c":[3]})", false, true},
      {"beside a live one", R"({"k":[[],{}]})", true},
      {"beside two live ones", R"(12.50)", true, true},
  };
  // Documents still alive, each with the Value it must give.
  std::vector<std::pair<json::Buffered, json::Value>> alive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.keep_previous) alive.clear();
    if (c.after_failure) {
      ASSERT_FALSE(json::Buffered::parse(R"({"a":"b\n","c":[1,2,)"));
    }
    auto doc = c.text.empty() ? json::Buffered::of(from) : *json::Buffered::parse(c.text);
    EXPECT_EQ(doc.from_text(), !c.text.empty());
    EXPECT_EQ(doc.root().end_position().has_value(), !c.text.empty());
    alive.emplace_back(std::move(doc), c.text.empty() ? from : *json::parse(c.text));
    for (const auto& [kept, expected] : alive) EXPECT_EQ(kept.root().to_value(), expected);
  }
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
