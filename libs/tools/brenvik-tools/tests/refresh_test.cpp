/*
 * Tests that a refresh either installs a whole new set of source tools or leaves the registry as
 * it stood. Scripted sources are attached to the fixture's registry, their answers are changed,
 * and a refresh pulls them in; the tests then compare tool names, ownership and notices. Failure
 * cases take a text of the registry before the refresh and expect the same text after it. Size
 * limits show up as notices instead of errors. The last test cancels from a second thread while a
 * snapshot is still pending.
 */
#include <gtest/gtest.h>

#include <thread>

#include <brenvik_tools/context_limited.hpp>
#include <brenvik_tools/registry.hpp>
#include <platform/async/runtime.hpp>

#include "test_tools.hpp"

namespace brenvik_tools::registry {
namespace {

using namespace testing;
using context_limits::ContextLimits;
using live::ToolSourceBinding;
using platform::async::CancellationToken;

// Everything a refresh may change, as one comparable text.
std::string state_of(const ToolRegistry& registry) {
  // Definitions, owned ids and notices are written in the order the registry returns them, so a
  // mere reordering also counts as a change.
  std::string text;
  for (const auto& d : registry.definitions()) text += d.name + "|" + d.description + "|" + json::to_text(d.parameters) + "\n";
  for (const auto& s : registry.sources()) {
    // Written even when a source owns nothing, so the text also shows how many sources are
    // attached.
    text += "owned:";
    for (const auto& id : s.binding.owned) text += " " + id;
    text += "\n";
  }
  for (const auto& n : registry.refresh_notices()) text += "notice: " + n + "\n";
  return text;
}

// Keeps the registry's order, which is ascending by bytes. The tests rely on that when they
// compare whole vectors.
std::vector<std::string> names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

// The same size goes into the tool's own schema and into its MCP metadata, so a size check sees
// the same number whichever of the two it reads.
std::shared_ptr<ScriptedTool> mcp_tool(std::string id, std::size_t schema_bytes = 40) {
  auto t = std::make_shared<ScriptedTool>(id, "d", schema_of_size(schema_bytes));
  t->mcp_ = McpToolMetadata{"srv", id, "d", std::nullopt, std::nullopt, schema_of_size(schema_bytes)};
  return t;
}

// gtest builds a new fixture for each test, so each one starts with an empty registry. The runtime
// is declared before the registry and is therefore destroyed after it.
class Refresh : public ::testing::Test {
 protected:
  // The default token is a new one that nobody cancels, so a plain refresh() can end early only
  // through an error.
  tl::expected<void, ToolError> refresh(const CancellationToken& token = CancellationToken()) {
    return registry.refresh(runtime.handle(), token);
  }
  // Returns the source so that a test can change its answers later; the registry works with the
  // same object. The binding gets no tool list, so the tools turn up in the definitions with the
  // next refresh. EXPECT is used because ASSERT cannot return from a function with a result.
  std::shared_ptr<FakeSource> attach(live::ToolList tools, std::vector<std::string> selected = {},
                                     std::vector<std::string> excluded = {}) {
    auto source = std::make_shared<FakeSource>();
    source->set_tools(std::move(tools));
    EXPECT_TRUE(registry.attach_sources({ToolSourceBinding::create(source)}, std::move(selected), std::move(excluded),
                                        ContextLimits::defaults()));
    return source;
  }

  platform::async::Runtime runtime;
  ToolRegistry registry;
};

TEST_F(Refresh, WithoutSourcesKeepsTheBuiltinsAndEmptiesTheNotices) {
  registry.register_tool(tool("read_file"));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), std::vector<std::string>{"read_file"});
  EXPECT_TRUE(registry.refresh_notices().empty());
  EXPECT_EQ(registry.alias_authority(), nullptr);
}

TEST_F(Refresh, InstallsWrappedToolsAndFollowsTheSnapshot) {
  registry.register_tool(tool("read_file"));
  auto source = attach({tool("a"), tool("b")});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), (std::vector<std::string>{"a", "b", "read_file"}));
  // The cast succeeds for a source tool and fails for the built-in, which stays as it was
  // registered.
  EXPECT_NE(std::dynamic_pointer_cast<context_limited::ContextLimitedTool>(registry.get("a")), nullptr)
      << "source tools are wrapped";
  EXPECT_EQ(std::dynamic_pointer_cast<context_limited::ContextLimitedTool>(registry.get("read_file")), nullptr);
  EXPECT_TRUE(registry.source_owns("b"));

  // A snapshot replaces the source's earlier tools instead of adding to them: b loses its
  // definition and its ownership, while the built-in is untouched.
  source->set_tools({tool("a")});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), (std::vector<std::string>{"a", "read_file"})) << "a vanished tool is gone";
  EXPECT_FALSE(registry.source_owns("b"));
}

TEST_F(Refresh, CollisionsLeaveTheRegistryAsItWas) {
  registry.register_tool(tool("read_file"));
  auto first = attach({tool("a")});
  auto second = attach({tool("b")});
  ASSERT_TRUE(refresh());
  // Taken after a good refresh, so the baseline holds source tools and owned ids that a
  // half-applied refresh would disturb.
  const std::string before = state_of(registry);

  const struct {
    std::string_view name;
    live::ToolList first_tools;
    live::ToolList second_tools;
  } cases[] = {
      {"the same id twice in one snapshot", {tool("a"), tool("c"), tool("a")}, {tool("b")}},
      {"the same id from two sources", {tool("a"), tool("c")}, {tool("c"), tool("b")}},
      {"a source tool named like a built-in", {tool("a")}, {tool("read_file")}},
  };
  // The cases share one registry with no reset between them; all are compared with the same
  // baseline, so a leftover from one case would also show in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->set_tools(c.first_tools);
    second->set_tools(c.second_tools);
    const auto refreshed = refresh();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), "Validation error: Refreshed tools collide with registered ownership");
    EXPECT_EQ(state_of(registry), before);
  }
}

TEST_F(Refresh, SelectionAndExclusion) {
  // Of a, b and c, the selection keeps b and c, then the exclusion removes c. Exclusion wins where
  // an id is in both lists, so b alone is left.
  auto selecting = attach({tool("a"), tool("b"), tool("c")}, {"b", "c"}, {"c"});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), std::vector<std::string>{"b"});
  EXPECT_EQ(registry.sources()[0].binding.owned, (std::set<std::string>{"a", "b", "c"})) << "left-out ids stay owned";

  // Another source cannot take an id that stays owned while filtered out.
  auto other = attach({tool("x")});
  other->set_tools({tool("c")});
  const auto refreshed = refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "Validation error: Refreshed tools collide with registered ownership");
}

TEST_F(Refresh, AlwaysLoadedToolsShareOneBudget) {
  // The limit is 65536 bytes by default. The first schema takes 40000; the second would bring the
  // sum to 70000 and is left out. The third would fit by schema size alone (50000), yet it is left
  // out too, so the notice counts 2.
  auto source = attach({mcp_tool("mcp_s_a", 40000), mcp_tool("mcp_s_b", 30000), mcp_tool("mcp_s_c", 10000)});
  source->discovery_server_ = "s";
  source->always_loaded_ = true;
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), std::vector<std::string>{"mcp_s_a"});
  EXPECT_EQ(registry.refresh_notices(),
            std::vector<std::string>{"[context] 2 always-loaded MCP tools exceeded the mcp_selected_schema_bytes "
                                     "budget and stay available through capability_search"});
  // A tool dropped for the budget keeps its id reserved for this source.
  EXPECT_TRUE(registry.source_owns("mcp_s_c"));
}

TEST_F(Refresh, DiscoverableSourcesProjectEachTool) {
  // At 70000 bytes this schema is over the 65536 limit, so the tool itself is dropped. Overlong
  // instructions are treated more mildly: they are cut, and the tool stays. Both leave a notice.
  auto big = mcp_tool("mcp_s_big", 70000);
  auto instructed = mcp_tool("mcp_s_i");
  instructed->mcp_->server_instructions = std::string(3000, 'i');
  auto source = attach({big, instructed, mcp_tool("mcp_s_ok")});
  source->discovery_server_ = "s";
  ASSERT_TRUE(refresh());
  EXPECT_EQ(names(registry), (std::vector<std::string>{"mcp_s_i", "mcp_s_ok"}));
  const auto& notices = registry.refresh_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].starts_with("[context] MCP schema \"mcp_s_big\" rejected: observed=")) << notices[0];
  EXPECT_TRUE(notices[1].starts_with("[context] MCP schema \"mcp_s_i\" instructions truncated: observed=3000 bytes"))
      << notices[1];
}

TEST_F(Refresh, AnOversizedSchemaInPlainModeIsLeftOutWithANotice) {
  // No discovery server is set here, which is what makes this the plain mode. The notice reports
  // exactly 70000 bytes, so the test depends on schema_of_size hitting its size to the byte.
  auto source = attach({mcp_tool("mcp_s_big", 70000), tool("small")});
  ASSERT_TRUE(refresh()) << "one tool's schema must not fail the whole refresh";
  EXPECT_EQ(names(registry), std::vector<std::string>{"small"});
  EXPECT_TRUE(registry.source_owns("mcp_s_big"));
  EXPECT_EQ(registry.refresh_notices(),
            std::vector<std::string>{"[context] MCP schema \"mcp_s_big\" rejected: observed=70000 bytes effective=65536 "
                                     "bytes source=compiled default; override with --context-limit "
                                     "mcp_selected_schema_bytes=BYTES|off"});
}

TEST_F(Refresh, ASnapshotErrorEndsTheRefresh) {
  auto source = attach({tool("a")});
  ASSERT_TRUE(refresh());
  const std::string before = state_of(registry);
  // The source's error comes back with its own kind and text; the refresh adds nothing to it.
  source->snapshot_error_ = ToolError::execution_failed("server went away");
  const auto refreshed = refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "Execution failed: server went away");
  EXPECT_EQ(state_of(registry), before);
}

// Records which tools the candidate holds and then refuses it, so a test can compare what was
// proposed with what the registry kept.
class RefusingCheck final : public RefreshCheck {
 public:
  tl::expected<void, ToolError> check(const ToolRegistry& candidate) const override {
    seen_tools = names(candidate);
    return tl::unexpected(ToolError::validation("candidate refused"));
  }
  // Mutable because check() is const but has to leave its record here.
  mutable std::vector<std::string> seen_tools;
};

// The check already sees a in the candidate while the registry ends up with no tools. The new
// state is thus put together apart from the live one and taken over after the check agrees.
TEST_F(Refresh, TheRefreshCheckSeesTheCandidateAndMayRefuseIt) {
  attach({tool("a")});
  auto check = std::make_shared<RefusingCheck>();
  registry.set_refresh_check(check);
  const auto refreshed = refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "Validation error: candidate refused");
  EXPECT_EQ(check->seen_tools, std::vector<std::string>{"a"});
  EXPECT_TRUE(names(registry).empty());
}

TEST_F(Refresh, AliasBindingRunsFirst) {
  auto source = attach({tool("a")});
  // Switched on after attaching, so the attach step saw a source without aliases. The refresh
  // itself has to create the authority and hand it over.
  source->uses_aliases_ = true;
  ASSERT_TRUE(refresh());
  ASSERT_NE(registry.alias_authority(), nullptr);
  EXPECT_EQ(source->authority_, registry.alias_authority());
}

TEST_F(Refresh, CancelledBeforeItStarts) {
  auto source = attach({tool("a")});
  CancellationToken token;
  token.cancel();
  const auto refreshed = refresh(token);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind(), ToolError::Kind::Cancelled);
  // Zero snapshots shows that the token is looked at before a source is asked.
  EXPECT_EQ(source->snapshots_.load(), 0);
}

TEST_F(Refresh, CancelledWhileASnapshotIsPending) {
  const struct {
    std::string_view name;
    FakeSource::Blocking blocking;
  } cases[] = {
      {"the source stops on its token", FakeSource::Blocking::UntilCancelled},
      {"the source ignores its token", FakeSource::Blocking::IgnoringToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new registry the slow source of the first case would stay attached, still
    // blocking, and the second case's opening refresh would wait on a token that nobody cancels.
    ToolRegistry fresh;
    registry = fresh;
    auto quick = attach({tool("q")});
    auto slow = attach({tool("s")});
    ASSERT_TRUE(refresh());
    const std::string before = state_of(registry);
    // The quick source has a changed answer ready. If the cancelled refresh installed what it had
    // so far, q2 would show up in the state.
    quick->set_tools({tool("q2")});
    // Set after the first refresh, which has to finish normally to give the baseline.
    slow->blocking_ = c.blocking;

    CancellationToken token;
    testing_support::Event returned;
    // Waiting for started_ makes the cancel arrive while the snapshot is running. The checks are
    // EXPECT because ASSERT would leave the lambda early and skip release_, keeping the source
    // blocked.
    std::thread canceller([&] {
      EXPECT_TRUE(slow->started_.wait());
      token.cancel();
      // The refresh must return without the source: release it only after
      // that (or, when the refresh hangs, after the guard, to fail cleanly).
      EXPECT_TRUE(returned.wait()) << "the refresh waited for a source that ignores its token";
      slow->release_.set();
    });
    const auto refreshed = refresh(token);
    // Must come before the join, since the canceller waits for this event before it finishes.
    returned.set();
    canceller.join();
    // Checked after the join: a failing ASSERT returns from the test, and destroying a thread that
    // is still joinable would end the process.
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().kind(), ToolError::Kind::Cancelled);
    EXPECT_EQ(state_of(registry), before);
  }
}

}  // namespace
}  // namespace brenvik_tools::registry
