/*
 * Checks the JSON body that ChatRequest::streaming builds from a model name, messages, tool
 * entries and options. Bodies are compared as text, so member order, escapes and number spelling
 * count. A body can come from to_json on a kept request, from to_json on one given up by move, or
 * from the text of to_value, and the tests hold these forms to one another. Options reach the body
 * as typed settings or through the free-form request_options, of which only some names are passed
 * on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brenvik_message/chat_message_wire.hpp"
#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

namespace json = platform::json;
using brenvik_message::inference::GenerateOptions;
using brenvik_message::inference::ReasoningEffort;
using brenvik_message::inference::ToolDefinition;

// Bad text fails the test but still returns a default value, so a typo in a literal doesn't
// dereference an empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::vector<json::Value> user_hi() { return {parse(R"({"role":"user","content":"hi"})")}; }

// The number 1.50 is there for its trailing zero: the body must repeat it as written, not as 1.5.
ToolDefinition read_tool() {
  return {"read", "Reads a file", parse(R"({"type":"object","properties":{"path":{"type":"string"}},"x":1.50})")};
}

TEST(ChatRequest, GoldenCompactBodies) {
  struct Case {
    std::string_view name;
    GenerateOptions options;
    std::vector<ToolDefinition> tools;
    std::string_view body;
  };
  GenerateOptions temperature_tool_low;
  temperature_tool_low.temperature = 0.7f;
  temperature_tool_low.reasoning_effort = ReasoningEffort::Low;

  // Sets all four sampling values; the body must list them as max_tokens, temperature, top_p,
  // presence_penalty, between the messages and "stream".
  GenerateOptions sampling;
  sampling.max_tokens = 1024;
  sampling.temperature = 0.7f;
  sampling.top_p = 0.9f;
  sampling.presence_penalty = -0.5f;

  GenerateOptions format_and_effort;
  format_and_effort.reasoning_effort = ReasoningEffort::Low;
  // "high" must replace the typed Low where reasoning_effort stands, ahead of response_format,
  // although the options name response_format first. temperature_hint is not a forwarded name and
  // must not appear.
  format_and_effort.request_options =
      parse(R"({"response_format":{"type":"json_object"},"reasoning_effort":"high","temperature_hint":3})");

  GenerateOptions all_forwarded;
  // Given in another order than the body's, which starts with provider and ends with
  // response_format. Values pass unchecked, such as a response_format of 1, while
  // require_completion stays out of the body.
  all_forwarded.request_options = parse(
      R"({"response_format":1,"parallel_tool_calls":false,"reasoning":{"effort":"low"},"service_tier":"flex",)"
      R"("metadata":{"a":"b"},"require_completion":true,"provider":{"order":["x"]}})");

  // Only members of an object count: neither an object inside an array nor a string that equals a
  // forwarded name may add anything.
  GenerateOptions array_options;
  array_options.request_options = parse(R"([{"provider":"x"}])");
  GenerateOptions string_options;
  string_options.request_options = parse(R"("provider")");

  // JSON has no spelling for NaN, so temperature must vanish while top_p beside it is still
  // written.
  GenerateOptions not_finite;
  not_finite.temperature = std::numeric_limits<float>::quiet_NaN();
  not_finite.top_p = 0.1f;

  const Case cases[] = {
      {"minimal", {}, {}, R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"temperature, a tool and low effort", temperature_tool_low, {read_tool()},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"tools":[{"type":"function",)"
       R"("function":{"name":"read","description":"Reads a file","parameters":{"type":"object","properties":)"
       R"({"path":{"type":"string"}},"x":1.50}}}],"stream":true,"stream_options":{"include_usage":true},)"
       R"("reasoning_effort":"low"})"},
      {"every sampling setting", sampling, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":1024,"temperature":0.7,"top_p":0.9,)"
       R"("presence_penalty":-0.5,"stream":true,"stream_options":{"include_usage":true}})"},
      {"request options replace the effort in place", format_and_effort, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true},)"
       R"("reasoning_effort":"high","response_format":{"type":"json_object"}})"},
      {"the seven forwarded options in their order", all_forwarded, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true},)"
       R"("provider":{"order":["x"]},"metadata":{"a":"b"},"service_tier":"flex","reasoning":{"effort":"low"},)"
       R"("parallel_tool_calls":false,"response_format":1})"},
      {"array request options add nothing", array_options, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"string request options add nothing", string_options, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"a non-finite setting is left out", not_finite, {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"top_p":0.1,"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest request = ChatRequest::streaming("m", user_hi(), tool_entries(c.tools), c.options);
    EXPECT_EQ(request.to_json(), c.body);
    // The value form holds the same members in the same order.
    EXPECT_EQ(json::to_text(request.to_value()), c.body);
    // Options handed over and a body taken from the request write the same.
    GenerateOptions handed = c.options;
    // The table is const, so the options are copied first to have something to move from. Here
    // to_json runs on a temporary, where the checks above use a named request.
    EXPECT_EQ(ChatRequest::streaming("m", user_hi(), tool_entries(c.tools), std::move(handed)).to_json(), c.body);
  }
}

TEST(ChatRequest, ToolEntriesKeepOrderEmptyDescriptionsAndSchemas) {
  // The second tool has an empty description, which must be written as "" and not dropped, and a
  // schema with z before a, which must not be sorted.
  std::vector<ToolDefinition> tools = {read_tool(), {"b", "", parse(R"({"z":1,"a":2})")}};
  auto entries = tool_entries(tools);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::to_text(entries[1]),
            R"({"type":"function","function":{"name":"b","description":"","parameters":{"z":1,"a":2}}})");
  EXPECT_TRUE(tool_entries({}).empty());
}

TEST(ChatRequest, CarriesTheConvertedConversation) {
  std::vector<brenvik_message::conversation::Message> conversation = {
      brenvik_message::conversation::Message::user("What is in README.md?")};
  std::optional<std::string> system = "Be brief.";
  auto messages = brenvik_message::chat_message_wire::convert_messages(conversation, system);
  // Taken before the messages are moved into the request, as they can't be read from the vector
  // afterwards.
  const std::string expected = json::to_text(json::Value(json::Array(messages)));
  ChatRequest request = ChatRequest::streaming("gpt-4.1", std::move(messages), {}, {});
  auto body = json::parse(request.to_json());
  ASSERT_TRUE(body);
  EXPECT_EQ(json::to_text(*body->find("messages")), expected);
  // Members keep their order in the parsed object, so index 0 shows that the model is written
  // first.
  EXPECT_EQ(body->object()[0].key(), "model");
  EXPECT_EQ(body->find("model")->string(), "gpt-4.1");
}

// A long message text is written into the body in its own buffer: the body is
// the one the copying writer makes, wherever the text stands and whatever
// else the request holds.
TEST(ChatRequest, LongMessageTextsGiveTheSameBody) {
  // Mixes quotes, newlines, backslashes, a tab and a control byte, which JSON must escape, with
  // two-byte characters, so the written text differs in length from the source.
  std::string input = "Input:\n{\n  \"messages\": [";
  while (input.size() < 200'000) input += "\n    {\"content\": \"caf\xc3\xa9 \\ \u00e9 \x01\t\"},";
  input += "\n  ]\n}";
  const std::string short_text = "Be brief. \"Quote\"";
  // Inserts role before content, so the long text is the last member of its message unless a case
  // adds another.
  const auto message = [](std::string_view role, const std::string& content) {
    json::Object m;
    m.insert_or_assign("role", std::string(role));
    m.insert_or_assign("content", content);
    return json::Value(std::move(m));
  };
  // One byte longer than input, which makes the later of two long texts the longest. The added
  // tool call has a "content" of its own, an empty one, so the member name alone doesn't identify
  // the long text.
  json::Value with_calls = message("assistant", input + "x");
  with_calls.object().insert_or_assign("tool_calls", parse(R"([{"id":"1","content":""}])"));
  // Its content is an array of parts, not a string, so it offers no single text to treat as long.
  json::Value parts = parse(R"({"role":"user","content":[{"type":"text","text":"x"}]})");

  GenerateOptions options;
  options.max_tokens = 8192;
  options.temperature = 0.6f;
  options.request_options = parse(R"({"response_format":{"type":"json_schema","json_schema":{"name":"o"}}})");
  const struct {
    std::string_view name;
    std::vector<json::Value> messages;
    std::vector<ToolDefinition> tools;
  } cases[] = {
      {"system, then the long user text", {message("system", short_text), message("user", input)}, {}},
      {"the long text first", {message("user", input), message("assistant", short_text)}, {}},
      {"two long texts, the later longer", {message("user", input), with_calls, message("user", "ok")}, {}},
      {"content parts beside it, and tools", {parts, message("user", input)}, {read_tool()}},
      {"no long text", {message("system", short_text), message("user", "hi")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quote in the model name is escaped, m"1 becoming m\"1, so everything after it sits one
    // byte further on than the raw lengths suggest.
    const ChatRequest request = ChatRequest::streaming("m\"1", c.messages, tool_entries(c.tools), options);
    const std::string expected = request.to_json();
    // The request is const and stays whole; its copy is the one given up, and its body is compared
    // with the text made beforehand.
    ChatRequest taken = request;
    EXPECT_EQ(std::move(taken).to_json(), expected);
  }
}

// The body is written straight from the request; it must be the compact text
// of the request's value, also when an extra member takes the place of a
// record member of the same name.
TEST(ChatRequest, BodyIsTheTextOfItsValue) {
  GenerateOptions options;
  options.max_tokens = 64;
  options.temperature = 0.3f;
  options.reasoning_effort = ReasoningEffort::High;
  // The metadata value holds a quote and a newline, so a forwarded option has to be escaped as
  // well.
  options.request_options = parse(R"({"metadata":{"k":"v\"\n"},"response_format":{"type":"json_object"}})");
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, json::Value>> extra;
    std::vector<ToolDefinition> tools;
  } cases[] = {
      {"forwarded options only", {}, {}},
      {"with tools", {}, {read_tool()}},
      {"an extra member that escapes", {{"x\"y", parse(R"(["\u0001",1.50])")}}, {}},
      {"an extra member named like a record member", {{"stream", json::Value(false)}}, {read_tool()}},
      {"two of them", {{"model", json::Value("other")}, {"tools", json::Array{}}}, {read_tool()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest request =
        ChatRequest::streaming("m\"1", {parse(R"({"role":"user","content":"a \"quoted\"\nline"})")},
                               tool_entries(c.tools), options);
    // Extras are set on the finished request because request_options passes on only some names.
    // The later cases reuse "stream", "model" and "tools", which the request already writes
    // itself.
    for (const auto& [key, value] : c.extra) request.extra.insert_or_assign(key, value);
    // The value form is the reference here; both ways of writing the body are measured against it.
    const std::string expected = json::to_text(request.to_value());
    EXPECT_EQ(request.to_json(), expected);
    ChatRequest taken = request;
    EXPECT_EQ(std::move(taken).to_json(), expected);
  }
}

// A setting must be written with the fewest digits that read back as the same float: 0.1f is
// "0.1", while widened to a double it would be 0.10000000149011612. Whole numbers keep ".0", and a
// temperature of 0 is still written, as zero doesn't mean unset.
TEST(ChatRequest, ShortestDigitsOfThe32BitSettings) {
  const struct {
    float value;
    std::string_view text;
  } cases[] = {{0.7f, "0.7"}, {0.1f, "0.1"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {1e-7f, "1e-7"}, {2.5f, "2.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GenerateOptions options;
    options.temperature = c.value;
    ChatRequest request = ChatRequest::streaming("m", {}, {}, options);
    EXPECT_EQ(request.to_json(), std::string(R"({"model":"m","messages":[],"temperature":)") + std::string(c.text) +
                                     R"(,"stream":true,"stream_options":{"include_usage":true}})");
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
