/*
 * Tests what the registry does outside a refresh: keeping tools by id, attaching sources, and
 * giving aliasing sources one common name authority. The authority is first tested alone, because
 * the later tests rely on its naming rules, such as the numbered suffix for a taken name. The
 * attach tests then check that overlapping or conflicting sources are refused without being added.
 * The last tests cover how built-in names and authorities already held by a source fit in.
 */
#include "brenvik_tools/registry.hpp"

#include <gtest/gtest.h>

#include "test_tools.hpp"

namespace brenvik_tools::registry {
namespace {

using namespace testing;
using aliases::McpAliasAuthority;
using context_limits::ContextLimits;
using live::ToolSourceBinding;

TEST(ToolRegistry, RegisterGetAndDefinitions) {
  ToolRegistry registry;
  registry.register_tool(tool("write"));
  registry.register_tool(tool("edit"));
  registry.register_tool(tool("bash"));
  registry.register_tool(tool("Z"));
  // In UTF-8 this letter starts with byte 0xC3, so it sorts after all ASCII names, just as the
  // capital Z (0x5A) sorts before the small letters. The order is by unsigned byte value, not by
  // alphabet.
  registry.register_tool(tool("\u00e9"));
  auto second_edit = std::make_shared<ScriptedTool>("edit", "the second edit");
  // The same id again replaces the earlier tool: six registrations leave five definitions.
  registry.register_tool(second_edit);

  EXPECT_EQ(registry.get("edit"), second_edit);
  // Lookup is exact; a different case or a trailing space finds nothing.
  EXPECT_EQ(registry.get("Edit"), nullptr);
  EXPECT_EQ(registry.get("edit "), nullptr);
  const auto definitions = registry.definitions();
  std::vector<std::string> names;
  for (const auto& d : definitions) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "bash", "edit", "write", "\u00e9"})) << "ascending bytes";
  EXPECT_EQ(definitions[2].description, "the second edit");
  EXPECT_EQ(json::to_text(definitions[2].parameters), R"({"type":"object"})");
}

TEST(McpAliasAuthority, Names) {
  McpAliasAuthority authority;
  // 4 + 30 + 1 + 35 = 70 bytes, six more than an alias may have.
  const std::string base70 = "mcp_" + std::string(30, 's') + "_" + std::string(35, 't');
  ASSERT_EQ(base70.size(), 70u);
  const struct {
    std::string_view name;
    std::string server;
    std::string tool;
    std::string alias;
  } cases[] = {
      {"plain", "github", "create_issue", "mcp_github_create_issue"},
      {"same pair again", "github", "create_issue", "mcp_github_create_issue"},
      {"space and dot", "my server", "a.b", "mcp_my_server_a_b"},
      {"same base from another pair", "my.server", "a b", "mcp_my_server_a_b_2"},
      {"third pair of that base", "my_server", "a_b", "mcp_my_server_a_b_3"},
      {"multi-byte characters byte by byte", "caf\u00e9", "x", "mcp_caf___x"},
      {"empty parts", "", "", "mcp_server_tool"},
      {"70-byte base cut to 64", std::string(30, 's'), std::string(35, 't'), base70.substr(0, 64)},
      {"cut to 62 before the suffix", std::string(30, 's'), std::string(35, 't') + "!", base70.substr(0, 62) + "_2"},
  };
  // The rows share one authority, so their order matters: a suffix appears because an earlier row
  // took the base. In the multi-byte row the accented letter gives two underscores and the
  // separator a third. In the last row the base cut to 64 bytes is already taken by the row above,
  // so it is cut to 62 to make room for "_2", which gives 64 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto alias = authority.name(c.server, c.tool);
    ASSERT_TRUE(alias.has_value()) << alias.error().message();
    EXPECT_EQ(*alias, c.alias);
    EXPECT_LE(alias->size(), 64u);
  }
}

TEST(McpAliasAuthority, ReservedNamesAreSkipped) {
  McpAliasAuthority authority;
  // A reserved name counts as taken although no server and tool pair holds it, so the pair that
  // would produce it starts at "_2".
  ASSERT_TRUE(authority.reserve_builtins({"mcp_files_read"}));
  EXPECT_EQ(authority.name("files", "read").value(), "mcp_files_read_2");
  // Once handed out, an alias blocks reserving a built-in of that name.
  const auto refused = authority.reserve_builtins({"mcp_files_read_2"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Validation error: Builtin collides with an assigned MCP alias");
}

// The server name goes through the same replacement as in an alias: a space becomes an underscore,
// and an empty name becomes "server". At least one character must follow the prefix, so
// "mcp_github_" alone does not match.
TEST(McpAliasAuthority, MatchesServer) {
  EXPECT_TRUE(McpAliasAuthority::matches_server("mcp_github_x", "github"));
  EXPECT_FALSE(McpAliasAuthority::matches_server("mcp_github_", "github"));
  EXPECT_TRUE(McpAliasAuthority::matches_server("mcp_server_x", ""));
  EXPECT_TRUE(McpAliasAuthority::matches_server("mcp_my_server_x", "my server"));
  EXPECT_FALSE(McpAliasAuthority::matches_server("mcp_gitlab_x", "github"));
}

TEST(McpAliasAuthority, LimitAndPoisoning) {
  McpAliasAuthority authority;
  // Fills the authority to its limit of 65536 pairs, "0" to "65535". ASSERT stops at the first
  // failure instead of reporting thousands.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(authority.name("s", std::to_string(i)).has_value()) << i;
  // A pair named before still gets its name; a new one is refused.
  EXPECT_EQ(authority.name("s", "7").value(), "mcp_s_7");
  EXPECT_EQ(authority.name("s", "new").error().message(), "Validation error: McpToolNameLimitExceeded");

  // After poisoning, even a pair that already has a name gets an error, and so does reserving an
  // empty list.
  authority.poison();
  EXPECT_EQ(authority.name("s", "7").error().message(), "Execution failed: MCP alias authority unavailable");
  EXPECT_EQ(authority.reserve_builtins({}).error().message(), "Execution failed: MCP alias authority unavailable");
}

// Starts without an authority, so the registry has to supply one. Tests that need a source already
// bound elsewhere set authority_ themselves.
std::shared_ptr<FakeSource> aliasing_source() {
  auto s = std::make_shared<FakeSource>();
  s->uses_aliases_ = true;
  return s;
}

TEST(ToolRegistry, AttachSources) {
  ToolRegistry registry;
  auto a = std::make_shared<FakeSource>();
  auto b = std::make_shared<FakeSource>();
  b->discovery_server_ = "docs";
  // Unlike in the refresh tests, the binding is given tools, so ownership exists right after
  // attaching, with no refresh.
  ASSERT_TRUE(registry.attach_sources({ToolSourceBinding::create(a, {tool("x"), tool("y"), tool("x")})}, {}, {},
                                      ContextLimits::defaults()));
  EXPECT_EQ(registry.sources()[0].binding.owned, (std::set<std::string>{"x", "y"})) << "duplicates collapse";

  const struct {
    std::string_view name;
    std::vector<ToolSourceBinding> bindings;
  } overlapping[] = {
      {"with an attached source", {ToolSourceBinding::create(b, {tool("y")})}},
      {"between new bindings", {ToolSourceBinding::create(b, {tool("z")}), ToolSourceBinding::create(b, {tool("z")})}},
  };
  // Overlap is judged against attached sources and also within the new list. A refused call adds
  // none of its bindings, so b is still free to be attached below.
  for (const auto& c : overlapping) {
    SCOPED_TRACE(c.name);
    const auto attached = registry.attach_sources(c.bindings, {}, {}, ContextLimits::defaults());
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error().message(), "Validation error: Tool sources have overlapping ownership");
    EXPECT_EQ(registry.sources().size(), 1u) << "nothing attached";
  }

  ASSERT_TRUE(registry.attach_sources({ToolSourceBinding::create(b)}, {"q"}, {"r"}, ContextLimits::defaults()));
  EXPECT_TRUE(registry.source_owns("x"));
  // Selecting an id does not make the source its owner: q is kept as a filter, but no source has
  // offered it.
  EXPECT_FALSE(registry.source_owns("q"));
  EXPECT_EQ(registry.sources()[1].selected, std::vector<std::string>{"q"});
  EXPECT_EQ(registry.sources()[1].excluded, std::vector<std::string>{"r"});
  const auto discovery = registry.discovery_sources();
  // Two sources are attached, but only b names a discovery server, so a is not listed.
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_EQ(discovery[0].server(), "docs");
  // Set after the discovery list was taken, so the entry has to ask the source at the time of the
  // call instead of keeping an earlier status.
  b->status_ = live::ToolSourceStatus{"auth_required", "Sign in to docs", live::ToolSourceStatus::SignIn{}};
  EXPECT_EQ(discovery[0].status(platform::async::CancellationToken()), b->status_) << "handed on unchanged";
  EXPECT_EQ(registry.alias_authority(), nullptr) << "no aliasing source: no authority";
}

TEST(ToolRegistry, BindSourceAliases) {
  ToolRegistry registry;
  // Registered before the attach, so the id is known when the authority is created and can be
  // reserved in it.
  registry.register_tool(tool("mcp_files_read"));
  auto first = aliasing_source();
  auto second = aliasing_source();
  auto plain = std::make_shared<FakeSource>();
  ASSERT_TRUE(registry.attach_sources({ToolSourceBinding::create(plain), ToolSourceBinding::create(first),
                                       ToolSourceBinding::create(second)},
                                      {}, {}, ContextLimits::defaults()));
  const auto authority = registry.alias_authority();
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(first->authority_, authority);
  EXPECT_EQ(second->authority_, authority);
  // A source that does not use aliases is not offered an authority at all.
  EXPECT_EQ(plain->set_authority_calls_, 0);
  // The built-in id is reserved: the alias that would equal it gets a suffix.
  EXPECT_EQ(authority->name("files", "read").value(), "mcp_files_read_2");

  // A source that already holds another authority.
  auto stranger = aliasing_source();
  // The registry already has an authority with names handed out. A second one could give the same
  // alias to another pair, so the source is refused and the count stays at three.
  stranger->authority_ = std::make_shared<McpAliasAuthority>();
  const auto different = registry.attach_sources({ToolSourceBinding::create(stranger)}, {}, {}, ContextLimits::defaults());
  ASSERT_FALSE(different.has_value());
  EXPECT_EQ(different.error().message(), "Validation error: MCP sources have different session alias authorities");
  EXPECT_EQ(registry.sources().size(), 3u);

  // A source that refuses: the error as it is; sources before it stay bound.
  auto refusing = aliasing_source();
  refusing->refuse_authority_ = true;
  // Placed behind the refusing source to show that binding goes in list order and stops at the
  // first error.
  auto after = aliasing_source();
  const auto refused = registry.attach_sources({ToolSourceBinding::create(refusing), ToolSourceBinding::create(after)},
                                               {}, {}, ContextLimits::defaults());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Validation error: MCP alias authority already assigned");
  EXPECT_EQ(after->set_authority_calls_, 0);
  EXPECT_EQ(registry.alias_authority(), authority);
}

TEST(ToolRegistry, BuiltinNamedLikeAnAssignedAlias) {
  ToolRegistry registry;
  auto source = aliasing_source();
  ASSERT_TRUE(registry.attach_sources({ToolSourceBinding::create(source)}, {}, {}, ContextLimits::defaults()));
  const std::string alias = registry.alias_authority()->name("github", "x").value();
  // The alias was handed out first, and the built-in arrives with the same name afterwards. The
  // clash is reported by the bind step, which here gets no new sources and so deals with the state
  // already there.
  registry.register_tool(tool(alias));
  const auto bound = registry.bind_source_aliases({});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "Validation error: Builtin collides with an assigned MCP alias");
}

TEST(ToolRegistry, AdoptsTheAuthorityASourceHolds) {
  ToolRegistry registry;
  auto held = std::make_shared<McpAliasAuthority>();
  auto a = aliasing_source();
  a->authority_ = held;
  auto b = aliasing_source();
  // The source without an authority comes first on purpose. The registry must look through the
  // whole list before creating one; otherwise b would get a new authority that conflicts with the
  // one a holds.
  ASSERT_TRUE(registry.attach_sources({ToolSourceBinding::create(b), ToolSourceBinding::create(a)}, {}, {},
                                      ContextLimits::defaults()));
  EXPECT_EQ(registry.alias_authority(), held);
  EXPECT_EQ(b->authority_, held);
}

}  // namespace
}  // namespace brenvik_tools::registry
