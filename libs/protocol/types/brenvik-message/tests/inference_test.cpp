/*
 * Checks the options of a model request and the reasons a reply finishes. It covers which tool
 * choice takes effect for a given history, how choices, tool definitions, efforts and finish
 * reasons look in JSON, and which sampling values are written. Finish reasons have two separate
 * mappings, a forgiving one from Chat Completions texts and a strict one for the library's own
 * JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "brenvik_message/inference.hpp"
#include "brenvik_message/stream.hpp"
#include <testing_support/record_forms.hpp>

namespace brenvik_message {
namespace {

namespace json = platform::json;
using conversation::ContentPart;
using conversation::Message;
using inference::GenerateOptions;
using inference::ReasoningEffort;
using inference::ToolChoice;
using inference::ToolDefinition;
using stream::FinishReason;

ToolDefinition tool(std::string name) { return ToolDefinition{std::move(name), "d", json::Value(json::Object{})}; }

// Sets the part directly so that a row can leave the error flag unset or give it either value.
Message result(std::string content, std::optional<bool> is_error) {
  Message m;
  m.role = conversation::Role::Tool;
  m.content.push_back(ContentPart{ContentPart::ToolResult{"c", std::move(content), is_error}});
  return m;
}

// An explicit choice is returned as it is. Otherwise search_knowledge is forced while a tool of
// exactly that name is offered and no result counts as a success. A result fails when its flag is
// true, or when its text starts as in "Tool error: x", in that case, even if the flag is false or
// unset. One success is enough: "Tool error: x" followed by "fine" forces nothing.
TEST(EffectiveToolChoiceTest, ForcesKnowledgeSearchUntilAToolSucceeds) {
  const ToolChoice forced = ToolChoice::function("search_knowledge");
  const struct {
    std::string_view name;
    std::vector<ToolDefinition> tools;
    std::optional<ToolChoice> explicit_choice;
    std::vector<Message> messages;
    std::optional<ToolChoice> effective;
  } cases[] = {
      {"explicit choice wins", {tool("search_knowledge")}, ToolChoice{ToolChoice::Required{}}, {},
       ToolChoice{ToolChoice::Required{}}},
      {"no results yet", {tool("read"), tool("search_knowledge")}, std::nullopt, {Message::user("q")}, forced},
      {"a reported tool error", {tool("search_knowledge")}, std::nullopt, {result("Tool error: timeout", false)},
       forced},
      {"a success", {tool("search_knowledge")}, std::nullopt, {result("ok", std::nullopt)}, std::nullopt},
      {"a success among errors", {tool("search_knowledge")}, std::nullopt,
       {result("Tool error: x", std::nullopt), result("fine", false)}, std::nullopt},
      {"flagged error with ok content", {tool("search_knowledge")}, std::nullopt, {result("ok", true)}, forced},
      {"short content", {tool("search_knowledge")}, std::nullopt, {result("Tool", std::nullopt)}, std::nullopt},
      {"prefix is case-sensitive", {tool("search_knowledge")}, std::nullopt, {result("tool error: x", std::nullopt)},
       std::nullopt},
      {"only a similar tool", {tool("search_knowledge_base")}, std::nullopt, {}, std::nullopt},
      {"no tools", {}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions options;
    options.tools = c.tools;
    options.tool_choice = c.explicit_choice;
    EXPECT_EQ(options.effective_tool_choice(c.messages), c.effective);
  }
}

// Auto and required are bare strings, while a named function is an object with the name nested
// under "function".
TEST(ToolChoiceTest, WireValues) {
  EXPECT_EQ(json::to_text(inference::to_json(ToolChoice{ToolChoice::Auto{}})), R"("auto")");
  EXPECT_EQ(json::to_text(inference::to_json(ToolChoice{ToolChoice::Required{}})), R"("required")");
  EXPECT_EQ(json::to_text(inference::to_json(ToolChoice::function("search_knowledge"))),
            R"({"type":"function","function":{"name":"search_knowledge"}})");
}

TEST(ToolDefinitionTest, JsonForm) {
  expect_json_forms(ToolDefinition{"read", "Reads a file", *json::parse(R"({"type":"object","properties":{}})")},
                    R"({"name":"read","description":"Reads a file","parameters":{"type":"object","properties":{}}})");
  // The parameters have no default, so a definition without them is refused.
  expect_read_error<ToolDefinition>(R"({"name":"n","description":"d"})", "missing field `parameters`");
}

// Matching is exact and does not fail: "STOP", the empty text and "end_turn", which belongs to the
// JSON form tested below, all give Other.
TEST(FinishReasonTest, FromChatCompletions) {
  const struct {
    std::string_view text;
    FinishReason reason;
  } cases[] = {{"stop", FinishReason::EndTurn},        {"length", FinishReason::MaxTokens},
               {"tool_calls", FinishReason::ToolUse},  {"function_call", FinishReason::ToolUse},
               {"content_filter", FinishReason::ContentFilter}, {"STOP", FinishReason::Other},
               {"", FinishReason::Other},              {"end_turn", FinishReason::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stream::from_openai(c.text), c.reason);
  }
}

// Here an unknown text is an error that lists the accepted names, not Other. "stop" reads as Stop,
// whereas from_openai turns the same text into EndTurn, so one mapping cannot replace the other.
TEST(FinishReasonTest, JsonTexts) {
  const std::pair<FinishReason, std::string_view> texts[] = {
      {FinishReason::EndTurn, "end_turn"},   {FinishReason::Stop, "stop"},
      {FinishReason::MaxTokens, "max_tokens"}, {FinishReason::ToolUse, "tool_use"},
      {FinishReason::ContentFilter, "content_filter"}, {FinishReason::Other, "other"}};
  for (const auto& [reason, text] : texts) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    EXPECT_EQ(json::write_text(reason), quoted);
    EXPECT_EQ(json::read_text<FinishReason>(quoted), reason);
  }
  expect_read_error<FinishReason>(R"("Tool_use")", "unknown variant `Tool_use`, expected one of `end_turn`, `stop`, "
                                                   "`max_tokens`, `tool_use`, `content_filter`, `other`");
  expect_read_error<FinishReason>("5", "invalid type: integer `5`, expected string or map");
  for (const auto& [effort, text] : {std::pair{ReasoningEffort::Low, "\"low\""},
                                     std::pair{ReasoningEffort::Medium, "\"medium\""},
                                     std::pair{ReasoningEffort::High, "\"high\""}}) {
    EXPECT_EQ(json::write_text(effort), text);
    EXPECT_EQ(json::read_text<ReasoningEffort>(text), effort);
  }
  expect_read_error<ReasoningEffort>(R"("Low")", "unknown variant `Low`, expected one of `low`, `medium`, `high`");
}

TEST(SamplingTest, SetValuesAreWrittenByTheirOwnDigits) {
  GenerateOptions options;
  // Widened to double, 0.7F would print as about 0.699999988, so the expected 0.7 requires digits
  // chosen for the float itself.
  options.temperature = 0.7F;
  options.max_tokens = 4096;
  EXPECT_EQ(json::write_text(options.sampling()), R"({"temperature":0.7,"max_tokens":4096})");
  EXPECT_EQ(json::write_text(GenerateOptions{}.sampling()), "{}");
}

TEST(SamplingTest, NonFiniteSettingsAreLeftOut) {
  // Has to exist before the options are written, to catch one record for the NaN and one for the
  // infinity.
  platform::log::Capture capture;
  GenerateOptions options;
  options.temperature = std::numeric_limits<float>::quiet_NaN();
  options.top_p = std::numeric_limits<float>::infinity();
  options.presence_penalty = -0.5F;
  const std::string text = json::write_text(options.sampling());
  // JSON has no number for NaN or infinity; leaving both keys out keeps the text parseable.
  EXPECT_EQ(text, R"({"presence_penalty":-0.5})");
  EXPECT_TRUE(json::parse(text).has_value());
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace brenvik_message
