/*
 * Checks how JSON chats of role and content pairs become transcripts, layer by layer. The first
 * tests hand parsed values to parse_simple, the next hand raw text to transcript_of, and the last
 * has SimpleImporter recognise and load files in a temporary folder. Error messages are compared
 * word for word, so rewording one in the importer breaks a test here.
 */
#include "memory_importers/simple.hpp"

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>

#include "test_support.hpp"

namespace memory_importers::simple {
namespace {

using testing_support::TempDir;

// Takes the result without a check, so it suits valid JSON literals only; broken text is tested
// through transcript_of and load.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(SimpleParse, Shapes) {
  const struct {
    std::string_view name, json;
    std::optional<std::string_view> error;
    std::string_view title;
    std::size_t messages;
  } cases[] = {
      {"title without messages", R"({"title":"Notes"})", std::nullopt, "Notes", 0},
      {"messages not a list", R"({"title":"Notes","messages":"x"})",
       "expected a list of messages or an object with a 'messages' list", "", 0},
      {"a number", "5", "expected a list of messages or an object with a 'messages' list", "", 0},
      {"empty title keeps the default", R"({"title":"","messages":[]})", std::nullopt, "fallback", 0},
      {"array uses the default title", R"([{"role":"user","content":"hi","title":"no"}])", std::nullopt, "fallback", 1},
      {"other roles are skipped", R"([{"role":"system","content":"s"},{"role":7,"content":"x"},{"role":"assistant","content":"a"}])",
       std::nullopt, "fallback", 1},
      {"position counts skipped elements", R"([{"role":"system","content":"s"},{"role":"user"}])",
       "message 1 needs 'role' and 'content'", "", 0},
      {"an element that is no object", R"([{"role":"user","content":"a"},"text"])",
       "message 1 needs 'role' and 'content'", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = parse_simple(parse(c.json), "fallback");
    // An error row leaves its title and messages columns unread. The position in the message
    // counts from zero and includes skipped elements: with a system entry at 0, the faulty user
    // entry is message 1.
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), ImportError::Kind::kInvalid);
      EXPECT_EQ(t.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->title, c.title);
    EXPECT_EQ(t->messages.size(), c.messages);
    EXPECT_EQ(t->source, "simple");
    EXPECT_FALSE(t->path.has_value());
  }
}

TEST(SimpleParse, ContentRepresentations) {
  // Content that is not a string becomes Python literal text, so null gives None, while 2.50 keeps
  // its written digits. An empty string still makes a message.
  const auto t = parse_simple(
      parse(R"([{"role":"user","content":[{"type":"text","ok":true,"n":null}]},{"role":"assistant","content":null},)"
            R"({"role":"assistant","content":""},{"role":"user","content":2.50}])"),
      "t");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->messages.size(), 4u);
  EXPECT_EQ(t->messages[0].content, "[{'type': 'text', 'ok': True, 'n': None}]");
  EXPECT_EQ(t->messages[1].content, "None");
  EXPECT_EQ(t->messages[2].content, "");
  EXPECT_EQ(t->messages[3].content, "2.50");
}

TEST(SimpleText, GoldenLines) {
  // The path is a fixed label rather than the fixture's own location, so the golden result does
  // not depend on where the fixtures lie.
  const auto loaded = transcript_of(test::fixture_text("simple/chat.jsonl"), "chats/chat.jsonl", Form::kLines);
  ASSERT_TRUE(loaded) << loaded.error().message();
  test::expect_golden(loaded->transcript, "simple/chat.expected.json");
}

TEST(SimpleText, BadLineNamesItsLine) {
  const auto r = transcript_of("{\"role\":\"user\",\"content\":\"a\"}\n\n{\"role\": x}\n", "c.jsonl", Form::kLines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImportError::Kind::kJson);
  EXPECT_EQ(r.error().message(), "c.jsonl: invalid JSON: expected value at line 3 column 10");
}

TEST(SimpleText, ByteOrderMarkAndEmptySources) {
  const auto marked = transcript_of("\xEF\xBB\xBF[{\"role\":\"user\",\"content\":\"a\"}]", "c.json", Form::kDocument);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(marked->transcript.messages.size(), 1u);
  EXPECT_TRUE(marked->notes.empty());

  // An empty list loads successfully and leaves a note instead of an error.
  const auto empty = transcript_of("[]", "c.json", Form::kDocument);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->notes.size(), 1u);
  EXPECT_EQ(empty->notes[0].reason, "no messages found");
}

TEST(SimpleFiles, RecognitionAndLoad) {
  TempDir dir;
  const SimpleImporter importer;
  // A .json file is recognised even when its content does not parse. A .jsonl file must mention
  // both role and content, as keys, list elements or parts of a string; a .txt file is refused
  // even with fitting content.
  const struct {
    std::string_view name, file, content;
    bool recognised;
  } cases[] = {
      {"any .json", "a.json", "not even json", true},
      {"object with both keys", "b.jsonl", R"({"role":"user","content":"x"})", true},
      {"array of the two words", "c.jsonl", R"(["role","content"])", true},
      {"string holding both words", "d.jsonl", R"("role and content")", true},
      {"object missing a key", "e.jsonl", R"({"role":"user"})", false},
      {"number", "f.jsonl", "5", false},
      {"empty file", "g.jsonl", "", false},
      {"other extension", "h.txt", R"({"role":"user","content":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importer.can_load(dir.write_file(c.file, c.content)), c.recognised);
  }

  // Without a title in the JSON, the file name less its extension becomes the title.
  const auto loaded = importer.load(dir.write_file("My chat.json", R"({"messages":[{"role":"user","content":"x"}]})"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->transcript.title, "My chat");
  EXPECT_EQ(loaded->transcript.path, (dir / "My chat.json").string());

  const auto bad = importer.load(dir.write_file("bad.json", "[1,"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), (dir / "bad.json").string() + ": invalid JSON: EOF while parsing a value at line 1 column 3");
  // Discovery finds nothing even though loadable files now exist in the temporary folder.
  EXPECT_TRUE(importer.discover(10).empty());
}

}  // namespace
}  // namespace memory_importers::simple
