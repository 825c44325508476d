// Records, their JSON forms, usage sums, error display, message projection and
// the interface's default operations.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "memory_llm/memory_llm.hpp"
#include "memory_llm/message_projection.hpp"
#include "memory_llm/stream_observer.hpp"

namespace memory_llm {
namespace {

namespace json = platform::json;
namespace conversation = brenvik_message::conversation;

// For literals known to be valid JSON; the result is unwrapped without a check.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Takes the arguments as JSON text, so a case can spell out the key order it wants to see
// preserved.
ToolCall call(std::string id, std::string name, std::string_view arguments) {
  return ToolCall{std::move(id), std::move(name), parse(arguments)};
}

// Pins the exact written text of requests, messages and responses, including key order and whether
// an empty field is null or left out. Reordering fields in a `describe` function breaks these
// cases.
TEST(Records, GoldenJson) {
  // Nothing is set after `make`, so the expected text shows its defaults: two null schema fields
  // and an empty tool list.
  LlmRequest bare = LlmRequest::make("responder", "be brief", {}, "m1", "low");

  LlmRequest full = LlmRequest::make(
      "observer", "", {ChatMessage{Role::User, "hi", {}, std::nullopt, std::nullopt}}, "m2", "");
  full.schema_name = "turn_summaries";
  full.json_schema = parse(R"({"type":"object"})");
  full.tools = {ToolSpec{"search", "finds", parse(R"({"type":"object"})")}};

  // The arguments put "b" before "a", so a writer that sorted keys would fail the comparison. The
  // provenance leaves its last two fields empty, and the expected text has just `input_id` and
  // `turn_id`.
  ChatMessage with_provenance{Role::Tool, "result", {call("c1", "f", R"({"b":1,"a":2})")}, "c1",
                              conversation::UserInputProvenance{"in1", "turn1", std::nullopt, {}}};

  LlmResponse no_evidence{std::nullopt, "answer", Usage{1, 2, 3}, 40, "m1", {}};
  // Differs from the first response in the evidence alone, so the two cases isolate the
  // `completion` key: gone when empty, first when set.
  LlmResponse with_evidence = no_evidence;
  with_evidence.completion = CompletionEvidence{"openai-compatible", brenvik_message::stream::FinishReason::EndTurn};

  const struct {
    std::string_view name;
    std::string text;
    std::string_view expected;
  } cases[] = {
      {"request from make", json::write_text(bare),
       R"({"stage":"responder","system":"be brief","messages":[],"schema_name":null,"json_schema":null,)"
       R"("tools":[],"model":"m1","effort":"low"})"},
      {"request with schema and tools", json::write_text(full),
       R"({"stage":"observer","system":"","messages":[{"role":"user","content":"hi","tool_calls":[],"call_id":null}],)"
       R"("schema_name":"turn_summaries","json_schema":{"type":"object"},)"
       R"("tools":[{"name":"search","description":"finds","parameters":{"type":"object"}}],"model":"m2","effort":""})"},
      {"message with provenance has a fifth key, arguments keep their order", json::write_text(with_provenance),
       R"({"role":"tool","content":"result","tool_calls":[{"id":"c1","name":"f","arguments":{"b":1,"a":2}}],)"
       R"("call_id":"c1","provenance":{"input_id":"in1","turn_id":"turn1"}})"},
      {"response without evidence", json::write_text(no_evidence),
       R"({"text":"answer","usage":{"input_tokens":1,"output_tokens":2,"reasoning_tokens":3},)"
       R"("latency_ms":40,"model":"m1","tool_calls":[]})"},
      {"response with evidence", json::write_text(with_evidence),
       R"({"completion":{"provider":"openai-compatible","finish":"end_turn"},"text":"answer",)"
       R"("usage":{"input_tokens":1,"output_tokens":2,"reasoning_tokens":3},"latency_ms":40,"model":"m1","tool_calls":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compare as JSON text so that the key order is checked too.
    EXPECT_EQ(c.text, c.expected);
  }
}

// Shows what the reader forgives and what it refuses: absent or null evidence and unknown keys
// pass, while a missing required key or arguments that aren't an object fail with a message naming
// the problem.
TEST(Records, ReadingResponses) {
  // Shared by the cases that don't test usage; the others write out their own, with an extra key
  // or with one missing.
  const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":2,"reasoning_tokens":3})";
  const struct {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: reads
  } cases[] = {
      {"completion missing", R"({"text":"t",)" + usage + R"(,"latency_ms":1,"model":"m","tool_calls":[]})", ""},
      {"completion null", R"({"completion":null,"text":"t",)" + usage + R"(,"latency_ms":1,"model":"m","tool_calls":[]})",
       ""},
      {"unknown keys everywhere",
       R"({"x":1,"completion":{"provider":"p","finish":"stop","y":2},"text":"t",)"
       R"("usage":{"input_tokens":1,"output_tokens":2,"reasoning_tokens":3,"z":0},"latency_ms":1,"model":"m",)"
       R"("tool_calls":[{"id":"c","name":"n","arguments":{},"w":true}]})",
       ""},
      {"tool_calls missing", R"({"text":"t",)" + usage + R"(,"latency_ms":1,"model":"m"})", "missing field `tool_calls`"},
      {"usage key missing",
       R"({"text":"t","usage":{"input_tokens":1,"output_tokens":2},"latency_ms":1,"model":"m","tool_calls":[]})",
       "missing field `reasoning_tokens`"},
      {"arguments not an object",
       R"({"text":"t",)" + usage + R"(,"latency_ms":1,"model":"m","tool_calls":[{"id":"c","name":"n","arguments":[1]}]})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<LlmResponse>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      // Searches for a part of the message, so any text around the expected words doesn't matter.
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
  // Picks the unknown-keys case by its index, so a case inserted before it shifts this check; the
  // same goes for index 1 below. Here the finish word "stop" must come through as `Stop` despite
  // the unknown key beside it.
  auto evidence = json::read_text<LlmResponse>(cases[2].text);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->completion->finish, brenvik_message::stream::FinishReason::Stop);
  // An explicit null has to read as no evidence, the same as a missing key.
  EXPECT_FALSE(json::read_text<LlmResponse>(cases[1].text)->completion.has_value());

  // Covers the default of the `arguments` field: without the key the call holds an empty object,
  // not a JSON null.
  auto no_arguments = json::read_text<ToolCall>(R"({"id":"c","name":"n"})");
  ASSERT_TRUE(no_arguments);
  EXPECT_EQ(no_arguments->arguments, json::Value(json::Object{}));
}

TEST(Records, UsageAddsWithSaturation) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first counter would wrap to 0 and stays at the maximum, while the other two add normally:
  // 5 + 1 = 6 and 0 + 1 = 1.
  EXPECT_EQ((Usage{kMax, 5, 0} + Usage{1, 1, 1}), (Usage{kMax, 6, 1}));
  // Starts from a default `Usage`, so the total of 4, 6, 8 after two additions also shows that the
  // counters begin at zero.
  Usage total;
  total += Usage{2, 3, 4};
  total += Usage{2, 3, 4};
  EXPECT_EQ(total, (Usage{4, 6, 8}));
}

TEST(Records, ErrorsDisplayTheirTextAloneAndNameTheirKind) {
  const struct {
    LlmError error;
    std::string_view word;
  } cases[] = {
      {LlmError::auth("a"), "auth"},
      {LlmError::unavailable("b"), "unavailable"},
      {LlmError::rejected("c"), "rejected"},
      {LlmError::invalid_output("d"), "invalid_output"},
      {LlmError::other("e"), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.error.kind_word(), c.word);
    // Each error is built from a single letter, so a size of 1 shows that no kind word or other
    // prefix is added to the text.
    EXPECT_EQ(c.error.message().size(), 1u);
  }
}

// Checks role, parts and provenance for each kind of message, then the key order of arguments and
// the failure of a list.
TEST(Projection, Table) {
  using Part = conversation::ContentPart;
  // Fills the nested origin and one skill binding, so the equality check below covers more than
  // the two ids.
  auto provenance = conversation::UserInputProvenance{
      "in", "turn", conversation::InputOrigin{conversation::InputOrigin::Tool{"c9"}},
      {conversation::SkillBinding{1, 4, "skill", "/s", std::nullopt, true}}};
  // The expected parts put the text or tool result first, even when the text is empty, followed by
  // one tool use per call. The user case carries a call as well, because the projection doesn't
  // tie calls to a role.
  const struct {
    std::string_view name;
    ChatMessage message;
    conversation::Role role;
    std::vector<Part> parts;
  } cases[] = {
      {"assistant with empty content and two calls",
       ChatMessage{Role::Assistant, "", {call("a", "f", R"({"z":1,"y":2})"), call("b", "g", "{}")}, std::nullopt,
                   std::nullopt},
       conversation::Role::Assistant,
       {Part{Part::Text{""}}, Part{Part::ToolUse{"a", "f", parse(R"({"z":1,"y":2})")}},
        Part{Part::ToolUse{"b", "g", parse("{}")}}}},
      {"user carrying a tool call",
       ChatMessage{Role::User, "hi", {call("u", "f", "{}")}, std::nullopt, provenance},
       conversation::Role::User,
       {Part{Part::Text{"hi"}}, Part{Part::ToolUse{"u", "f", parse("{}")}}}},
      {"tool result", ChatMessage{Role::Tool, "out", {}, "c1", std::nullopt}, conversation::Role::Tool,
       {Part{Part::ToolResult{"c1", "out", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto projected = message_projection::project(c.message);
    ASSERT_TRUE(projected);
    EXPECT_EQ(projected->role, c.role);
    EXPECT_EQ(projected->content, c.parts);
    EXPECT_EQ(projected->provenance, c.message.provenance);
  }
  // Key order of the arguments survives the copy.
  auto first = message_projection::project(cases[0].message);
  // Index 0 is the empty text part, so the first call sits at index 1. Its arguments were written
  // with "z" before "y"; a sorted object would have "y" first.
  const auto& input = std::get<Part::ToolUse>(first->content[1].kind).input;
  EXPECT_EQ(input.object()[0].key(), "z");

  // The first message projects well and the second lacks a call id, so the failure comes after a
  // success and must still replace the whole list.
  std::vector<ChatMessage> list = {cases[1].message, ChatMessage{Role::Tool, "x", {}, std::nullopt, std::nullopt}};
  // `list` is an lvalue, which can't bind to the rvalue overload, so this runs the copying form.
  auto failed = message_projection::project_all(list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LlmError::rejected("Tool result is missing its call ID"));
}

// A provider that keeps every default and answers the checked call by
// playing deltas to the observer.
class PlayingProvider final : public LlmProvider {
 public:
  explicit PlayingProvider(std::vector<std::optional<std::string>> deltas) : deltas_(std::move(deltas)) {}
  LlmResult do_complete(const LlmRequest&, const platform::async::CancellationToken&,
                     platform::async::Deadline) const override {
    // An error here means that a streaming call wrongly sent down this path fails the test,
    // instead of passing on a plain completion.
    return tl::unexpected(LlmError::other("unused"));
  }
  // Goes through the observer in the order of a streamed call: attempt and gate, checkpoint, then
  // the deltas, stopping at the first error the observer returns.
  LlmResult do_complete_streaming_checked(const LlmRequest&, stream_observer::StreamObserver& observer,
                                       const platform::async::CancellationToken&,
                                       platform::async::Deadline) const override {
    // A sink observer overrides neither operation, so both must come back empty; any value turns
    // into an error that fails the test.
    if (observer.captured_attempt() || observer.request_admission()) return tl::unexpected(LlmError::other("x"));
    if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
    for (const auto& delta : deltas_) {
      // Keeps an absent delta apart from an empty string. The view points into `deltas_`, so it
      // stays valid for the whole `observe` call.
      auto seen = observer.observe(delta ? std::optional<std::string_view>(*delta) : std::nullopt);
      if (!seen) return tl::unexpected(seen.error());
    }
    return LlmResponse{std::nullopt, "played", {}, 7, "m", {}};
  }
  json::Value status() const override { return json::Object{}; }

 private:
  std::vector<std::optional<std::string>> deltas_;
};

// Runs a plain sink through the default streaming operation, down to the checked one that
// `PlayingProvider` implements, and checks the base class answers for scoping and models.
TEST(Provider, DefaultsAndTheSinkPath) {
  // Text, a restart mark, an empty text, then text again: the empty one shows that it isn't
  // dropped or taken for a restart.
  PlayingProvider provider({"a", std::nullopt, "", "b"});
  EXPECT_EQ(provider.for_memory(MemoryScope{"m", std::nullopt}), nullptr);
  EXPECT_TRUE(provider.models().empty());

  std::vector<std::string> seen;
  // Copies each delta into a string, since the view is only borrowed for the call. The brackets
  // make an empty text "[]", which can't be mistaken for "(restart)".
  TextSink sink = [&](std::optional<std::string_view> delta) {
    seen.push_back(delta ? "[" + std::string(*delta) + "]" : "(restart)");
  };
  auto result = provider.complete_streaming(LlmRequest::make("s", "", {}, "m", ""), sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "played");
  // Text and latency are the values set by `PlayingProvider`, so the sink path returns the
  // provider's response as it was.
  EXPECT_EQ(result->latency_ms, 7u);
  // Four entries in the order played, so no delta was lost, merged or reordered on the way to the
  // sink.
  EXPECT_EQ(seen, (std::vector<std::string>{"[a]", "(restart)", "[]", "[b]"}));
}

}  // namespace
}  // namespace memory_llm
