/*
 * Pins down how the loop recognises a repeated tool call, what it reports about a call's progress,
 * and when a model step counts as complete. semantic_tool_key turns a tool name and its arguments
 * into one text, and DoomLoopDetector compares such keys: record_and_check comes first and answers
 * proceed, repeated or cached, then the outcome is recorded for the same call. That order matters,
 * since a recorded success changes the answer to the next equal call. The lifecycle and
 * completed_step tests need no detector; they feed values in and compare the result.
 */
#include <gtest/gtest.h>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/glob.hpp>
#include <brenvik_tools_fs/read.hpp>

#include "brenvik_agent_loop/standard/tool_history.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard::tool_history {
namespace {

using brenvik_message::stream::FinishReason;
using brenvik_message::stream::StreamChunk;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;
using loop_test::json;

// Two calls count as the same when their keys match, so the table fixes what a key ignores and
// what it keeps. JSON arguments lose member order and spacing but not number text, so 1.0 does not
// become 1. execute_typescript is keyed by its normalised code instead, unless the arguments are
// no object, where the plain JSON form is used.
TEST(SemanticToolKey, EquivalentCallsShareAKey) {
  // A declaration is stripped to its initialiser when the statement after it is just the declared
  // name: const r = await f() followed by r gives await f(), while const a = f() followed by b
  // keeps both statements, joined by a space.
  const struct {
    std::string_view name;
    std::string tool;
    std::string arguments;
    std::string key;
  } cases[] = {
      {"members sorted, spacing dropped", "read", R"({ "limit": 5,  "filePath": "/a" })",
       R"(read:{"filePath":"/a","limit":5})"},
      {"nested objects sorted too", "glob", R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":null})",
       R"(glob:{"a":null,"b":{"y":[{"c":2,"d":1}],"z":1}})"},
      {"numbers keep their text", "t", R"({"n":1.0})", R"(t:{"n":1.0})"},
      {"arguments that are not an object", "t", "[3, 2]", "t:[3,2]"},
      {"typescript declaration then its name", "execute_typescript",
       R"({"code":"const r = await f()\nr"})", "execute_typescript:code:await f()"},
      {"typescript with extra spaces", "execute_typescript", R"({"code":"  await   f()  "})",
       "execute_typescript:code:await f()"},
      {"typescript let and semicolons", "execute_typescript", R"({"code":"let x =  g( 1 ); x;"})",
       "execute_typescript:code:g( 1 )"},
      {"typescript var with carriage returns", "execute_typescript", R"({"code":"var y = h()\r\ny\r\n"})",
       "execute_typescript:code:h()"},
      {"typescript declaration of another name", "execute_typescript", R"({"code":"const a = f()\nb"})",
       "execute_typescript:code:const a = f() b"},
      {"typescript comments only", "execute_typescript", R"({"code":"// one\n   // two\n"})",
       "execute_typescript:code:"},
      {"typescript without code", "execute_typescript", R"({"other":1})", "execute_typescript:code:"},
      {"typescript code not a string", "execute_typescript", R"({"code":5})", "execute_typescript:code:"},
      {"typescript arguments not an object", "execute_typescript", R"("const a = 1")",
       R"(execute_typescript:"const a = 1")"},
      {"typescript statements joined", "execute_typescript", R"j({"code":"a();\n\n  b(\t1);c()"})j",
       "execute_typescript:code:a() b( 1) c()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(semantic_tool_key(c.tool, json(c.arguments)), c.key);
  }
}

TEST(SemanticToolKey, WhitespaceAndStatements) {
  // A no-break space and an em space count as whitespace too, so the run between b and c becomes
  // one plain space; leading and trailing runs vanish.
  EXPECT_EQ(collapse_whitespace("  a \t b\u00a0\u2003c\n"), "a b c");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \u3000 "), "");
  // Splits at semicolons and line breaks, then drops blank pieces and the comment line, so the gap
  // between the two semicolons leaves no entry.
  EXPECT_EQ(normalize_execute_typescript_code("a; ;b\r\n// c\n  d ;"), (std::vector<std::string>{"a", "b", "d"}));
}

// Each case plays its steps in order on one detector, because an answer depends on what came
// before: the previous call for a repeat, an earlier recorded success for a cached answer.
TEST(DoomLoopDetector, Runs) {
  using Check = RepeatCheck;
  const Check proceed{Check::Proceed{}};
  const Check repeated{Check::Repeated{}};
  struct Step {
    std::string tool;
    std::string arguments;
    Check expected;
    std::optional<std::string> success = std::nullopt;  // recorded after the check
  };
  // An equal call counts as a repeat when it comes directly before, so read, glob, read proceeds
  // three times. A cached success reaches further back: it still answers after glob came between.
  const struct {
    std::string_view name;
    std::vector<Step> steps;
  } cases[] = {
      {"a repeat in another member order",
       {{"read", R"({"a":1,"b":2})", proceed}, {"read", R"({"b":2, "a":1})", repeated}}},
      {"a third identical call is repeated again",
       {{"read", "{}", proceed}, {"read", "{}", repeated}, {"read", "{}", repeated}}},
      {"A B A does not repeat", {{"read", "{}", proceed}, {"glob", "{}", proceed}, {"read", "{}", proceed}}},
      {"same arguments, other tool", {{"read", R"({"x":1})", proceed}, {"glob", R"({"x":1})", proceed}}},
      {"a success answers later equivalent calls before recording",
       {{"read", R"({"p":1})", proceed, "first output"},
        {"glob", "{}", proceed},
        {"read", R"({ "p" : 1 })", Check{Check::CachedSuccess{"first output"}}},
        {"read", R"({"p":1})", Check{Check::CachedSuccess{"first output"}}}}},
      {"a later success replaces the cached output",
       {{"read", "{}", proceed, "one"}, {"read", "{}", Check{Check::CachedSuccess{"one"}}, "two"},
        {"read", "{}", Check{Check::CachedSuccess{"two"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoomLoopDetector detector;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      // The check itself adds the call to the history unless the cache answers it, so a step makes
      // it exactly once, before its success is stored.
      EXPECT_EQ(detector.record_and_check(step.tool, json(step.arguments)), step.expected);
      if (step.success) detector.record_success(step.tool, json(step.arguments), *step.success);
    }
  }
}

TEST(DoomLoopDetector, CachedAnswersAreNotRecorded) {
  DoomLoopDetector detector;
  detector.record_and_check("read", json("{}"));
  detector.record_success("read", json("{}"), "out");
  detector.record_and_check("read", json("{}"));
  detector.record_and_check("read", json("{}"));
  // Three checks leave one entry: the first was recorded, the two after the success were answered
  // from the cache and added nothing.
  EXPECT_EQ(detector.history().size(), 1u);
}

TEST(DoomLoopDetector, TrimsToTheNewestFiftyAbove100) {
  DoomLoopDetector detector;
  // Distinct numbers as arguments give distinct keys, t:0 to t:99, so none of these calls is a
  // repeat.
  for (int i = 0; i < 100; ++i) detector.record_and_check("t", platform::json::Value(i));
  EXPECT_EQ(detector.history().size(), 100u);
  // The 101st record trims to the newest 50, the last of which is that call,
  // and the repetition check still sees the call before it.
  EXPECT_EQ(detector.record_and_check("t", platform::json::Value(99)), RepeatCheck{RepeatCheck::Repeated{}});
  ASSERT_EQ(detector.history().size(), 50u);
  EXPECT_EQ(detector.history().back().key, "t:99");
  // After 101 calls the newest 50 are t:51 to t:99, which is 49 entries, plus the second t:99, so
  // t:51 is the oldest one left.
  EXPECT_EQ(detector.history().front().key, "t:51");
  // Fifty more calls bring the size from 50 to exactly 100, which is not yet above the limit, so
  // no second trim happens.
  for (int i = 0; i < 50; ++i) detector.record_and_check("u", platform::json::Value(i));
  EXPECT_EQ(detector.history().size(), 100u);
}

// Forgetting successes drops the cached outputs but keeps the call history; a reset clears both.
TEST(DoomLoopDetector, ResetAndForgettingSuccesses) {
  DoomLoopDetector detector;
  detector.record_and_check("read", json(R"({"filePath":"/a"})"));
  detector.record_success("read", json(R"({"filePath":"/a"})"), "before the edit");
  detector.record_and_check("edit", json(R"({"filePath":"/a"})"));
  // The edit changed the file: the turn forgets what earlier reads returned,
  // so reading again runs the tool (and is no repeat: the edit came between).
  detector.forget_successes();
  EXPECT_EQ(detector.cached_successes(), 0u);
  EXPECT_EQ(detector.record_and_check("read", json(R"({"filePath":"/a"})")), RepeatCheck{RepeatCheck::Proceed{}});
  EXPECT_EQ(detector.history().size(), 3u);

  // Gives reset a cached output to clear; without it the count below would be zero anyway.
  detector.record_success("read", json("{}"), "x");
  detector.reset();
  EXPECT_TRUE(detector.history().empty());
  EXPECT_EQ(detector.cached_successes(), 0u);
  // Without the reset this call would be answered with x from the cache.
  EXPECT_EQ(detector.record_and_check("read", json("{}")), RepeatCheck{RepeatCheck::Proceed{}});
}

TEST(DoomLoopDetector, ReadEditReadRunsTheSecondReadAgain) {
  // One step of three calls: read a, edit a, read a. The edit is a tool that
  // needs permission; the second read must see the edited file, not the
  // cached text from before the edit.
  const auto read_args = json(R"({"filePath":"/a"})");
  const auto edit_args = json(R"({"filePath":"/a","oldString":"x","newString":"y"})");
  // A read that needs permission caches nothing itself; one that needs none is cached, and the
  // edit has to clear it. Both ways must end with the second read running.
  const struct {
    std::string_view name;
    bool read_needs_permission;
  } cases[] = {{"reads without permission", false}, {"reads that need permission too", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoomLoopDetector detector;
    ASSERT_EQ(detector.record_and_check("read_file", read_args), RepeatCheck{RepeatCheck::Proceed{}});
    // A successful call that needs no permission has its output stored, while one that needs it
    // leaves nothing stored, so x before must be cached in the first case alone.
    detector.record_executed("read_file", read_args, c.read_needs_permission, "x before");
    EXPECT_EQ(detector.cached_successes(), c.read_needs_permission ? 0u : 1u);
    ASSERT_EQ(detector.record_and_check("edit_file", edit_args), RepeatCheck{RepeatCheck::Proceed{}});
    detector.record_executed("edit_file", edit_args, true, "edited");
    EXPECT_EQ(detector.cached_successes(), 0u);
    EXPECT_EQ(detector.record_and_check("read_file", read_args), RepeatCheck{RepeatCheck::Proceed{}});
  }
  // A failed call of a tool without permission caches nothing.
  DoomLoopDetector detector;
  detector.record_executed("list_files", json("{}"), false, std::nullopt);
  EXPECT_EQ(detector.cached_successes(), 0u);
}

TEST(ToolLifecycleUpdate, Fields) {
  // The é takes two bytes in UTF-8, so the received count below is a count of bytes, not of
  // characters.
  const std::string input = R"({"description":"  look  ","x":"é"})";
  const auto with_input = tool_lifecycle_update("c1", ToolLifecyclePhase::ReceivingInput, "read", input,
                                                std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(with_input.call_id, "c1");
  EXPECT_EQ(with_input.snapshot.description, "look");
  EXPECT_FALSE(with_input.snapshot.input_complete);
  EXPECT_EQ(with_input.snapshot.input_bytes_received, input.size());
  EXPECT_EQ(with_input.sequence, 0u);

  const auto executing = tool_lifecycle_update("c1", ToolLifecyclePhase::Executing, "read", std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
  // Without any input text the input is not complete, although the phase is past receiving it.
  EXPECT_FALSE(executing.snapshot.input_complete);
  EXPECT_EQ(executing.snapshot.input_bytes_received, 0u);
  EXPECT_FALSE(executing.snapshot.description.has_value());

  // Text that does not parse as JSON still counts as complete input once the phase has moved on;
  // it just yields no description.
  const auto done = tool_lifecycle_update("c2", ToolLifecyclePhase::ReadyToExecute, "t", "not json", "out",
                                          ToolTerminalStatus::Success, json(R"({"k":1})"));
  EXPECT_TRUE(done.snapshot.input_complete);
  EXPECT_FALSE(done.snapshot.description.has_value());
  EXPECT_EQ(done.snapshot.output_bytes_received, 3u);
  EXPECT_EQ(done.snapshot.terminal_status, ToolTerminalStatus::Success);
  ASSERT_TRUE(done.snapshot.metadata.has_value());
  EXPECT_EQ(platform::json::to_text(*done.snapshot.metadata), R"({"k":1})");

  const auto blank = tool_lifecycle_update("c3", ToolLifecyclePhase::Cancelled, "t", R"({"description":"  "})",
                                           std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(blank.snapshot.description.has_value());
  EXPECT_TRUE(blank.snapshot.input_complete);
}

// A step is complete when a finish report was seen, the finish reason permits it, and each call
// has a usable id and names a tool that is both offered and registered.
TEST(CompletedStep, Table) {
  brenvik_tools::registry::ToolRegistry registry;
  registry.register_tool(std::make_shared<brenvik_tools_fs::read::ReadTool>());
  registry.register_tool(std::make_shared<brenvik_tools_fs::glob::GlobTool>());
  // "glob" is registered but not offered; "edit" is offered but not registered.
  const std::vector<brenvik_message::inference::ToolDefinition> offered{
      {"read", "", platform::json::Value(platform::json::Object{})},
      {"edit", "", platform::json::Value(platform::json::Object{})}};
  using Calls = std::vector<StreamChunk::ToolCall>;
  const Calls read_call{{"c1", "read", "{}"}};
  // ToolUse needs at least one call, while Stop and EndTurn pass with none and also accept valid
  // calls. The MaxTokens, ContentFilter and Other rows fail although nothing is wrong with their
  // calls. An id may have up to 256 bytes, so 257 is refused, as are a blank id and two calls with
  // one id.
  const struct {
    std::string_view name;
    bool finish_seen;
    FinishReason reason;
    Calls calls;
    bool offered = true;
    bool complete;
  } cases[] = {
      {"end_turn without calls", true, FinishReason::EndTurn, {}, true, true},
      {"stop without calls", true, FinishReason::Stop, {}, true, true},
      {"no finish report", false, FinishReason::EndTurn, {}, true, false},
      {"tool_use with an offered registered call", true, FinishReason::ToolUse, read_call, true, true},
      {"tool_use without calls", true, FinishReason::ToolUse, {}, true, false},
      {"tool_use with nothing offered", true, FinishReason::ToolUse, read_call, false, false},
      {"tool_use naming a registered tool not offered", true, FinishReason::ToolUse, {{"c1", "glob", "{}"}}, true,
       false},
      {"tool_use naming an offered tool not registered", true, FinishReason::ToolUse, {{"c1", "edit", "{}"}}, true,
       false},
      {"stop with an offered registered call", true, FinishReason::Stop, read_call, true, true},
      {"end_turn with an offered registered call", true, FinishReason::EndTurn, read_call, true, true},
      {"stop with a call not offered", true, FinishReason::Stop, {{"c1", "glob", "{}"}}, true, false},
      {"end_turn with a call and nothing offered", true, FinishReason::EndTurn, read_call, false, false},
      {"two calls sharing an id", true, FinishReason::ToolUse, {{"c1", "read", "{}"}, {"c1", "read", "{}"}}, true,
       false},
      {"a blank id", true, FinishReason::ToolUse, {{" \t", "read", "{}"}}, true, false},
      {"an id of 257 bytes", true, FinishReason::ToolUse, {{std::string(257, 'i'), "read", "{}"}}, true, false},
      {"an id of 256 bytes", true, FinishReason::ToolUse, {{std::string(256, 'i'), "read", "{}"}}, true, true},
      {"an empty name", true, FinishReason::ToolUse, {{"c1", "", "{}"}}, true, false},
      {"max_tokens", true, FinishReason::MaxTokens, {}, true, false},
      {"content_filter", true, FinishReason::ContentFilter, {}, true, false},
      {"other with a call", true, FinishReason::Other, read_call, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<brenvik_message::inference::ToolDefinition> none;
    EXPECT_EQ(completed_step(c.offered ? offered : none, registry, c.finish_seen, c.reason, c.calls), c.complete);
  }
}

}  // namespace
}  // namespace brenvik_agent_loop::standard::tool_history
