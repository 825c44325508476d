/*
 * Checks how a conversation is turned into the message list of the Chat Completions API, comparing
 * whole JSON texts. Small builders make the content parts, convert_messages turns messages and an
 * optional system prompt into JSON values, and array_text joins those into one text. Each table
 * row runs through both the copying and the moving conversion, which must agree. A last test
 * covers the wire records on their own.
 */
#include "brenvik_message/chat_message_wire.hpp"

#include <gtest/gtest.h>

#include "parsed.hpp"

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace brenvik_message::chat_message_wire {
namespace {

namespace json = platform::json;
using conversation::ContentPart;
using conversation::ImageSource;
using conversation::Message;
using conversation::Role;

ContentPart text(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
ContentPart thinking(std::string t) { return ContentPart{ContentPart::Thinking{std::move(t)}}; }
// The input is given as JSON text and parsed, because a tool use holds a JSON value; the
// conversion later turns it back into text for the arguments string.
ContentPart tool_use(std::string id, std::string name, std::string_view input) {
  return ContentPart{ContentPart::ToolUse{std::move(id), std::move(name), parsed(input)}};
}
// The conversion joins the two parts into a data URL: "image/png" and "AAAA" become
// "data:image/png;base64,AAAA".
ContentPart base64_image(std::string media_type, std::string data) {
  return ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{std::move(media_type), std::move(data)}}}};
}
ContentPart url_image(std::string url) {
  return ContentPart{ContentPart::Image{ImageSource{ImageSource::Url{std::move(url)}}}};
}
Message message(Role role, std::vector<ContentPart> content) { return Message{role, std::move(content), {}}; }

// Takes the values by copy or move so that they can be moved into the array, which keeps the
// caller's order.
std::string array_text(std::vector<json::Value> values) {
  json::Array list;
  for (json::Value& value : values) list.push_back(std::move(value));
  return json::to_text(json::Value(std::move(list)));
}

// The outgoing list as one JSON array text; the conversion that moves the
// texts out of its messages gives the same list.
std::string converted(const std::vector<Message>& messages, const std::optional<std::string>& system) {
  const std::string lent = array_text(convert_messages(messages, system));
  // The rows are const, so a copy is made for the conversion that may empty its input. The first
  // result is taken from the untouched messages and serves as the reference.
  std::vector<Message> given = messages;
  EXPECT_EQ(array_text(convert_messages(std::move(given), system)), lent);
  return lent;
}

TEST(ConvertMessagesTest, GivesTheChatCompletionsList) {
  // A lone text in a user message becomes a plain string, while several parts, or a single image,
  // become an array. Assistant content is a string even when only calls remain, where it is empty,
  // and thinking is dropped. Messages left with nothing to send vanish from the list. Each tool
  // result becomes a message of its own. Call arguments are JSON inside a string, so quotes are
  // escaped, and 1.50 and the member order come out as they went in. An empty system prompt is
  // still sent; only an absent one is not.
  const struct {
    std::string_view name;
    std::vector<Message> messages;
    std::optional<std::string> system;
    std::string_view golden;
  } cases[] = {
      {"nothing", {}, std::nullopt, "[]"},
      {"empty system prompt is sent", {}, "", R"([{"role":"system","content":""}])"},
      {"one text", {Message::user("hi")}, std::nullopt, R"([{"role":"user","content":"hi"}])"},
      {"two texts", {message(Role::User, {text("a"), text("b")})}, std::nullopt,
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {"text and image", {message(Role::User, {text("look"), url_image("https://x/a.png")})}, std::nullopt,
       R"([{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image_url","image_url":{"url":"https://x/a.png"}}]}])"},
      {"one image is an array", {message(Role::User, {base64_image("image/png", "AAAA")})}, std::nullopt,
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])"},
      {"empty media type", {message(Role::User, {base64_image("", "QQ==")})}, std::nullopt,
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:;base64,QQ=="}}]}])"},
      {"assistant with thinking, text and a call",
       {message(Role::Assistant, {thinking("hmm"), text("done"), tool_use("c1", "read", R"({"path":"a"})")})},
       std::nullopt,
       R"([{"role":"assistant","content":"done","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]}])"},
      {"only a call",
       {message(Role::Assistant, {tool_use("c1", "read", R"({"b":1.50,"a":"x y"})"), tool_use("c2", "s", "\"q\"")})},
       std::nullopt,
       R"([{"role":"assistant","content":"","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"b\":1.50,\"a\":\"x y\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"s","arguments":"\"q\""}}]}])"},
      {"null input", {message(Role::Assistant, {tool_use("c1", "now", "null")})}, std::nullopt,
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"now","arguments":"null"}}]}])"},
      {"tool results each alone, without the error flag",
       {message(Role::Tool, {ContentPart{ContentPart::ToolResult{"c1", "one", std::nullopt}}, text("dropped"),
                             ContentPart{ContentPart::ToolResult{"c2", "two", true}}})},
       std::nullopt,
       R"([{"role":"tool","tool_call_id":"c1","content":"one"},{"role":"tool","tool_call_id":"c2","content":"two"}])"},
      {"tool message without results", {message(Role::Tool, {text("x")})}, std::nullopt, "[]"},
      {"tool use in a user message is dropped", {message(Role::User, {tool_use("c1", "read", "{}"), text("hi")})},
       std::nullopt, R"([{"role":"user","content":"hi"}])"},
      {"user message of only a tool use", {message(Role::User, {tool_use("c1", "read", "{}")})}, std::nullopt,
       "[]"},
      {"assistant of only thinking", {message(Role::Assistant, {thinking("t")})}, std::nullopt, "[]"},
      {"message without parts", {message(Role::User, {})}, std::nullopt, "[]"},
      {"system message after the prompt", {Message::system("inner"), Message::user("u")}, "outer",
       R"([{"role":"system","content":"outer"},{"role":"system","content":"inner"},{"role":"user","content":"u"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison of the two conversions happens inside converted(), so a row can fail there
    // even when its golden text matches.
    EXPECT_EQ(converted(c.messages, c.system), c.golden);
  }
}

TEST(WireRecordsTest, WrittenWithEveryKey) {
  // Empty texts are written like any others: no key is left out because its value is empty.
  EXPECT_EQ(json::write_text(Call{"", CallType::Function, Arguments{"", ""}}),
            R"({"id":"","type":"function","function":{"name":"","arguments":""}})");
  EXPECT_EQ(json::write_text(Content{Content::Image{ImageUrl{""}}}), R"({"type":"image_url","image_url":{"url":""}})");
  EXPECT_EQ(json::write_text(Content{Content::Text{""}}), R"({"type":"text","text":""})");
  // Function is the only call type, so the message names a single expected variant instead of a
  // list.
  const auto call = json::read_text<Call>(R"({"id":"c","type":"method","function":{"name":"n","arguments":"{}"}})");
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().text(), "unknown variant `method`, expected `function`");
}

}  // namespace
}  // namespace brenvik_message::chat_message_wire
