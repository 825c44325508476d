/*
 * Checks conversation messages by value: their JSON form, the joined text, whether one starts a
 * turn, the search for a tool call still waiting for its result, the image part made from a saved
 * attachment, and edits of provenance. Small builders make the parts and messages. Most tests walk
 * a table of named rows under SCOPED_TRACE, so a failure names its row.
 */
#include "brenvik_message/conversation.hpp"

#include <gtest/gtest.h>

#include "parsed.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>

#include <testing_support/record_forms.hpp>

namespace brenvik_message::conversation {
namespace {

namespace json = platform::json;

ContentPart text_part(std::string text) { return ContentPart{ContentPart::Text{std::move(text)}}; }
ContentPart thinking(std::string text) { return ContentPart{ContentPart::Thinking{std::move(text)}}; }
// The input is given as JSON text; parsed records a test failure if it is malformed and the part
// then holds a default value.
ContentPart tool_use(std::string id, std::string name, std::string_view input) {
  return ContentPart{ContentPart::ToolUse{std::move(id), std::move(name), parsed(input)}};
}

Message message(Role role, std::vector<ContentPart> content) { return Message{role, std::move(content), {}}; }

// The error flag of a tool result has three written states: tool_result leaves is_error out,
// tool_error writes true, and a flag set to false is written as false instead of being dropped.
// Numbers inside a tool input keep their digits, so 1.50 does not become 1.5.
TEST(MessageJsonTest, ConstructorsAndPartsAreWrittenInTheirForm) {
  const struct {
    std::string_view name;
    Message message;
    std::string_view golden;
  } cases[] = {
      {"user", Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"system", Message::system("s"), R"({"role":"system","content":[{"type":"text","text":"s"}]})"},
      {"assistant", Message::assistant("a"), R"({"role":"assistant","content":[{"type":"text","text":"a"}]})"},
      {"tool result", Message::tool_result("c1", "ok"),
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]})"},
      {"tool error", Message::tool_error("c1", "failed"),
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"failed","is_error":true}]})"},
      {"result flagged false",
       message(Role::Tool, {ContentPart{ContentPart::ToolResult{"c1", "ok", false}}}),
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false}]})"},
      {"every kind of part",
       message(Role::Assistant,
               {thinking("t"), tool_use("c1", "read", R"({"path":"a","n":1.50})"),
                ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{"image/png", "AAAA"}}}},
                ContentPart{ContentPart::Image{ImageSource{ImageSource::Url{"https://x/y.png"}}}}}),
       R"({"role":"assistant","content":[{"type":"thinking","text":"t"},)"
       R"({"type":"tool_use","id":"c1","name":"read","input":{"path":"a","n":1.50}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}}]})"},
      {"with provenance", Message::user("hi").with_tool_origin("i", "t", "c9"),
       R"({"role":"user","content":[{"type":"text","text":"hi"}],)"
       R"("provenance":{"input_id":"i","turn_id":"t","origin":{"type":"tool","call_id":"c9"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_json_forms(c.message, c.golden);
  }
}

// Text parts are joined without a separator and other parts are skipped, so "a", a thinking part
// and "b" give "ab". The content of a tool result does not count as text.
TEST(MessageTest, TextJoinsTheTextPartsOnly) {
  EXPECT_EQ(message(Role::User, {text_part("a"), thinking("x"), text_part("b")}).text(), "ab");
  EXPECT_EQ(message(Role::Assistant, {thinking("x")}).text(), "");
  EXPECT_EQ(Message::tool_result("c", "r").text(), "");
}

// Only a user message can start a turn. Without provenance it does; with provenance the input id
// must equal the turn id, and a tool or memory origin rules it out even then. An approval origin
// does not: ids a and a give true, a and b give false.
TEST(MessageTest, TurnStart) {
  const auto with = [](Role role, std::optional<UserInputProvenance> provenance) {
    Message m = message(role, {text_part("x")});
    m.provenance = std::move(provenance);
    return m;
  };
  const InputOrigin tool{InputOrigin::Tool{"c"}};
  const InputOrigin memory{InputOrigin::Memory{"probe"}};
  const InputOrigin approval{InputOrigin::Approval{"c"}};
  const struct {
    std::string_view name;
    Message message;
    bool turn_start;
  } cases[] = {
      {"assistant", with(Role::Assistant, std::nullopt), false},
      {"user without provenance", with(Role::User, std::nullopt), true},
      {"equal ids without origin", with(Role::User, UserInputProvenance{"a", "a", std::nullopt, {}}), true},
      {"different ids without origin", with(Role::User, UserInputProvenance{"a", "t", std::nullopt, {}}), false},
      {"equal ids, tool origin", with(Role::User, UserInputProvenance{"a", "a", tool, {}}), false},
      {"equal ids, memory origin", with(Role::User, UserInputProvenance{"a", "a", memory, {}}), false},
      {"equal ids, approval origin", with(Role::User, UserInputProvenance{"a", "a", approval, {}}), true},
      {"different ids, approval origin", with(Role::User, UserInputProvenance{"a", "b", approval, {}}), false},
      {"tool message with provenance", with(Role::Tool, UserInputProvenance{"a", "a", std::nullopt, {}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.is_turn_start(), c.turn_start);
  }
}

// A call is pending when the last assistant message holds it once, with the same name and an equal
// input, and no result for its id follows. Inputs are compared as JSON values: key order is
// ignored, but 1.0 does not equal 1. A later assistant message hides the call even if it has no
// parts, and a result for another id changes nothing.
TEST(PendingToolCallTest, OnlyTheLatestAssistantMessageUnanswered) {
  const Message call = message(Role::Assistant, {text_part("x"), tool_use("c1", "read", R"({"a":1,"b":[2]})")});
  const Message older = message(Role::Assistant, {tool_use("c0", "read", "{}")});
  // With the same id on two calls of one message, the lookup finds nothing instead of picking one
  // of them.
  const Message twice = message(Role::Assistant, {tool_use("c1", "read", "{}"), tool_use("c1", "read", "{}")});
  const struct {
    std::string_view name;
    std::vector<Message> messages;
    std::string_view call_id;
    std::string_view tool;
    std::string_view input;
    // Position of the assistant message in the list, not of the part inside it: in the row
    // "waiting" the call is the second part of message 1, and 1 is expected.
    std::optional<std::size_t> position;
  } cases[] = {
      {"waiting", {Message::user("u"), call}, "c1", "read", R"({"a":1,"b":[2]})", 1},
      {"keys in another order", {Message::user("u"), call, Message::user("more")}, "c1", "read",
       R"({"b":[2],"a":1})", 1},
      {"1.0 for 1", {call}, "c1", "read", R"({"a":1.0,"b":[2]})", std::nullopt},
      {"other tool name", {call}, "c1", "write", R"({"a":1,"b":[2]})", std::nullopt},
      {"answered", {call, Message::tool_result("c1", "ok")}, "c1", "read", R"({"a":1,"b":[2]})", std::nullopt},
      {"answered with an error", {call, Message::tool_error("c1", "no")}, "c1", "read", R"({"a":1,"b":[2]})",
       std::nullopt},
      {"another call answered", {call, Message::tool_result("c2", "ok")}, "c1", "read", R"({"a":1,"b":[2]})", 0},
      {"call of an older assistant message", {older, Message::user("u"), call}, "c0", "read", "{}", std::nullopt},
      {"identifier twice in the message", {twice}, "c1", "read", "{}", std::nullopt},
      {"empty call id", {call}, "", "read", R"({"a":1,"b":[2]})", std::nullopt},
      {"empty tool name", {call}, "c1", "", R"({"a":1,"b":[2]})", std::nullopt},
      {"no assistant message", {Message::user("u")}, "c1", "read", "{}", std::nullopt},
      {"assistant message without parts", {call, message(Role::Assistant, {})}, "c1", "read",
       R"({"a":1,"b":[2]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pending = pending_tool_call(c.messages, c.call_id, c.tool, parsed(c.input));
    EXPECT_EQ(pending_tool_call_index(c.messages, c.call_id, c.tool, parsed(c.input)), c.position);
    ASSERT_EQ(pending.has_value(), c.position.has_value());
    // Rows that expect no pending call end here, since there is nothing to inspect.
    if (!pending) continue;
    EXPECT_EQ(pending->message_index, *c.position);
    EXPECT_EQ(pending->tool_use.id, c.call_id);
  }
}

// A part is made only for a media type starting with image/ in that exact case, and only when
// there is a URL. A data URL is cut at its first ";base64," so "data:a;base64,b;base64,c" gives
// type a and data "b;base64,c". The type in the URL replaces the given one even when it is empty.
// Other text, such as "dat", is kept as a plain URL.
TEST(SavedImageTest, ImagePartForAFileAttachment) {
  const auto base64 = [](std::string media_type, std::string data) {
    return ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{std::move(media_type), std::move(data)}}}};
  };
  const auto url = [](std::string text) {
    return ContentPart{ContentPart::Image{ImageSource{ImageSource::Url{std::move(text)}}}};
  };
  const struct {
    std::string_view name;
    std::string_view media_type;
    std::optional<std::string> url;
    std::optional<ContentPart> part;
  } cases[] = {
      {"data URL gives its own media type", "image/png", "data:image/jpeg;base64,AAAA", base64("image/jpeg", "AAAA")},
      {"data URL without base64", "image/png", "data:text/plain,hi", std::nullopt},
      {"empty media type in the URL", "image/png", "data:;base64,QQ==", base64("", "QQ==")},
      {"split at the first marker", "image/png", "data:a;base64,b;base64,c", base64("a", "b;base64,c")},
      {"not an image", "application/pdf", "data:image/png;base64,AAAA", std::nullopt},
      {"media type is case-sensitive", "Image/png", "https://x", std::nullopt},
      {"no URL", "image/png", std::nullopt, std::nullopt},
      {"other URL", "image/png", "https://example.com/a.png", url("https://example.com/a.png")},
      {"short URL", "image/*", "dat", url("dat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentPart::saved_image(c.media_type, c.url), c.part);
  }
}

TEST(ProvenanceEditTest, WithProvenanceToolOriginAndSkillBindings) {
  // Offsets 0 and 6 frame all six bytes of "$skill", with the end exclusive.
  const SkillBinding binding{0, 6, "skill", "/s", std::nullopt, false};
  const Message plain = Message::user("$skill");

  const Message stamped = plain.with_provenance("i", "t");
  EXPECT_EQ(stamped.provenance, (UserInputProvenance{"i", "t", std::nullopt, {}}));

  Message rich = plain.with_tool_origin("a", "b", "c1").with_skill_bindings({binding});
  // New ids replace the old ones, while the origin and the bindings stay.
  const Message restamped = rich.with_provenance("i2", "t2");
  EXPECT_EQ(restamped.provenance,
            (UserInputProvenance{"i2", "t2", InputOrigin{InputOrigin::Tool{"c1"}}, {binding}}));

  // Setting a tool origin starts the provenance afresh and drops the bindings, so they have to be
  // attached after it, as was done for rich.
  const Message retooled = rich.with_tool_origin("x", "y", "c2");
  EXPECT_EQ(retooled.provenance, (UserInputProvenance{"x", "y", InputOrigin{InputOrigin::Tool{"c2"}}, {}}));

  // On a message without provenance an empty list creates none, while a filled list creates one
  // with empty ids. On a message that has provenance, an empty list clears the bindings and keeps
  // the origin.
  EXPECT_EQ(plain.with_skill_bindings({}), plain);
  EXPECT_FALSE(plain.with_skill_bindings({}).provenance.has_value());
  EXPECT_EQ(plain.with_skill_bindings({binding}).provenance, (UserInputProvenance{"", "", std::nullopt, {binding}}));
  const Message cleared = rich.with_skill_bindings({});
  ASSERT_TRUE(cleared.provenance.has_value());
  EXPECT_TRUE(cleared.provenance->skills.empty());
  EXPECT_TRUE(cleared.provenance->origin.has_value());

  // A binding that does not frame "$" and its name is kept as it is.
  const SkillBinding off{1, 3, "skill", "/s", std::nullopt, false};
  EXPECT_EQ(plain.with_skill_bindings({off}).provenance->skills, std::vector<SkillBinding>{off});
}

}  // namespace
}  // namespace brenvik_message::conversation
