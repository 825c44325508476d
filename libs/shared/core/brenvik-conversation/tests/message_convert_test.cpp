/*
 * Checks the conversion of provider messages into session records and back. Small builders make
 * messages and content parts; the tests hand them, with one shared context, to canonical_records,
 * convert_user_message or convert_assistant_message and look at the identifiers, parts and tool
 * states that come out. Some tests then feed the records to session_to_provider to see what
 * survives the return trip. The order of messages matters for tool calls: a call in an answer
 * starts as a pending tool part, and a later tool message completes or fails it. The tests share
 * no state but the constant context.
 */
#include "brenvik_conversation/message_convert.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

namespace brenvik_conversation::message_convert {
namespace {

namespace json = platform::json;
using conversation::ContentPart;
using conversation::ImageSource;
using conversation::Message;
using conversation::Role;
using conversation::UserInputProvenance;
using session_record::MessagePart;
using session_record::MessageWithParts;
using session_record::ToolPart;
using session_record::ToolState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The values that converted records are expected to carry. The parent test finds the model,
// provider and two folders on an answer, and the order test finds ses_1 on the parts.
const ConversionContext kContext = ConversionContext::create("ses_1", "gpt", "openai", "/work", "/repo");

ContentPart text(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
ContentPart thinking(std::string t) { return ContentPart{ContentPart::Thinking{std::move(t)}}; }
// The input has to be valid JSON text, because the parse result is dereferenced at once.
ContentPart tool_use(std::string id, std::string name, std::string_view input) {
  return ContentPart{ContentPart::ToolUse{std::move(id), std::move(name), *json::parse(input)}};
}
ContentPart tool_result(std::string id, std::string content, bool error = false) {
  return ContentPart{ContentPart::ToolResult{std::move(id), std::move(content), error}};
}
ContentPart png(std::string data) {
  return ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{"image/png", std::move(data)}}}};
}
ContentPart image_url(std::string url) {
  return ContentPart{ContentPart::Image{ImageSource{ImageSource::Url{std::move(url)}}}};
}
Message message(Role role, std::vector<ContentPart> content) { return Message{role, std::move(content), std::nullopt}; }
// Takes the input identifier first and the turn identifier second. Either may be empty, which the
// identity test relies on. A test that wants a tool as the origin assigns provenance->origin
// afterwards.
Message user_with(std::string input, std::string turn, std::vector<ContentPart> content) {
  Message m = message(Role::User, std::move(content));
  m.provenance = UserInputProvenance{std::move(input), std::move(turn), std::nullopt, {}};
  return m;
}

// A part without an order shows up as 999, so a missing number fails the comparison instead of
// shortening the list.
std::vector<std::uint32_t> orders(const MessageWithParts& record) {
  std::vector<std::uint32_t> out;
  for (const MessagePart& p : record.parts) out.push_back(p.order().value_or(999));
  return out;
}

// Returns the first tool part by reference into the record, so the record must outlive the use.
// When there is none, the test is marked as failed but goes on: the ASSERT macros can't be used
// here, since they return nothing and this function has to return a reference.
const ToolPart& only_tool(const MessageWithParts& record) {
  for (const MessagePart& p : record.parts)
    if (const auto* tool = p.get_if<ToolPart>()) return *tool;
  ADD_FAILURE() << "no tool part";
  // Static, because the reference returned must stay valid after the function ends.
  static const ToolPart none;
  return none;
}

// Runs one conversation twice with only the error flag of the tool result changed. The state and
// the lifecycle of the tool part must both tell the same outcome.
TEST(MessageConvertTest, ToolResultsCompleteTheCallsOfTheAnswer) {
  const struct {
    std::string_view name;
    bool is_error;
    std::string_view status;
    std::string_view phase;
    std::string_view terminal;
  } cases[] = {
      {"success", false, "completed", "completed", "success"},
      {"error", true, "error", "failed", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = canonical_records({message(Role::System, {text("be brief")}),
                                      message(Role::User, {text("list files")}),
                                      message(Role::Assistant, {text("sure"), tool_use("call_1", "ls", R"({"p":"."})")}),
                                      message(Role::Tool, {tool_result("call_1", "a.txt", c.is_error)})},
                                     kContext);
    // Four messages give two records: the system message leaves none, and the tool message is
    // folded into the answer that made the call.
    ASSERT_EQ(records.size(), 2u);
    ASSERT_NE(records[0].message.user(), nullptr);
    const auto* answer = records[1].message.assistant();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->parent_id, records[0].message.id());
    const ToolPart& tool = only_tool(records[1]);
    const std::string state = json::write_text(tool.state);
    // Checked in the written JSON, so the status word is tested as it is serialized; the variants
    // are opened below for their fields.
    EXPECT_THAT(state, HasSubstr(R"("status":")" + std::string(c.status) + "\""));
    EXPECT_THAT(state, HasSubstr(R"("input":{"p":"."})"));
    if (!c.is_error) {
      const auto& done = std::get<ToolState::Completed>(tool.state.kind);
      EXPECT_EQ(done.output, "a.txt");
      // The result message holds only a call identifier, a text and a flag. The title expected is
      // therefore the tool's name, and the metadata is null.
      EXPECT_EQ(done.title, "ls");
      EXPECT_TRUE(done.metadata.is_null());
    } else {
      EXPECT_EQ(std::get<ToolState::Error>(tool.state.kind).error, "a.txt");
    }
    ASSERT_TRUE(tool.lifecycle.has_value());
    const std::string lifecycle = json::write_text(*tool.lifecycle);
    EXPECT_THAT(lifecycle, HasSubstr(R"("phase":")" + std::string(c.phase) + "\""));
    EXPECT_THAT(lifecycle, HasSubstr(R"("terminal_status":")" + std::string(c.terminal) + "\""));
    // The result text a.txt is five bytes long.
    EXPECT_EQ(tool.lifecycle->output_bytes_received, 5u);
    EXPECT_TRUE(tool.lifecycle->input_complete);
  }
}

// An answer's parent is the record before it, whatever its role: the second answer here has the
// first answer as its parent, and the last has the user's record. The first record has nothing
// before it and gets an empty parent.
TEST(MessageConvertTest, ParentsChainThroughTheRecordJustBefore) {
  auto records = canonical_records({message(Role::Assistant, {text("hello")}), message(Role::Assistant, {text("again")}),
                                    message(Role::User, {text("hi")}), message(Role::Assistant, {text("yes")})},
                                   kContext);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message.assistant()->parent_id, "");
  EXPECT_EQ(records[1].message.assistant()->parent_id, records[0].message.id());
  EXPECT_EQ(records[3].message.assistant()->parent_id, records[2].message.id());
  const auto* first = records[0].message.assistant();
  EXPECT_EQ(first->agent, "build");
  EXPECT_EQ(first->model_id, "gpt");
  EXPECT_EQ(first->provider_id, "openai");
  EXPECT_EQ(first->path.cwd, "/work");
  EXPECT_EQ(first->path.root, "/repo");
  EXPECT_FALSE(first->time.completed.has_value());
}

// The tool result at index 1 becomes no part in either record. A user's parts keep their index in
// the message, so the text and the image get 0 and 2. An answer's parts are numbered as they are
// made, so the four that remain of five get 0 to 3 without a gap.
TEST(MessageConvertTest, OrdersCountSkippedPartsForUsersAndProducedPartsForAnswers) {
  auto user = convert_user_message(message(Role::User, {text("a"), tool_result("c", "r"), png("AAAA")}), kContext);
  EXPECT_THAT(orders(user), ElementsAre(0u, 2u));
  auto answer = convert_assistant_message(
      message(Role::Assistant, {text("a"), tool_result("c", "r"), thinking("t"), tool_use("c2", "x", "{}"), png("B")}),
      kContext, "msg_parent");
  EXPECT_THAT(orders(answer), ElementsAre(0u, 1u, 2u, 3u));
  EXPECT_EQ(answer.parts[1].get_if<session_record::ReasoningPart>()->text, "t");
  // A call that has just been converted is pending and keeps its input as text, here the two
  // characters of an empty object.
  EXPECT_EQ(std::get<ToolState::Pending>(answer.parts[2].get_if<ToolPart>()->state.kind).raw, "{}");
  for (const auto& part : answer.parts) {
    EXPECT_EQ(part.session_id(), "ses_1");
    EXPECT_EQ(part.message_id(), answer.message.id());
  }
}

TEST(MessageConvertTest, UserIdentityComesFromTheProvenanceWhenItHasOne) {
  const Message plain = message(Role::User, {text("q")});
  // Without provenance the identifier is made anew on each conversion, so the same message
  // converted twice gives two records with different identifiers.
  EXPECT_NE(convert_user_message(plain, kContext).message.id(), convert_user_message(plain, kContext).message.id());
  EXPECT_FALSE(convert_user_message(plain, kContext).message.user()->turn_id.has_value());

  const struct {
    std::string_view name;
    std::string input;
    std::string turn;
    bool keeps_id;
    std::optional<std::string> turn_id;
  } cases[] = {
      {"both", "msg_in", "msg_turn", true, "msg_turn"},
      {"no turn", "msg_in", "", true, std::nullopt},
      {"no input", "", "msg_turn", false, "msg_turn"},
      {"neither", "", "", false, std::nullopt},
  };
  // The two fields act independently. A non-empty input identifier becomes the record's
  // identifier, so converting again gives the same one; an empty input leads to a fresh
  // identifier. The turn is kept even when the input is empty, and an empty turn becomes no turn
  // instead of an empty string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message with = user_with(c.input, c.turn, {text("q")});
    auto first = convert_user_message(with, kContext);
    auto second = convert_user_message(with, kContext);
    const auto* user = first.message.user();
    EXPECT_FALSE(user->id.empty());
    EXPECT_EQ(user->id == c.input, c.keeps_id);
    EXPECT_EQ(first.message.id() == second.message.id(), c.keeps_id);
    EXPECT_EQ(user->turn_id, c.turn_id);
    // The parts must name the identifier that the record ended up with, also when it was generated
    // during the conversion.
    EXPECT_EQ(first.parts[0].message_id(), user->id);
  }
}

TEST(MessageConvertTest, ProvenanceGoesIntoTheTextPartsMetadata) {
  // Two texts, so that marking just the first part would fail the test.
  Message from_tool = user_with("msg_in", "msg_turn", {text("result"), text("more")});
  from_tool.provenance->origin = conversation::InputOrigin{conversation::InputOrigin::Tool{"call_9"}};
  auto record = convert_user_message(from_tool, kContext);
  for (const auto& part : record.parts) {
    const auto* t = part.get_if<session_record::TextPart>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->synthetic, std::optional<bool>(true));
    ASSERT_TRUE(t->metadata.has_value());
    // Compared as whole text, which fixes the key, the order of the fields and the absence of
    // further ones.
    EXPECT_EQ(json::to_text(*t->metadata), R"({"brenvik_input_origin_v1":{"type":"tool","call_id":"call_9"}})");
  }
  auto typed = convert_user_message(user_with("msg_in", "msg_turn", {text("typed")}), kContext);
  const auto* t = typed.parts[0].get_if<session_record::TextPart>();
  // For input without an origin both fields stay unset, which is not the same as false or null.
  EXPECT_FALSE(t->synthetic.has_value());
  EXPECT_FALSE(t->metadata.has_value());
}

TEST(MessageConvertTest, ImagesBecomeFilePartsAndOnlyDataUrlsComeBack) {
  auto user = convert_user_message(user_with("msg_u", "msg_u", {png("iVBOR"), image_url("https://x/y.png")}), kContext);
  const auto* data = user.parts[0].get_if<session_record::FilePart>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->mime, "image/png");
  EXPECT_EQ(data->url, std::optional<std::string>("data:image/png;base64,iVBOR"));
  EXPECT_EQ(data->path, "");
  const auto* linked = user.parts[1].get_if<session_record::FilePart>();
  EXPECT_EQ(linked->mime, "image/*");
  EXPECT_EQ(linked->url, std::optional<std::string>("https://x/y.png"));

  // Only the data URL can be turned back into an image part. The linked image drops out, so two
  // file parts give one message with one image.
  auto back = session_to_provider(user.message, user.parts);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_THAT(back[0].content, ElementsAre(png("iVBOR")));
}

TEST(MessageConvertTest, UnfinishedToolCallsGiveUsesWithoutResults) {
  auto answer = convert_assistant_message(message(Role::Assistant, {tool_use("c1", "sh", R"({"cmd":"ls"})")}), kContext,
                                          "msg_p");
  // A reference into answer.parts, so the new state set through it is seen by the conversion back.
  auto& tool = *answer.parts[0].get_if<ToolPart>();
  tool.state = ToolState::Running{*json::parse(R"({"cmd":"ls"})"), std::nullopt, {}, {}};
  // A running call has no output yet. The record gives the assistant message with the tool use
  // alone, and no tool message follows it.
  auto back = session_to_provider(answer.message, answer.parts);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].role, Role::Assistant);
  EXPECT_THAT(back[0].content, ElementsAre(tool_use("c1", "sh", R"({"cmd":"ls"})")));

  // An empty answer is still an answer.
  auto empty = convert_assistant_message(message(Role::Assistant, {}), kContext, "msg_p");
  auto none = session_to_provider(empty.message, empty.parts);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].content.empty());
}

// Both answers use call_0. When the second result arrives, the search must find the newer call: if
// it stopped at the oldest match, the error would replace the finished state of the first record
// and the second call would stay pending.
TEST(MessageConvertTest, ReusedCallIdentifiersCompleteOnlyTheNewestCall) {
  auto records = canonical_records(
      {user_with("msg_u1", "msg_u1", {text("first")}),
       message(Role::Assistant, {tool_use("call_0", "read", R"({"f":"a"})")}),
       message(Role::Tool, {tool_result("call_0", "contents of a")}),
       user_with("msg_u2", "msg_u2", {text("second")}),
       message(Role::Assistant, {tool_use("call_0", "read", R"({"f":"b"})")}),
       message(Role::Tool, {tool_result("call_0", "contents of b", true)})},
      kContext);
  // Two user messages and two answers; the tool messages add no records of their own.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(std::get<ToolState::Completed>(only_tool(records[1]).state.kind).output, "contents of a");
  EXPECT_EQ(std::get<ToolState::Error>(only_tool(records[3]).state.kind).error, "contents of b");

  // A result that matches no call changes nothing.
  auto unmatched = canonical_records({message(Role::Assistant, {tool_use("c", "x", "{}")}),
                                      message(Role::Tool, {tool_result("other", "r")})},
                                     kContext);
  EXPECT_TRUE(std::holds_alternative<ToolState::Pending>(only_tool(unmatched[0]).state.kind));
}

TEST(MessageConvertTest, RecordsConvertBackToTheSameProviderMessages) {
  const std::vector<Message> conversation = {
      user_with("msg_u1", "msg_t1", {text("look"), png("QUJD")}),
      message(Role::Assistant, {thinking("hmm"), text("reading"), tool_use("call_a", "read", R"({"path":"x"})"),
                                tool_use("call_b", "grep", R"({"q":"y","n":[1,2]})")}),
      message(Role::Tool, {tool_result("call_a", "file text"), tool_result("call_b", "no match", true)}),
      message(Role::Assistant, {text("done")}),
      user_with("msg_u2", "msg_t1", {text("thanks")}),
  };
  auto records = canonical_records(conversation, kContext);
  std::vector<Message> back;
  // One record may give several messages. The answer with two finished calls returns as an
  // assistant message followed by one tool message that holds both results in call order, so five
  // messages become four records and then five messages again.
  for (const auto& record : records) {
    for (auto& m : session_to_provider(record.message, record.parts)) back.push_back(std::move(m));
  }
  EXPECT_EQ(back, conversation);
}

// Holds session_text to its definition: the texts of the messages that session_to_provider gives,
// joined by a blank line. Both are compared with the same expected text, so a change to one that
// leaves out the other fails here.
TEST(MessageConvertTest, SessionTextJoinsTheConvertedMessagesTexts) {
  enum class Call { kNone, kRunning, kDone, kFailed };
  // Conversion leaves tool calls pending, so the state wanted is set on the record afterwards.
  // With kNone the call stays as converted.
  auto answer_with = [](std::vector<ContentPart> content, Call call) {
    auto record = convert_assistant_message(message(Role::Assistant, std::move(content)), kContext, "msg_p");
    for (MessagePart& p : record.parts) {
      auto* tool = p.get_if<ToolPart>();
      if (tool == nullptr) continue;
      if (call == Call::kRunning) tool->state = ToolState::Running{tool->state.input(), std::nullopt, {}, {}};
      // A success and a failure both count as finished, and the table below expects the same text
      // for either.
      if (call == Call::kDone || call == Call::kFailed) update_tool_state(*tool, "out", call == Call::kDone, std::nullopt);
    }
    return record;
  };
  // A finished call adds a tool message whose text is empty, since the output out is a result and
  // not a text part. The answer text x is then followed by the separator and nothing else, which
  // explains the expected blank line at the end. Pending and running calls add no message and so
  // no separator.
  const struct {
    const char* name;
    MessageWithParts record;
    std::string text;
  } cases[] = {
      {"user texts and an image",
       convert_user_message(user_with("u", "u", {text("a"), png("QUJD"), text("b")}), kContext), "ab"},
      {"empty answer", answer_with({}, Call::kNone), ""},
      {"answer without tools", answer_with({thinking("hmm"), text("x"), text("y")}, Call::kNone), "xy"},
      {"answer with a pending call", answer_with({text("x"), tool_use("c", "sh", "{}")}, Call::kNone), "x"},
      {"answer with a running call", answer_with({text("x"), tool_use("c", "sh", "{}")}, Call::kRunning), "x"},
      {"answer with a result", answer_with({text("x"), tool_use("c", "sh", "{}")}, Call::kDone), "x\n\n"},
      {"answer with an error", answer_with({text("x"), tool_use("c", "sh", "{}")}, Call::kFailed), "x\n\n"},
      {"result without text", answer_with({thinking("t"), tool_use("c", "sh", "{}")}, Call::kDone), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (const Message& m : session_to_provider(c.record.message, c.record.parts)) {
      // The separator depends on the text gathered so far, not on the number of messages. In the
      // case of a result without text, the answer contributes nothing, so joined is still empty at
      // the tool message and the outcome is empty as well.
      if (!joined.empty()) joined += "\n\n";
      joined += m.text();
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(session_text(c.record.message, c.record.parts), c.text);
  }
}

TEST(MessageConvertTest, AssistantTextReachesTheLogOnlyAtDebugLevel) {
  const Message answer = message(Role::Assistant, {text("the private words of the answer"), tool_use("c", "t", "{}")});
  {
    // Captured in a block of its own, so that this capture ends before the one at debug level
    // begins.
    platform::log::Capture info(platform::log::Level::kInfo);
    (void)convert_assistant_message(answer, kContext, "");
    // The first number counts all the parts and the one in brackets only the texts: a text and a
    // call give 2 and 1.
    EXPECT_TRUE(info.contains("📥 CONVERT_ASSISTANT_MESSAGE: Converting 2 content parts (1 text)"));
    EXPECT_TRUE(info.contains("📥 CONVERT_ASSISTANT_MESSAGE: ContentPart[1] = ToolUse"));
    EXPECT_FALSE(info.contains("private words"));
  }
  platform::log::Capture debug(platform::log::Level::kDebug);
  (void)convert_assistant_message(message(Role::Assistant, {text(std::string(60, 'w'))}), kContext, "");
  // Even at debug level the text is cut: of 60 letters the first 50 are logged, followed by three
  // dots.
  EXPECT_TRUE(debug.contains("📥 CONVERT_ASSISTANT_MESSAGE: ContentPart[0] = Text(" + std::string(50, 'w') + "...)"));
}

}  // namespace
}  // namespace brenvik_conversation::message_convert
