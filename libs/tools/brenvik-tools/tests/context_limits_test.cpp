/*
 * Checks the default limits, the cutting of text at line and character ends, the test for the
 * skill reader, and the wrapper that holds a tool's texts, schema and output to those limits.
 * Scripted tools play the inner tool, with their fields set by each test for the behaviour it
 * needs. The sizes used later, such as 20480 for vision output or 65536 for a schema, rest on the
 * defaults that the first test pins. Where a test runs a table, the trace or message identifies
 * the row that failed.
 */
#include <gtest/gtest.h>

#include <brenvik_tools/context_limited.hpp>
#include <brenvik_tools/context_limited/mcp_schema.hpp>
#include <brenvik_tools/context_limits.hpp>
#include <brenvik_tools/skill_resource.hpp>

#include "test_tools.hpp"

namespace brenvik_tools {
namespace {

using namespace testing;
using context_limited::ContextLimitedTool;
using context_limits::ContextLimitKind;
using context_limits::ContextLimits;
using context_limits::kEmergencyCeiling;
using context_limits::LimitSetting;
using context_limits::LimitSource;
using context_limits::line_safe_prefix;

TEST(ContextLimits, DefaultsAndEffectiveBytes) {
  const ContextLimits limits = ContextLimits::defaults();
  // The position is the numeric value of the limit kind, so adding or reordering kinds means
  // changing this list too. It must hold at least kKindCount entries, or the loop reads past its
  // end.
  const std::uint64_t expected[] = {1024, 16384, 20480, 1048576, 1024, 16384, 2048, 65536, 65536, 131072, 20480};
  for (std::size_t i = 0; i < context_limits::kKindCount; ++i) {
    const auto& setting = limits.get(static_cast<ContextLimitKind>(i));
    EXPECT_EQ(setting, (LimitSetting{false, expected[i], LimitSource::CompiledDefault})) << i;
  }
  // A true first field lifts the configured 2048 to the emergency ceiling, and 100,000,000 is
  // brought down to it. The last two rows sit on the ceiling and one byte below, where the value
  // stays as configured.
  const struct {
    LimitSetting setting;
    std::uint64_t effective;
  } cases[] = {
      {{false, 2048, LimitSource::CompiledDefault}, 2048},
      {{true, 2048, LimitSource::CommandLine}, kEmergencyCeiling},
      {{false, 100'000'000, LimitSource::GlobalSettings}, kEmergencyCeiling},
      {{false, kEmergencyCeiling, LimitSource::WorkspaceSettings}, kEmergencyCeiling},
      {{false, kEmergencyCeiling - 1, LimitSource::WorkspaceSettings}, kEmergencyCeiling - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.setting.effective_bytes(), c.effective);
  EXPECT_EQ(context_limits::source_text(LimitSource::WorkspaceSettings), "workspace settings");
}

TEST(LineSafePrefix, CutsAtCharactersAndLineEnds) {
  // The text ab, cd, ef with two line feeds has 8 bytes. A maximum of 7 falls inside the last line
  // and goes back to the line feed at byte 6, while 8 keeps the unfinished last line because
  // nothing is cut. In the fourth row each accented letter takes two bytes, so 4 would split the
  // second one and 3 bytes remain.
  const struct {
    std::string_view name;
    std::string_view text;
    std::uint64_t max;
    std::string_view kept;
  } cases[] = {
      {"two whole lines fit", "ab\ncd\nef", 7, "ab\ncd\n"},
      {"no line feed inside the cut", "ab\ncd\nef", 2, "ab"},
      {"fits whole", "ab\ncd\nef", 8, "ab\ncd\nef"},
      {"inside a character", "a\u00e9\u00e9", 4, "a\u00e9"},
      {"inside a character after a line", "a\n\u00e9\u00e9", 4, "a\n"},
      {"zero", "abc", 0, ""},
      {"a line feed at the cut edge is kept", "ab\ncd", 3, "ab\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_safe_prefix(c.text, c.max), c.kept);
  }
}

// Each failing case breaks one condition and keeps the others: MCP metadata is present, the id
// differs in case, or the reader flag is not set.
TEST(SkillResource, VerifiedOnlyForTheRealReader) {
  auto reader = tool("skill");
  reader->verified_reader_ = true;
  EXPECT_TRUE(skill_resource::verified(*reader));
  auto mcp_named_skill = tool("skill");
  mcp_named_skill->verified_reader_ = true;
  mcp_named_skill->mcp_ = McpToolMetadata{"srv", "skill", "d", std::nullopt, std::nullopt, parse("{}")};
  EXPECT_FALSE(skill_resource::verified(*mcp_named_skill));
  auto capital = tool("Skill");
  capital->verified_reader_ = true;
  EXPECT_FALSE(skill_resource::verified(*capital));
  EXPECT_FALSE(skill_resource::verified(*tool("skill")));
}

// Uses EXPECT because ASSERT can only return from a function without a result. A failed creation
// is reported here and gives null.
std::shared_ptr<ContextLimitedTool> wrap(std::shared_ptr<Tool> inner) {
  auto wrapped = ContextLimitedTool::create(std::move(inner), ContextLimits::defaults());
  EXPECT_TRUE(wrapped.has_value());
  return wrapped ? *wrapped : nullptr;
}

// Gives exactly the wanted number of bytes, so the last line may be cut short. Each line carries
// its own offset, which makes the lines differ and a wrong cut show up in a comparison.
std::string lines_of(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "line of plain text number " + std::to_string(text.size()) + "\n";
  text.resize(bytes);
  return text;
}

// The two rows for skill share an id and differ only in the reader flag, which moves the budget
// from 20480 to the ceiling. An ordinary id gets the ceiling as well.
TEST(ContextLimitedTool, OutputBudgetFollowsTheInnerId) {
  auto verified = tool("skill");
  verified->verified_reader_ = true;
  const struct {
    std::string_view name;
    std::shared_ptr<Tool> inner;
    std::uint64_t budget;
  } cases[] = {
      {"vision", tool("vision"), 20480},
      {"capability_search", tool("capability_search"), 16384},
      {"skill", tool("skill"), 20480},
      {"verified skill reader", verified, kEmergencyCeiling},
      {"ordinary", tool("read"), kEmergencyCeiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.inner)->output_budget(), c.budget);
  }
}

TEST(ContextLimitedTool, FinishOutput) {
  const std::string plain = lines_of(30000);
  // Computed with the same prefix function, which has its own test above. The check after it makes
  // sure the text is really cut at a line end, and not in the middle of a line for want of a line
  // feed.
  const std::string plain_cut(line_safe_prefix(plain, 20480));
  ASSERT_EQ(plain_cut.back(), '\n');
  // With the space, brackets, quotes and line feed this is 30006 bytes, well over 20480. The
  // blanks at both ends check that JSON is still recognised with white space around it. Cut JSON
  // would no longer parse, so the call has to fail instead of shortening it.
  const std::string json_text = " [\"" + std::string(30000, 'x') + "\"]\n";
  // The two closing braces end the mark and the object around it, so each row that uses this
  // supplies just the opening part. The 30000 is the size of the plain text.
  const std::string cut_metadata = R"(,"context_limit":{"truncated":true,"original_bytes":30000,"retained_bytes":)" +
                                   std::to_string(plain_cut.size()) + "}}";
  // Only an object can take the mark as a member, so null and array metadata are first wrapped
  // under original_metadata. Where a mark is already there, its value is replaced and it keeps its
  // position before b.
  const struct {
    std::string_view name;
    std::string id;
    std::string text;
    std::string metadata;
    std::optional<std::string> output;  // none: fails
    std::string result_metadata;
  } cases[] = {
      {"plain text cut", "vision", plain, "null", plain_cut, R"({"original_metadata":null)" + cut_metadata},
      {"object metadata kept", "vision", plain, R"({"a":1})", plain_cut, R"({"a":1)" + cut_metadata},
      {"an earlier mark replaced in place", "vision", plain, R"({"context_limit":1,"b":2})", plain_cut,
       R"({"context_limit":{"truncated":true,"original_bytes":30000,"retained_bytes":)" +
           std::to_string(plain_cut.size()) + R"(},"b":2})"},
      {"array metadata wrapped", "vision", plain, "[1]", plain_cut, R"({"original_metadata":[1])" + cut_metadata},
      {"JSON over the budget fails", "vision", json_text, "null", std::nullopt, ""},
      {"within the budget untouched", "vision", "short", "null", "short", "null"},
      {"ordinary ids are not cut", "read", plain, "null", plain, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapped = wrap(tool(c.id));
    const auto result = wrapped->finish_output(ToolOutput{"t", c.text, parse(c.metadata)});
    if (!c.output) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "Execution failed: vision JSON result exceeds its 20480 byte context budget; request a smaller result");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->output, *c.output);
    EXPECT_EQ(json::to_text(result->metadata), c.result_metadata);
  }
}

TEST(ContextLimitedTool, MetadataOverTheEmergencyCeilingFails) {
  auto inner = tool("read");
  // Written as JSON, the string gains two quotes and is two bytes over the ceiling. The output is
  // a single byte, so the failure can come only from the metadata.
  inner->result_ = ToolOutput{"t", "o", json::Value(std::string(kEmergencyCeiling, 'x'))};
  auto wrapped = wrap(inner);
  const auto ctx = ToolContext::minimal("s", "m", "build", "/w", platform::async::CancellationToken());
  const auto result = wrapped->execute(parse("{}"), ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Execution failed: Tool metadata exceeds emergency context ceiling");
}

// The limit is inclusive: 65536 bytes pass and 65537 fail. A tool is held to it if it has MCP
// metadata or its schema has the x-mcp-server member; without either, the same 65537 bytes are
// accepted.
TEST(ContextLimitedTool, CreateHoldsMcpToolsToTheirBudgets) {
  const McpToolMetadata metadata{"srv", "t", "desc", std::nullopt, std::nullopt, parse("{}")};
  const struct {
    std::string_view name;
    json::Value schema;
    bool with_metadata;
    bool accepted;
  } cases[] = {
      {"MCP schema of 65536 bytes", schema_of_size(65536), true, true},
      {"MCP schema of 65537 bytes", schema_of_size(65537), true, false},
      {"marked by x-mcp-server", schema_of_size(65537, "x-mcp-server"), false, false},
      {"built-in tools have no schema budget", schema_of_size(65537), false, true},
      {"a string schema is not MCP", json::Value(std::string(70000, 'x')), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedTool>("big", "d", c.schema);
    // The schema inside this metadata is just {}, so a rejection shows that the size was taken
    // from the schema the tool itself reports.
    if (c.with_metadata) inner->mcp_ = metadata;
    const auto wrapped = ContextLimitedTool::create(inner, ContextLimits::defaults());
    EXPECT_EQ(wrapped.has_value(), c.accepted);
    if (!wrapped) {
      EXPECT_EQ(wrapped.error().message(), "MCP tool big schema exceeds mcp_selected_schema_bytes");
    }
  }
}

TEST(ContextLimitedTool, CreateCutsDescriptionsAndInstructionsInPlace) {
  // At 3000 bytes this is over both the description limit of 1024 and the instruction limit of
  // 2048, so one text exercises two different cuts.
  const std::string long_text = lines_of(3000);
  json::Object schema;
  // Marks the tool as MCP, since no metadata is set. Without a mark the description would stay
  // whole, as the last check of this test shows.
  schema.insert_or_assign("x-mcp-server", "srv");
  schema.insert_or_assign("x-mcp-server-instructions", long_text);
  schema.insert_or_assign("x-server-instructions", 7);  // not a string: left alone
  schema.insert_or_assign("type", "object");
  auto inner = std::make_shared<ScriptedTool>("mcp_srv_t", long_text, json::Value(std::move(schema)));
  auto wrapped = wrap(inner);
  EXPECT_EQ(wrapped->description(), line_safe_prefix(long_text, 1024));
  const json::Value held = wrapped->parameters_schema();
  // Unlike project_mcp_schema, the wrapper leaves the instructions in the schema and shortens them
  // there. All four members must remain, in their order.
  ASSERT_EQ(held.object().size(), 4u);
  EXPECT_EQ(held.object()[1].key(), "x-mcp-server-instructions");
  EXPECT_EQ(held.object()[1].value().string(), line_safe_prefix(long_text, 2048));
  EXPECT_EQ(json::to_text(held.object()[2].value()), "7");

  // A built-in tool's description is not cut.
  EXPECT_EQ(wrap(std::make_shared<ScriptedTool>("read", long_text))->description(), long_text);
}

// A prepared call that counts how often it ran.
class CountingPrepared final : public brenvik_tools_core::prepared::PreparedToolCall {
 public:
  explicit CountingPrepared(std::string output) : output_(std::move(output)) {}
  const brenvik_tools_core::prepared::FileMutationReview& review() const override { return review_; }
  // No test here asks for the full review, so a call that reaches this ends the run at once.
  const brenvik_tools_core::prepared::FileReviewSource& full_review() const override { std::abort(); }
  // Callable only on an rvalue, because running a prepared call uses it up. That is why the test
  // below moves the object before calling it.
  ToolResult execute(const ToolContext&) && override { return ToolOutput{"t", output_, nullptr}; }
  // The fields are set by position, and the 2 is what the forwarding test reads back as deletions.
  brenvik_tools_core::prepared::FileMutationReview review_{"/w/a", true, {}, 1, 2, "p", true};

 private:
  std::string output_;
};

TEST(ContextLimitedTool, ForwardsToTheInnerTool) {
  // The id vision brings the 20480 byte budget, which the 30000 byte output of the prepared call
  // must then be cut to.
  auto inner = tool("vision");
  inner->requires_permission_ = false;
  inner->result_ = tl::unexpected(ToolError::validation("bad args"));
  inner->prepare_ = [](json::Value) -> PrepareResult { return std::make_unique<CountingPrepared>(lines_of(30000)); };
  auto wrapped = wrap(inner);
  EXPECT_EQ(wrapped->id(), "vision");
  EXPECT_FALSE(wrapped->requires_permission());
  EXPECT_EQ(wrapped->mcp_metadata(), std::nullopt);
  const auto ctx = ToolContext::minimal("s", "m", "build", "/w", platform::async::CancellationToken());
  // All three ways of running the tool have to pass on the inner error as it is, without turning
  // it into a budget error.
  for (const auto& result : {wrapped->execute(parse("{}"), ctx), wrapped->execute_after_permission(parse("{}"), ctx),
                             wrapped->execute_selected_skill(parse("{}"), ctx)}) {
    EXPECT_EQ(result, tl::unexpected(ToolError::validation("bad args"))) << "errors pass unchanged";
  }

  auto prepared = wrapped->prepare_permission(parse("{}"), "/w", platform::async::CancellationToken());
  ASSERT_TRUE(prepared.has_value());
  // Checked apart from success, because a null call is a valid answer and would otherwise be
  // dereferenced below.
  ASSERT_NE(*prepared, nullptr);
  EXPECT_EQ((*prepared)->review().deletions, 2u);
  const auto done = std::move(**prepared).execute(ctx);
  ASSERT_TRUE(done.has_value());
  EXPECT_LE(done->output.size(), 20480u) << "the prepared call's output is held to the budget too";
  EXPECT_NE(done->metadata.find("context_limit"), nullptr);

  // The wrapper shares the inner tool, so this change takes effect without wrapping again. With
  // nothing to prepare, null must come through as a success and not be wrapped in a call of its
  // own.
  inner->prepare_ = nullptr;
  auto none = wrapped->prepare_permission(parse("{}"), "/w", platform::async::CancellationToken());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace brenvik_tools
