// Messages with parts and a whole stored session: the fixture is a real
// conversation in its written form (user and assistant messages, every part
// kind, tool parts in each state) and must read and write back byte for byte.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brenvik_message/session_record/message_with_parts.hpp"
#include "session_record_support.hpp"

namespace brenvik_message::session_record {
namespace {

namespace json = platform::json;
using session_record_test::Case;
using session_record_test::check_cases;
using session_record_test::From;
using session_record_test::outcome;
using session_record_test::written;

// Opens the file in binary mode so that no platform translates line endings, because the result is
// compared byte for byte. A file that can't be opened gives an empty string, not an error, so
// callers must check what they get before relying on it.
std::string fixture(const char* name) {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Session = std::vector<MessageWithParts>;

TEST(StoredSession, ReadsAndWritesBackByteForByte) {
  const std::string stored = fixture("session.json");
  // Catches a fixture that was not found, which would otherwise show up only as a confusing parse
  // error below.
  ASSERT_FALSE(stored.empty());

  auto session = json::read_text<Session>(stored);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // The count pins the fixture's shape; other tests index its second entry directly.
  ASSERT_EQ(session->size(), 4u);
  // The written form has no whitespace outside strings, so the fixture must be stored the same
  // way. Even a final newline added by an editor would make this comparison fail.
  EXPECT_EQ(json::write_text(*session), stored);

  // The same through a parsed Value and back to a Value.
  auto value = json::parse(stored);
  // Stops here on failure because the next step dereferences the parsed value.
  ASSERT_TRUE(value.has_value());
  auto from_value = json::read_value<Session>(*value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(*from_value, *session);
  // Comparing text also checks that the Value route keeps member order, which comparing records
  // would not reveal.
  EXPECT_EQ(json::to_text(json::write_value(*session)), stored);

  // Every kind of part and every tool state is in it.
  std::vector<bool> kinds(std::variant_size_v<MessagePart::Kind>, false);
  // Both flag lists take their size from the variants, so any alternative's index is a valid
  // position in them.
  std::vector<bool> states(std::variant_size_v<ToolState::Kind>, false);
  for (const auto& entry : *session) {
    for (const auto& part : entry.parts) {
      kinds[part.kind.index()] = true;
      // The pointer is null for other kinds of part, so tool states are recorded for tool parts
      // alone.
      if (const auto* tool = part.get_if<ToolPart>()) states[tool->state.kind.index()] = true;
      // Each part repeats the identifiers of its message and session, and the fixture must keep
      // these copies in agreement.
      EXPECT_EQ(part.message_id(), entry.message.id());
      EXPECT_EQ(part.session_id(), entry.message.session_id());
    }
  }
  // The 12 is written out, so a further kind added to the fixture has to raise it. The same holds
  // for the 4 states below.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), true), 12);
  EXPECT_EQ(std::count(states.begin(), states.end(), true), 4);
}

TEST(StoredSession, ListsAnAnswersPartsInOrder) {
  auto session = json::read_text<Session>(fixture("session.json"));
  ASSERT_TRUE(session.has_value());
  // Sorts a copy, so the parts in the session stay in their stored order.
  std::vector<MessagePart> parts = (*session)[1].parts;
  sort_parts(parts);
  std::vector<std::string> listed;
  // The last two characters are enough to tell these identifiers apart. An identifier shorter than
  // two characters would make the subtraction wrap around and substr throw.
  for (const auto& p : parts) listed.push_back(p.id().substr(p.id().size() - 2));
  // Orders 0 (reasoning, then the pending call, in their stored order), 1, 2, 3, 4;
  // then the step parts, which carry no order, by identifier.
  EXPECT_EQ(listed, (std::vector<std::string>{"5b", "5h", "5c", "5d", "5f", "5g", "5a", "5j"}));
}

TEST(StoredSession, CopiesShareNothing) {
  auto session = json::read_text<Session>(fixture("session.json"));
  ASSERT_TRUE(session.has_value());
  const MessageWithParts source = (*session)[1];
  MessageWithParts copy = source;
  EXPECT_EQ(copy, source);
  // Relies on the fixture: the second message must come from the assistant and its fourth part
  // must be a tool part. Neither pointer is checked before use, so reordering the fixture means
  // updating this index.
  copy.parts[3].get_if<ToolPart>()->state = ToolState::Pending{json::Value(), ""};
  copy.message.assistant()->tokens.input = 9;
  // Shows that the edits took effect; without it the next check could pass although nothing had
  // changed.
  EXPECT_NE(copy, source);
  EXPECT_EQ(source, (*session)[1]);

  // Starts from the unmodified source again, so the order of the parts is the one difference.
  MessageWithParts reordered = source;
  std::swap(reordered.parts[0], reordered.parts[1]);
  EXPECT_NE(reordered, source) << "the same parts in another order are another record";
}

// Keys stand in the order in which they are written, so the same text serves both as input and
// inside the expected output.
constexpr std::string_view kMessage =
    R"({"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"x"}})";

TEST(MessageWithParts, Reading) {
  // These inputs are named variables because a Case holds only views. A temporary string placed in
  // the table would be gone before the rows are checked.
  const std::string empty = R"({"message":)" + std::string(kMessage) + R"(,"parts":[]})";
  const std::string one_part = R"({"message":)" + std::string(kMessage) +
                               R"(,"parts":[{"type":"step-start","id":"a","session_id":"s","message_id":"m"}]})";
  const std::string parts_first = R"({"version":2,"parts":[{"message_id":"m","session_id":"s","id":"a","type":"step-start"}],"message":)" +
                                  std::string(kMessage) + "}";
  const std::string no_parts = R"({"message":)" + std::string(kMessage) + "}";
  const std::string bad_part = R"({"message":)" + std::string(kMessage) + R"(,"parts":[{"type":"step-start","id":"a","session_id":"s","message_id":"m"},{"type":"image"}]})";
  const std::string null_parts = R"({"message":)" + std::string(kMessage) + R"(,"parts":null})";
  const std::string twice = R"({"message":)" + std::string(kMessage) + R"(,"parts":[],"parts":[]})";
  const std::string as_array = "[" + std::string(kMessage) + R"(,[]])";
  const std::string short_array = "[" + std::string(kMessage) + "]";
  const std::string long_array = "[" + std::string(kMessage) + ",[],1]";
  const std::string role_index = R"({"message":{"role":0,"id":"m","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"x"}},"parts":[]})";
  // Rows without a source are read from text. Too long an array fails differently for each source,
  // so the two rows here cover a Value and a buffered object, while the text form is checked in
  // the next test. A role given as index 0 is refused from text but selects the user role from a
  // buffered object.
  const Case cases[] = {
      {"no parts", empty, empty},
      {"one part", one_part, one_part},
      {"parts first and an unknown key", parts_first, one_part},
      {"without parts", no_parts, "error: missing field `parts`"},
      {"neither key", "{}", "error: missing field `message`"},
      {"a bad part fails the whole record", bad_part,
       "error: unknown variant `image`, expected one of `text`, `reasoning`, `tool`, `file`, `step-start`, `step-finish`, "
       "`snapshot`, `patch`, `subtask`, `agent`, `retry`, `compaction`"},
      {"null message", R"({"message":null,"parts":[]})", "error: invalid type: null, expected internally tagged enum Message"},
      {"null parts", null_parts, "error: invalid type: null, expected a sequence"},
      {"parts twice", twice, "error: duplicate field `parts`"},
      {"array form", as_array, empty},
      {"empty array", "[]", "error: invalid length 0, expected struct MessageWithParts with 2 elements"},
      {"one-element array", short_array, "error: invalid length 1, expected struct MessageWithParts with 2 elements"},
      {"a longer array from a value", long_array, "error: invalid length 3, expected fewer elements in array", From::kValue},
      {"a longer array from a buffered object", long_array, "error: invalid length 3, expected 2 elements in sequence",
       From::kBuffered},
      {"a string", R"("hello")", "error: invalid type: string \"hello\", expected struct MessageWithParts"},
      {"a role index from text", role_index, "error: invalid type: integer `0`, expected variant identifier"},
      {"a role index from a buffered holder", role_index, empty, From::kBuffered},
  };
  check_cases<MessageWithParts>(cases);
}

TEST(MessageWithParts, TextErrorsSayWhereReadingStopped) {
  const std::string longer = "[" + std::string(kMessage) + ",[],1]";
  const auto r = json::read_text<MessageWithParts>(longer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "trailing characters");
  ASSERT_TRUE(r.error().position().has_value());
  // Columns count from 1, so the closing bracket is at the text's size and the unexpected `1` one
  // before it.
  EXPECT_EQ(r.error().message(), "trailing characters at line 1 column " + std::to_string(longer.size() - 1));

  const auto truncated = json::read_text<MessageWithParts>(R"({"message":)");
  ASSERT_FALSE(truncated.has_value());
  // The input is 11 characters long: one brace, nine for the quoted key and one colon. The
  // position is therefore the last character read.
  EXPECT_EQ(truncated.error().message(), "EOF while parsing a value at line 1 column 11");

  // Inside a tagged part, errors are placed after the part's object.
  const std::string text = "[{\"message\":" + std::string(kMessage) +
                           ",\"parts\":[\n{\"type\":\"patch\",\"id\":\"a\",\"session_id\":\"s\",\"message_id\":\"m\"}]}]";
  const auto part = json::read_text<std::vector<MessageWithParts>>(text);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().message(), "missing field `patch` at line 2 column 59");
}

TEST(MessageWithParts, WrittenFormHasNoWhitespace) {
  const std::string stored = fixture("session.json");
  auto session = json::read_text<Session>(stored);
  ASSERT_TRUE(session.has_value());
  const std::string text = json::write_text(*session);
  // A small scanner that tracks whether it is inside a string, since spaces in message text are
  // legitimate.
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is consumed whatever it is. An escaped quote thus doesn't
      // end the string, and in a string ending with two backslashes the second one doesn't hide
      // the closing quote.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      // Without this, the quote that closes a string would reach the check below and open a new
      // one.
      continue;
    }
    if (c == '"') in_string = true;
    EXPECT_FALSE(c == ' ' || c == '\n' || c == '\t' || c == '\r') << "whitespace outside a string";
  }
}

}  // namespace
}  // namespace brenvik_message::session_record
