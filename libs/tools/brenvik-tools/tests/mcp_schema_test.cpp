/*
 * Checks how a tool is projected into a JSON function entry and how byte budgets decide its fate.
 * project_mcp_schema answers an optional that holds either Admitted, with the projected tool, its
 * byte count and perhaps a notice, or Rejected, with a notice and metadata. The tests build a
 * ScriptedTool with or without MCP metadata, project it under the default limits and compare exact
 * texts, so wording, escaping and key order are pinned. The budget test feeds several tools to one
 * McpSchemaBudget, whose state carries over between calls, so the order of its add calls matters.
 */
#include "brenvik_tools/context_limited/mcp_schema.hpp"

#include <gtest/gtest.h>

#include "test_tools.hpp"

namespace brenvik_tools::context_limited::mcp_schema {
namespace {

using namespace testing;
using context_limits::ContextLimitKind;
using context_limits::ContextLimits;

// The wrapper's own description and schema are decoys: when mcp_ is set, the projection takes both
// from there, so an expected text with "wrapper description" or "ignored" in it would mean the
// wrong source was read.
std::shared_ptr<ScriptedTool> mcp_tool(std::string id, json::Value schema, std::optional<std::string> instructions = {},
                                       std::string description = "Does a thing") {
  auto t = std::make_shared<ScriptedTool>(id, "wrapper description", parse(R"({"ignored":true})"));
  t->mcp_ = McpToolMetadata{"srv", "thing", std::move(description), std::move(instructions), std::nullopt,
                            std::move(schema)};
  return t;
}

TEST(McpSchema, ProjectionOfAnMcpTool) {
  const auto projection =
      project_mcp_schema(mcp_tool("mcp_srv_thing", parse(R"({"type":"object","properties":{}})"), "Be <nice>",
                                  "Say \"hi\" & go"),
                         ContextLimits::defaults());
  ASSERT_TRUE(projection.has_value());
  const auto* admitted = std::get_if<Admitted>(&*projection);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->notice, std::nullopt);
  // The entry is compared as serialized text. Description and instructions are markup-escaped
  // before serialization, while the input schema passes through as it came. The byte count covers
  // this whole text, so a quote in the description costs the six bytes of its entity and a line
  // feed the two of its JSON escape.
  const std::string expected =
      R"({"type":"function","name":"mcp_srv_thing","description":"Say &quot;hi&quot; &amp; go\n\nServer instructions: Be &lt;nice&gt;","inputSchema":{"type":"object","properties":{}}})";
  EXPECT_EQ(admitted->bytes, expected.size());
  EXPECT_EQ(admitted->tool->description(), "Say &quot;hi&quot; &amp; go\n\nServer instructions: Be &lt;nice&gt;");
  EXPECT_EQ(json::to_text(admitted->tool->parameters_schema()), R"({"type":"object","properties":{}})");
  EXPECT_EQ(admitted->tool->output_budget(), context_limits::kEmergencyCeiling);
}

TEST(McpSchema, InstructionsOverTheirBudgetAreCutAndMarked) {
  // The default budget keeps 2048 of these 3000 bytes. The marker is added after the kept part and
  // not counted against it, so the final text is longer than 2048 bytes. The tool is still
  // admitted; the notice tells of the cut.
  const std::string instructions(3000, 'i');
  const auto projection = project_mcp_schema(mcp_tool("mcp_srv_thing", parse("{}"), instructions), ContextLimits::defaults());
  ASSERT_TRUE(projection.has_value());
  const auto& admitted = std::get<Admitted>(*projection);
  EXPECT_EQ(admitted.tool->description(),
            "Does a thing\n\nServer instructions: " + std::string(2048, 'i') +
                "\n<context_limit name=\"mcp_server_instructions_bytes\" action=\"truncated\" observed_bytes=\"3000\" "
                "effective_bytes=\"2048\" source=\"compiled default\" "
                "override=\"--context-limit mcp_server_instructions_bytes=BYTES|off\" />");
  EXPECT_EQ(admitted.notice,
            "[context] MCP schema \"mcp_srv_thing\" instructions truncated: observed=3000 bytes effective=2048 bytes "
            "source=compiled default; override with --context-limit mcp_server_instructions_bytes=BYTES|off");
}

TEST(McpSchema, ToolsWithoutMetadataLoseTheInstructionKeysBySwapRemove) {
  auto plain = std::make_shared<ScriptedTool>(
      "t", "desc", parse(R"({"x-server-instructions":"second","a":1,"x-mcp-server-instructions":"first","b":2,"c":3})"));
  const auto projection = project_mcp_schema(plain, ContextLimits::defaults());
  ASSERT_TRUE(projection.has_value());
  const auto& admitted = std::get<Admitted>(*projection);
  // The first key found with a string is used; each removed key's place is
  // taken by the object's last key.
  EXPECT_EQ(admitted.tool->description(), "desc\n\nServer instructions: first");
  // The order of removal shows in the result. Taking out x-mcp-server-instructions first moves "c"
  // into its place, giving x-server-instructions, a, c, b; taking out x-server-instructions then
  // moves "b" to the front, giving b, a, c. The reverse order would give c, a, b.
  EXPECT_EQ(json::to_text(admitted.tool->parameters_schema()), R"({"b":2,"a":1,"c":3})");
}

// A tool whose projection is exactly `bytes` long.
std::shared_ptr<ScriptedTool> projected_of_size(std::string id, std::size_t bytes) {
  auto t = mcp_tool(id, parse("{}"), std::nullopt, "");
  // Measures the entry with an empty description, id included, then fills the gap with a letter
  // that needs no escaping, so each one adds exactly one byte. The requested size must be at least
  // this base, or the unsigned subtraction below wraps round.
  const std::size_t base = std::get<Admitted>(*project_mcp_schema(t, ContextLimits::defaults())).bytes;
  t->mcp_->description = std::string(bytes - base, 'd');
  return t;
}

TEST(McpSchema, AdmittedUpToTheSchemaBudget) {
  const auto at = project_mcp_schema(projected_of_size("mcp_a", 65536), ContextLimits::defaults());
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(std::holds_alternative<Admitted>(*at));
  EXPECT_EQ(std::get<Admitted>(*at).bytes, 65536u);

  // One byte over the limit turns admission into rejection. The id holds angle brackets to show
  // that it is escaped in both the notice and the metadata.
  const auto over = project_mcp_schema(projected_of_size("mcp_<a>", 65537), ContextLimits::defaults());
  ASSERT_TRUE(over.has_value());
  const auto* rejected = std::get_if<Rejected>(&*over);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->notice,
            "[context] MCP schema \"mcp_&lt;a&gt;\" rejected: observed=65537 bytes effective=65536 bytes "
            "source=compiled default; override with --context-limit mcp_selected_schema_bytes=BYTES|off");
  EXPECT_EQ(json::to_text(rejected->metadata),
            R"({"context_limit_rejection":{"name":"mcp_selected_schema_bytes","tool":"mcp_&lt;a&gt;","action":"rejected",)"
            R"("observed_bytes":65537,"effective_bytes":65536,"source":"compiled default",)"
            R"("override":"--context-limit mcp_selected_schema_bytes=BYTES|off"}})");
}

TEST(McpSchemaBudget, OnceFullEveryLaterToolIsRefused) {
  const ContextLimits limits = ContextLimits::defaults();
  McpSchemaBudget budget(limits);
  EXPECT_EQ(budget.notice(), std::nullopt);
  // The budget starts at 65536 bytes, so 40000 admitted bytes leave 25536. A null pointer inside a
  // present optional means the tool was left out, which is not the same as an empty optional.
  auto first = budget.add(projected_of_size("mcp_a", 40000), limits);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(*first, nullptr);
  EXPECT_EQ(budget.remaining(), 25536u);

  // A rejected tool touches no counter.
  auto rejected = budget.add(projected_of_size("mcp_huge", 70000), limits);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(*rejected, nullptr);
  EXPECT_EQ(budget.over_budget(), 0u);

  // 30000 bytes do not fit in the remaining 25536 and close the budget. 10000 would have fitted,
  // yet is refused too, which makes the count two.
  for (std::size_t size : {30000u, 10000u}) {
    auto refused = budget.add(projected_of_size("mcp_b", size), limits);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, nullptr) << size;
  }
  EXPECT_EQ(budget.over_budget(), 2u);
  EXPECT_EQ(budget.notice(),
            "[context] 2 always-loaded MCP tools exceeded the mcp_selected_schema_bytes budget and stay available "
            "through capability_search");

  // The first tool uses the budget to the last byte, so even 100 bytes more are refused. With a
  // count of one the notice says "tool", but keeps the verb "stay".
  McpSchemaBudget one(limits);
  (void)one.add(projected_of_size("mcp_c", 65537 - 1), limits);
  (void)one.add(projected_of_size("mcp_d", 100), limits);
  EXPECT_EQ(one.notice(),
            "[context] 1 always-loaded MCP tool exceeded the mcp_selected_schema_bytes budget and stay available "
            "through capability_search");
}

}  // namespace
}  // namespace brenvik_tools::context_limited::mcp_schema
