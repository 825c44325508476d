/*
 * Checks the loop's error type and the standard loop's options, largely through tables of cases.
 * The error tests pin the two text forms and the rule that sorts provider errors into context
 * overflow or plain provider failure. The loop tests build a StandardLoop through its chained
 * setters, then read back the options it produces and what its progress sink received.
 */
#include <gtest/gtest.h>

#include "brenvik_agent_loop/error.hpp"
#include "brenvik_agent_loop/standard.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop {
namespace {

using brenvik_provider::error::ProviderError;

TEST(LoopError, DisplaysAndDebugForms) {
  // The debug form quotes and escapes text payloads, so an inner quote gains a backslash, while
  // errors without a payload print just their name. The row with empty text keeps the space after
  // the colon in its display form.
  const struct {
    std::string_view name;
    LoopError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {"provider", LoopError::Provider{ProviderError(ProviderError::StreamInterrupted{})},
       "Provider error: Stream interrupted", "Provider(StreamInterrupted)"},
      {"tool execution", LoopError::ToolExecution{"boom"}, "Tool execution failed: boom", "ToolExecution(\"boom\")"},
      {"permission denied", LoopError::PermissionDenied{"no"}, "Permission denied: no", "PermissionDenied(\"no\")"},
      {"doom loop", LoopError::DoomLoop{"again"}, "Doom loop detected: again", "DoomLoop(\"again\")"},
      {"cancelled", LoopError::Cancelled{}, "Cancelled", "Cancelled"},
      {"context limit", LoopError::ContextLimitExceeded{}, "Context limit exceeded", "ContextLimitExceeded"},
      {"context overflow", LoopError::ContextOverflow{}, "Context overflow: compaction needed", "ContextOverflow"},
      {"max iterations", LoopError::MaxIterations{12}, "Maximum iterations reached: 12", "MaxIterations(12)"},
      {"persistence", LoopError::persistence("disk full"), "Session progress could not be saved: disk full",
       "Persistence(\"disk full\")"},
      {"internal with empty text", LoopError::internal(""), "Internal error: ", "Internal(\"\")"},
      {"internal text with a quote", LoopError::internal("say \"hi\""), "Internal error: say \"hi\"",
       "Internal(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The table compares text alone, so kind() gets its own assertion.
  EXPECT_EQ(LoopError(LoopError::MaxIterations{12}).kind(), LoopError::Kind::kMaxIterations);
}

TEST(LoopError, ProviderErrorsConvertByWhetherTheContextOverflowed) {
  // An overflow may come as a typed error or just as wording inside an API error. The 400 row
  // becomes kContextOverflow through its phrase, while the 503 row with "busy" stays a provider
  // error.
  const struct {
    std::string_view name;
    ProviderError error;
    LoopError::Kind kind;
    std::string display;
  } cases[] = {
      {"context length kind", ProviderError(ProviderError::ContextLengthExceeded{9000, 8192}),
       LoopError::Kind::kContextOverflow, "Context overflow: compaction needed"},
      {"API error with an overflow phrase",
       ProviderError(ProviderError::ApiError{400, "This model's maximum context length is 8192 tokens"}),
       LoopError::Kind::kContextOverflow, "Context overflow: compaction needed"},
      {"rate limited", ProviderError(ProviderError::RateLimited{std::nullopt}), LoopError::Kind::kProvider,
       "Provider error: " + ProviderError(ProviderError::RateLimited{std::nullopt}).message()},
      {"other API error", ProviderError(ProviderError::ApiError{503, "busy"}), LoopError::Kind::kProvider,
       "Provider error: API error (503): busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopError converted = LoopError::from_provider_error(c.error);
    EXPECT_EQ(converted.kind(), c.kind);
    EXPECT_EQ(converted.message(), c.display);
    // A provider error must survive the conversion unchanged, which the debug text shows. Overflow
    // rows carry no provider payload, so this check is skipped for them.
    if (const auto* kept = converted.get<LoopError::Provider>()) {
      EXPECT_EQ(kept->error.debug(), c.error.debug());
    }
  }
}

TEST(StandardLoop, ProviderOptions) {
  // The expected value is serialized text, so key order counts: an existing switch is overwritten
  // where it stands and a new one goes last. Unset options differ from JSON null: the first gives
  // no value, the second an empty object.
  const struct {
    std::string_view name;
    std::optional<std::string> options;
    bool require_completion;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing set", std::nullopt, false, std::nullopt},
      {"an object", R"({"a":1})", false, R"({"a":1})"},
      {"an array gives an empty object", "[1,2]", false, "{}"},
      {"null gives an empty object", "null", false, "{}"},
      {"a string gives an empty object", R"("x")", false, "{}"},
      {"only the completion switch", std::nullopt, true, R"({"require_completion":true})"},
      {"appended", R"({"a":1})", true, R"({"a":1,"require_completion":true})"},
      {"replaced in place", R"({"require_completion":false,"b":2})", true, R"({"require_completion":true,"b":2})"},
      {"a number and the switch", "7", true, R"({"require_completion":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standard::LoopOptions options;
    if (c.options) options.provider_options = loop_test::json(*c.options);
    options.require_completion = c.require_completion;
    auto loop = standard::StandardLoop::with_max_iterations(12).with_options(std::move(options));
    const auto built = loop.generation_provider_options();
    // Must stop the test on a mismatch, because the comparison below dereferences the expected
    // value.
    ASSERT_EQ(built.has_value(), c.expected.has_value());
    if (built) {
      EXPECT_EQ(platform::json::to_text(*built), *c.expected);
    }
  }
}

TEST(StandardLoop, ConstructionDefaultsAndTheProgressSink) {
  auto loop = standard::StandardLoop::with_max_iterations(std::nullopt);
  EXPECT_FALSE(loop.options().max_iterations.has_value());
  EXPECT_EQ(loop.options().selected_skill_byte_limit, 1'048'576u);
  EXPECT_FALSE(loop.options().require_completion);
  EXPECT_FALSE(loop.options().executor_options.prepare_writes);
  EXPECT_EQ(loop.with_detector([](auto& d) { return d.history().size(); }), 0u);

  auto first = std::make_shared<loop_test::RecordingSink>();
  auto second = std::make_shared<loop_test::RecordingSink>();
  // with_progress consumes the loop and hands it back. The second sink replaces the first instead
  // of joining it, so only the local pointer still owns the first.
  loop = std::move(loop).with_progress(first).with_progress(second);
  EXPECT_EQ(first.use_count(), 1);  // released
  const std::vector<brenvik_message::conversation::Message> history{
      brenvik_message::conversation::Message::user("hi")};
  // The single save seen by the second sink shows that it is the one in use.
  ASSERT_TRUE(loop.persist_progress(history, nullptr).has_value());
  EXPECT_EQ(second->saves().size(), 1u);
  EXPECT_EQ(standard::StandardLoop::with_max_iterations(12).options().max_iterations, 12u);
}

}  // namespace
}  // namespace brenvik_agent_loop
