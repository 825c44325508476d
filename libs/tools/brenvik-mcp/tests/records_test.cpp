/*
 * Pins down how JSON text becomes transport settings, tool call results and tool descriptions, and
 * which input is refused with which message. The first two are driven by tables of named cases,
 * followed by a few direct checks on single fields; tool descriptions are checked directly.
 * Transport settings go both ways: accepted text is read, written again and compared with the
 * expected output, while the other records are only read. The tests need no server and share no
 * state, so they can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/protocol.hpp>
#include <platform/json/parse.hpp>

namespace native = brenvik_mcp::native;
namespace protocol = brenvik_mcp::protocol;

TEST(NativeTransportJson, ReadsWritesAndRefuses) {
  // One row per input. A row with expected output must be read and written back; a row without it
  // must be refused, with the error fragment somewhere in the message.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view written;  // empty: refused
    std::string_view error = {};
  } cases[] = {
      {"stdio round trip", R"({"type":"stdio","command":"node","args":[],"env":{},"cwd":"/work"})",
       R"({"type":"stdio","command":"node","args":[],"env":{},"cwd":"/work"})"},
      {"type last", R"({"command":"node","args":["a"],"env":{"K":"v"},"cwd":"/w","type":"stdio"})",
       R"({"type":"stdio","command":"node","args":["a"],"env":{"K":"v"},"cwd":"/w"})"},
      {"unknown member dropped", R"({"type":"http","url":"https://x","headers":{},"timeout":5})",
       R"({"type":"http","url":"https://x","headers":{}})"},
      {"other kind's field ignored", R"({"type":"sse","url":"https://x","headers":{"A":"b"},"cwd":"/"})",
       R"({"type":"sse","url":"https://x","headers":{"A":"b"}})"},
      {"later duplicate header wins", R"({"type":"http","url":"u","headers":{"A":"1","A":"2"}})",
       R"({"type":"http","url":"u","headers":{"A":"2"}})"},
      {"no headers", R"({"type":"http","url":"https://x"})", "", "missing field `headers`"},
      {"first missing named", R"({"type":"stdio","command":"x","env":{}})", "", "missing field `args`"},
      {"no type", R"({"url":"x","headers":{}})", "", "missing field `type`"},
      {"type twice", R"({"type":"http","type":"http","url":"x","headers":{}})", "", "duplicate field `type`"},
      {"capitalised kind", R"({"type":"Stdio"})", "", "unknown variant `Stdio`, expected one of `sse`, `stdio`, `http`"},
      {"SSE", R"({"type":"SSE"})", "", "unknown variant `SSE`, expected one of `sse`, `stdio`, `http`"},
      {"numeric header", R"({"type":"http","url":"x","headers":{"A":1}})", "", "invalid type: integer `1`, expected a string"},
      {"null env value", R"({"type":"stdio","command":"x","args":[],"env":{"A":null},"cwd":"/"})", "",
       "invalid type: null, expected a string"},
      {"bare string", R"("stdio")", "", "expected internally tagged enum NativeTransport"},
      {"null", "null", "", "expected internally tagged enum NativeTransport"},
  };
  // The rows fix how repeated keys are treated: a second "type" is an error, but a second header
  // "A" replaces the first, so "1" then "2" is written as "2". They also fix that missing fields
  // are reported one at a time: with both args and cwd absent, the message names args.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = native::read_transport(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(read.has_value());
      // A substring search, so a fragment may leave out the rest of the message. An empty fragment
      // would match whatever the message says, so a refused row needs its own text.
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    auto written = native::write_transport(*read);
    ASSERT_TRUE(written.has_value());
    // Compared as text and not as parsed JSON, so member order counts: "type" is written first
    // even when the input had it last, and unknown members such as "timeout" are gone.
    EXPECT_EQ(*written, c.written);
  }
  // The byte 0xff cannot occur in UTF-8, and a JSON string could not carry this working directory
  // faithfully. Writing therefore has to fail, although the value itself can be built.
  native::NativeTransport bad = native::StdioTransport{"node", {}, {}, std::string("/tmp/\xff")};
  auto refused = native::write_transport(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ProtocolRecords, ToolCallResults) {
  // Here the flag and not an empty string marks a refused row. The audio row shows that one
  // unknown item discards the whole result, including the valid text item before it.
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::string_view error = {};
  } cases[] = {
      {"isError absent", R"({"content":[{"type":"text","text":"hi"}]})", true},
      {"empty content", R"({"content":[],"isError":true})", true},
      {"extra keys skipped", R"({"content":[],"structuredContent":{},"_meta":{}})", true},
      {"image", R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"}]})", true},
      {"resource with only a blob", R"({"content":[{"type":"resource","resource":{"uri":"x:/a","blob":"AA=="}}]})", true},
      {"audio fails everything", R"({"content":[{"type":"text","text":"a"},{"type":"audio","data":"","mimeType":"a"}]})",
       false, "unknown variant `audio`, expected one of `text`, `image`, `resource`"},
      {"resource_link fails", R"({"content":[{"type":"resource_link","uri":"x"}]})", false, "unknown variant `resource_link`"},
      {"missing content", R"({"isError":false})", false, "missing field `content`"},
      {"isError null", R"({"content":[],"isError":null})", false, "invalid type: null"},
      {"duplicate key", R"({"content":[],"content":[]})", false, "duplicate field `content`"},
      {"image without mimeType", R"({"content":[{"type":"image","data":"AA=="}]})", false, "missing field `mimeType`"},
      {"not an object", R"([])", false, "struct ToolCallResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = protocol::read_call_result_text(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    // EXPECT_EQ lets the test go on after a mismatch, so the second condition keeps error() from
    // being asked of a result that was read successfully.
    if (!c.ok && !read.has_value()) {
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
  auto blob = protocol::read_call_result_text(R"({"content":[{"type":"resource","resource":{"uri":"x:/a","blob":"AA=="}}]})");
  // std::get throws if the item was read as another alternative, so this line also checks the type
  // chosen for "resource".
  const auto& item = std::get<protocol::ResourceItem>(blob->content[0]);
  // A resource with only a blob leaves text unset instead of making it an empty string, so callers
  // can tell the two apart.
  EXPECT_FALSE(item.resource.text.has_value());
  EXPECT_EQ(item.resource.blob, "AA==");
  // An absent isError reads as false, whereas an explicit null is refused in the table above.
  EXPECT_FALSE(protocol::read_call_result_text(R"({"content":[]})")->is_error);
}

TEST(ProtocolRecords, McpTool) {
  // A null description counts as absent here, unlike a null isError in a call result, and the
  // unknown member "x" is skipped. The parse result is dereferenced unchecked, which holds only
  // while these literals are valid JSON.
  auto tool = protocol::read_tool(*platform::json::parse(R"({"name":"echo","description":null,"x":1})"));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->name, "echo");
  EXPECT_FALSE(tool->description.has_value());
  EXPECT_FALSE(tool->input_schema.has_value());
  auto missing = protocol::read_tool(*platform::json::parse(R"({"description":"d"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `name`");
  // A number is not converted to a string: the name 3 is refused and does not become "3".
  EXPECT_FALSE(protocol::read_tool(*platform::json::parse(R"({"name":3})")).has_value());
}
