// The MCP tool wrapper over real sessions with the scripted stdio server.
#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_tools/mcp.hpp>
#include <brenvik_tools_core/context.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "mcp_support.hpp"

namespace {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
namespace protocol = brenvik_mcp::protocol;
using brenvik_tools::mcp::NativeMcpToolWrapper;
using brenvik_tools_core::ToolError;
using platform::async::CancellationToken;

// The helper returns a value, so it cannot use ASSERT macros: it records the failure and returns
// null, and the caller must assert on the pointer before using it. The client is shared because
// several wrappers and the test itself hold it at once.
std::shared_ptr<native::NativeClient> connect_client(platform::async::Runtime& runtime, const mcp_test::ScriptedServer& server) {
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return nullptr;
  return std::make_shared<native::NativeClient>(std::move(*client));
}

// Both results are dereferenced unchecked, so the entry must be valid JSON that read_tool accepts.
protocol::McpTool tool_of(std::string_view entry) { return *protocol::read_tool(*json::parse(entry)); }

// Without an argument the call gets a fresh token that the test keeps no handle to, so it cannot
// be cancelled from here.
brenvik_tools_core::ToolContext context(CancellationToken abort = CancellationToken()) {
  return brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", std::move(abort));
}

// Needs no server: each case starts from result JSON, goes through the protocol reader and ends in
// convert_result. Items are joined by one line feed whatever their text, so two empty texts give a
// single line feed while an empty list gives an empty string. A resource shows its text if it has
// one and otherwise its URI.
TEST(McpConvertResult, ItemsJoinedAndErrors) {
  struct Case {
    std::string name;
    std::string result;
    // Holds either the output text or the error, so one table covers both outcomes. An error
    // result carries the joined text as its message, which is empty when there is no content.
    tl::expected<std::string, ToolError> expected;
  } cases[] = {
      {"text, image, text",
       R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AAAAAAAAAAAA","mimeType":"image/png"},{"type":"text","text":"b"}]})",
       std::string("a\n[Image: 12 bytes, type: image/png]\nb")},
      {"resource with text", R"({"content":[{"type":"resource","resource":{"uri":"file:///x","text":"body"}}]})",
       std::string("body")},
      {"resource with blob only", R"({"content":[{"type":"resource","resource":{"uri":"file:///x","blob":"AAAA"}}]})",
       std::string("[Resource: file:///x]")},
      {"no content", R"({"content":[]})", std::string("")},
      {"empty texts keep their line feeds", R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})",
       std::string("\n")},
      {"error with text", R"({"content":[{"type":"text","text":"boom"}],"isError":true})",
       tl::unexpected(ToolError::execution_failed("boom"))},
      {"error without content", R"({"content":[],"isError":true})", tl::unexpected(ToolError::execution_failed(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = protocol::read_call_result(*json::parse(c.result));
    ASSERT_TRUE(read);
    auto got = brenvik_tools::mcp::convert_result("t1", *read);
    // A failed conversion has no title, output or metadata to compare, so the case ends after its
    // error.
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.error());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->title, "MCP: t1");
    EXPECT_EQ(got->output, *c.expected);
    EXPECT_TRUE(got->metadata.is_null());
  }
  // The length counted is the Base64 text's, as received.
  protocol::ToolCallResult image{{protocol::ImageContent{std::string(1024, 'A'), "image/png"}}, false};
  EXPECT_EQ(brenvik_tools::mcp::convert_result("t", image)->output, "[Image: 1024 bytes, type: image/png]");
}

// The prefix is "mcp__" in lower case and is removed once: "mcp__mcp__x" keeps its second one. The
// bare prefix is five bytes long and leaves an empty name, while the four bytes of "mcp_" stay as
// they are.
TEST(McpServerName, StrippedOnlyWhenLongerThanFourBytes) {
  struct Case {
    std::string name;
    std::string server;
  } cases[] = {{"mcp__files", "files"}, {"files", "files"}, {"mcp__", ""}, {"mcp_", "mcp_"}, {"mcp", "mcp"},
               {"mcp__mcp__x", "mcp__x"}, {"MCP__files", "MCP__files"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brenvik_tools::mcp::server_of(c.name), c.server);
  }
}

// Two servers are needed because instructions come from the connected session and not from the
// tool entry: one client has none, the other has "Be brief.". Each case then builds a wrapper from
// a client, an entry and a server name and checks what it reports without calling the tool.
TEST(McpToolWrapper, NamesSchemasAndMetadata) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer plain("legacy:2025-11-25");
  mcp_test::ScriptedServer instructed("modern");  // announces "Be brief."
  auto without = connect_client(runtime, plain);
  auto with = connect_client(runtime, instructed);
  ASSERT_TRUE(without && with);

  struct Case {
    std::string name;
    std::shared_ptr<native::NativeClient> client;
    std::string server_name;
    std::string entry;
    // The id joins the unstripped server name and the tool name with one underscore, so "mcp__"
    // and "t" give "mcp___t". The x-mcp-server key and the metadata use the stripped name instead.
    std::string id;
    std::string description;
    // The schema as the wrapper reports it, with the x-mcp keys added. An object gets them at its
    // end, or overwritten in place where they exist; a string or an array has no room for keys and
    // stays unchanged.
    std::string schema;
    // The schema as the metadata reports it, without the added keys: an "x-mcp-server" of "old"
    // from the entry survives here though the wrapper's own schema replaces it. An entry without a
    // schema gets the empty object schema in both.
    std::string metadata_schema;
  } cases[] = {
      {"no schema, no description", without, "mcp__files", R"({"name":"read"})", "mcp__files_read", "MCP tool",
       R"({"type":"object","properties":{},"x-mcp-server":"files","x-mcp-tool-name":"read"})",
       R"({"type":"object","properties":{}})"},
      {"instructions between the two keys", with, "files", R"({"name":"read","description":"Reads."})", "files_read",
       "Reads.",
       R"({"type":"object","properties":{},"x-mcp-server":"files","x-mcp-server-instructions":"Be brief.","x-mcp-tool-name":"read"})",
       R"({"type":"object","properties":{}})"},
      {"an existing key keeps its place", without, "mcp__s",
       R"({"name":"t","inputSchema":{"x-mcp-server":"old","type":"object","x-mcp-tool-name":1}})", "mcp__s_t", "MCP tool",
       R"({"x-mcp-server":"s","type":"object","x-mcp-tool-name":"t"})",
       R"({"x-mcp-server":"old","type":"object","x-mcp-tool-name":1})"},
      {"string schema unchanged", with, "mcp__s", R"({"name":"t","inputSchema":"free"})", "mcp__s_t", "MCP tool",
       R"("free")", R"("free")"},
      {"array schema unchanged", without, "mcp__s", R"({"name":"t","inputSchema":[1]})", "mcp__s_t", "MCP tool", R"([1])",
       R"([1])"},
      {"server exactly mcp__", without, "mcp__", R"({"name":"t"})", "mcp___t", "MCP tool",
       R"({"type":"object","properties":{},"x-mcp-server":"","x-mcp-tool-name":"t"})",
       R"({"type":"object","properties":{}})"},
      {"server mcp_ kept", without, "mcp_", R"({"name":"t"})", "mcp__t", "MCP tool",
       R"({"type":"object","properties":{},"x-mcp-server":"mcp_","x-mcp-tool-name":"t"})",
       R"({"type":"object","properties":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is parsed anew for each wrapper, and the client is shared between cases, so a case
    // must leave the session usable for the next one.
    NativeMcpToolWrapper wrapper(c.client, tool_of(c.entry), c.server_name);
    EXPECT_EQ(wrapper.id(), c.id);
    EXPECT_EQ(wrapper.description(), c.description);
    EXPECT_EQ(json::to_text(wrapper.parameters_schema()), c.schema);
    auto metadata = wrapper.mcp_metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->server_name, brenvik_tools::mcp::server_of(c.server_name));
    EXPECT_EQ(metadata->tool_name, tool_of(c.entry).name);
    EXPECT_EQ(metadata->description, c.description);
    // Comparing the pointers tells which session the case uses. Instructions appear in the
    // metadata even where the schema is a string and could not take them as a key.
    EXPECT_EQ(metadata->server_instructions,
              c.client == with ? std::optional<std::string>("Be brief.") : std::nullopt);
    // No catalog entry has been set on these wrappers, so there is no title yet.
    EXPECT_FALSE(metadata->title);
    EXPECT_EQ(json::to_text(metadata->input_schema), c.metadata_schema);
    EXPECT_TRUE(wrapper.requires_permission());
  }

  // The title comes from the catalog entry, and only when it is a string.
  NativeMcpToolWrapper titled(without, tool_of(R"({"name":"t"})"), "s");
  // The title inside inputSchema must not be picked up; only the one at the top level of the entry
  // counts.
  titled.set_catalog_entry(*json::parse(R"({"name":"t","title":"Nice title","inputSchema":{"title":"no"}})"));
  EXPECT_EQ(titled.mcp_metadata()->title, "Nice title");
  // Set on the same wrapper, so this also shows that a later entry without a usable title clears
  // the earlier one.
  titled.set_catalog_entry(*json::parse(R"({"name":"t","title":5})"));
  EXPECT_FALSE(titled.mcp_metadata()->title);
  (void)native::NativeClient::close(std::move(*without));
  (void)native::NativeClient::close(std::move(*with));
}

// Runs real calls over one session: an answer, a refusal, a cancellation and another answer. The
// order matters, because the last call shows that the session outlived the failures before it.
TEST(McpToolWrapper, ExecuteAnswersAndFailures) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server("legacy:2025-11-25");
  auto client = connect_client(runtime, server);
  ASSERT_TRUE(client);
  // The echo tool puts "Echo: " before the text it is sent, so the output proves that the
  // arguments made the round trip.
  NativeMcpToolWrapper echo(client, tool_of(R"({"name":"echo"})"), "mcp__s");
  auto answered = echo.execute(*json::parse(R"({"text":"hi"})"), context());
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->title, "MCP: echo");
  EXPECT_EQ(answered->output, "Echo: hi");

  // Arguments that are not an object: the client's refusal is not shown.
  auto refused = echo.execute(*json::parse("[1]"), context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Execution failed: MCP tool execution failed");

  // A call whose token fires while it runs is Cancelled; the wrapper stays usable.
  NativeMcpToolWrapper hang(client, tool_of(R"({"name":"hang"})"), "mcp__s");
  CancellationToken abort;
  // execute blocks the test's thread, so the cancellation has to come from another one. It waits
  // until the server has logged the request, so that the token fires during the call and not
  // before it. The wait's result is ignored: if the line does not appear within the bound, the
  // token is cancelled anyway and the test is not left hanging on the call.
  std::thread stopper([&] {
    mcp_test::eventually([&] { return mcp_test::lines_containing(server.log, "\"hang\"") > 0; });
    abort.cancel();
  });
  // The context receives a copy of the token; cancelling the original in the other thread must
  // reach that copy.
  auto cancelled = hang.execute(json::Value(json::Object{}), context(abort));
  // Joined before the first assertion, since a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. The thread also uses local
  // variables by reference.
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ToolError::cancelled());
  // Goes through the other wrapper but the same client, so the cancelled call must not have closed
  // or blocked the shared session.
  EXPECT_EQ(echo.execute(*json::parse(R"({"text":"again"})"), context())->output, "Echo: again");
  (void)native::NativeClient::close(std::move(*client));
}

}  // namespace
