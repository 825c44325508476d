/*
 * Exercises the legacy MCP SSE client from its URL rules up to a whole session. The rule tests run
 * on literal tables and on a JSON corpus of expected results, with no network. The transport tests
 * serve canned replies from an in-process HTTP server: a GET on /sse must yield an endpoint event,
 * which fixes the URL that later POSTs go to, and only then can messages be received or sent. The
 * last test drives a real node server as a child process and is skipped when its package is not
 * installed.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/sse/legacy_sdk.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/process/process.hpp>
#include <testing_support/http_server.hpp>

namespace legacy = brenvik_mcp::sse::legacy_sdk;
namespace native = brenvik_mcp::native;
namespace ts = testing_support;
using brenvik_mcp::McpError;
using platform::async::CancellationToken;

namespace {

// The server URL steps of opening: reference check, parse, then validate_url.
bool server_url_ok(std::string_view text) {
  if (!legacy::validate_reference(text)) return false;
  auto url = ostrel_http::Url::parse(text);
  if (!url) return false;
  return legacy::validate_url(*url, legacy::explicit_port(text)).has_value();
}

}  // namespace

TEST(LegacyUrlRules, ServerUrls) {
  // Plain http passes only for the loopback spellings listed and with a written port, while https
  // takes another host, with or without a port. User info, even an empty one before "@", and
  // fragments are refused under https too.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"http://localhost:8080/sse", true},
      {"http://127.0.0.1:8080/sse", true},
      {"http://[::1]:8080/sse", true},
      {"http://localhost/sse", false},
      {"http://localhost:80/sse", true},
      {"http://[0:0:0:0:0:0:0:1]:8080/sse", true},
      {"http://LOCALHOST:8080/sse", true},
      {"http://127.0.0.2:8080/sse", false},
      {"http://localhost.:8080/sse", false},
      {"http://example.com:8080/sse", false},
      {"https://example.com/sse", true},
      {"https://example.com:8443/sse", true},
      {"https://user@example.com/sse", false},
      {"https://user:pw@example.com/sse", false},
      {"https://@example.com/sse", false},
      {"https://example.com/sse#", false},
      {"https://example.com/sse#frag", false},
      {"https:\\\\user@example.com/sse", false},
      {"ftp://example.com/sse", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A non-fatal check, so one wrong row does not hide the rows after it; the trace names the
    // text that failed.
    EXPECT_EQ(server_url_ok(c.text), c.ok);
  }
}

TEST(LegacyUrlRules, EndpointData) {
  // Dereferenced without a check because the literals are known to parse. The rows below keep
  // pointers to these two locals, so both must outlive the table.
  const auto server = *ostrel_http::Url::parse("http://localhost:8080/sse");
  const auto secure = *ostrel_http::Url::parse("https://example.com/sse");
  // The data is an owning string because one row is computed: "/" plus 8192 letters is 8193 bytes,
  // one over the limit. Accepted rows show that the result stays on the base's scheme, host and
  // port, whether the data is a path or a full URL.
  struct Case {
    std::string_view name;
    const ostrel_http::Url* base;
    std::string data;
    std::string expected;  // empty: refused
  } cases[] = {
      {"absolute path and query", &server, "/messages?sessionId=abc", "http://localhost:8080/messages?sessionId=abc"},
      {"relative path", &server, "messages?sessionId=abc", "http://localhost:8080/messages?sessionId=abc"},
      {"absolute with port", &server, "http://localhost:8080/messages?sessionId=abc",
       "http://localhost:8080/messages?sessionId=abc"},
      {"absolute without port", &server, "http://localhost/messages", ""},
      {"other origin", &server, "http://127.0.0.1:8080/messages", ""},
      {"network path on http", &server, "//localhost:8080/messages", ""},
      {"empty", &server, "", ""},
      {"leading blank", &server, " /messages", ""},
      {"trailing line feed", &server, "/messages\n", ""},
      {"trailing no-break space", &server, "/messages\xc2\xa0", ""},
      {"too long", &server, "/" + std::string(8192, 'a'), ""},
      {"fragment", &server, "/messages#x", ""},
      {"backslashes and user", &server, "\\\\user@localhost:8080/messages", ""},
      {"at sign in a path", &server, "/a@b", "http://localhost:8080/a@b"},
      {"network path on https", &secure, "//example.com/messages", "https://example.com/messages"},
      {"https other host", &secure, "https://other.example.com/messages", ""},
      {"https other port", &secure, "https://example.com:444/messages", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = legacy::endpoint(*c.base, c.data);
    if (c.expected.empty()) {
      // Fatal on purpose: the next line reads the error, which exists only when the call was
      // refused. A wrongly accepted row therefore ends the test at that row.
      ASSERT_FALSE(got.has_value());
      // Each refused row expects this same text, so the message does not tell which rule refused
      // the data.
      EXPECT_EQ(got.error().message(), "Protocol error: Invalid legacy MCP SSE transport");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->str(), c.expected);
    }
  }
  // Exactly 8192 bytes pass the length rule.
  EXPECT_TRUE(legacy::endpoint(server, "/" + std::string(8191, 'a')).has_value());
}

namespace {

// Builds a streamed reply in which each string becomes one chunk, in order. The strings must carry
// their own blank line, since nothing is added between events.
ts::StreamedReply stream(std::vector<std::string> events, std::string content_type = "text/event-stream") {
  ts::StreamedReply r;
  r.headers.emplace("Content-Type", content_type);
  for (auto& e : events) r.chunks.push_back({std::move(e)});
  return r;
}

// Opens a transport against the given reply and folds the outcome into one string, either the
// error text or "open " and the message URL, so a table can hold success and failure in one
// column. It is called repeatedly on one server, so the newest /sse route has to be the one
// served. The transport is dropped on return.
std::string opened(ts::HttpServer& server, ts::Response response, native::StringMap headers = {}) {
  server.route("GET", "/sse", std::move(response));
  auto t = legacy::LegacySseTransport::connect_with_auth(server.url("/sse"), headers, std::nullopt, CancellationToken::none());
  if (!t) return t.error().message();
  return "open " + (*t)->message_url().str();
}

}  // namespace

// About 2,000 URL texts, IDN hosts included, whose parse, resolution and
// serialisation come from node's WHATWG `URL` (fixtures/url_corpus/generate.mjs
// regenerates them), and whether the transport's rules accept each.
TEST(LegacyUrlRules, OracleCorpus) {
  const std::string path = std::string(OV_FIXTURES_DIR) + "/url_corpus/corpus.json";
  // Binary mode keeps the bytes as they are stored. A missing file gives an empty text, which the
  // checks below turn into a failure that prints the path.
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto corpus = platform::json::parse(text);
  ASSERT_TRUE(corpus.has_value()) << path;
  ASSERT_TRUE(corpus->is_array());
  // Guards against a truncated corpus, which would otherwise pass with little compared.
  ASSERT_GE(corpus->array().size(), 2000u);

  // A missing field and one that is not a string both read as empty, so an entry without a port
  // compares equal to a URL without one.
  auto string_of = [](const platform::json::Value& entry, const char* key) {
    const auto* v = entry.find(key);
    return v != nullptr && v->is_string() ? v->string() : std::string();
  };
  // This URL type parses the web's special schemes only; a text that the
  // standard reads with another scheme may be refused, never read otherwise.
  auto special = [](std::string_view href) {
    for (std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:"}) {
      if (href.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
  };
  // Where the oracle and the URL Standard's own test data disagree: node
  // refuses a host label of invalid Punycode ("xn--a"), which the standard's
  // data accept as written ("https://xn--/"), as this parser does.
  auto oracle_differs = [](std::string_view text) { return text.find("xn--a.") != std::string_view::npos; };
  // Counts the entries where both sides produced a URL; the check after the loop uses it.
  int compared = 0;
  for (const auto& entry : corpus->array()) {
    const bool endpoint = string_of(entry, "kind") == "endpoint";
    const std::string input = string_of(entry, "input");
    // Skipped before anything is counted or checked, so these entries affect neither the parse
    // results nor the acceptance results.
    if (oracle_differs(input)) continue;
    const std::string base = string_of(entry, "base");
    const auto* href = entry.find("href");
    // Each entry has to carry this boolean, because the result of the lookup is used directly.
    const bool accepted = entry.find("accepted")->boolean();
    SCOPED_TRACE((endpoint ? "endpoint <" + input + "> on <" + base + ">" : "server <" + input + ">"));

    // Filled only for endpoint entries, which resolve against a base; server entries stand alone.
    std::optional<ostrel_http::Url> server;
    if (endpoint) {
      auto parsed = ostrel_http::Url::parse(base);
      ASSERT_TRUE(parsed.has_value());
      server = std::move(*parsed);
    }
    auto url = endpoint ? server->join(input) : ostrel_http::Url::parse(input);
    // No href string means the oracle refused the text, so this parser must refuse it too. The
    // streamed url->str() is evaluated only when the expectation fails, that is, when a URL
    // exists.
    if (href == nullptr || !href->is_string()) {
      EXPECT_FALSE(url.has_value()) << "accepted as " << url->str();
    } else if (!url) {
      // A refusal is tolerated only when the expected URL has a scheme outside the list above. For
      // example, refusing a text whose href starts with "https:" fails.
      EXPECT_FALSE(special(href->string())) << url.error().message() << " (expected " << href->string() << ")";
    } else {
      ++compared;
      EXPECT_EQ(url->str(), href->string());
      EXPECT_EQ(url->host(), string_of(entry, "hostname"));
      // An absent port becomes the empty string, the form in which the corpus writes a default
      // port.
      EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", string_of(entry, "port"));
    }

    // Acceptance is checked apart from parsing: a text can resolve properly and still be refused
    // by the transport's rules.
    if (endpoint) {
      auto message = legacy::endpoint(*server, input);
      EXPECT_EQ(message.has_value(), accepted);
      // The href is tested again because the expectation above is non-fatal, so an accepted
      // message may arrive here with no expected text.
      if (message && href != nullptr && href->is_string()) {
        EXPECT_EQ(message->str(), href->string());
      }
    } else {
      EXPECT_EQ(server_url_ok(input), accepted);
    }
  }
  // Keeps the test from passing when the parser refuses nearly everything or the corpus holds
  // mostly refusals.
  EXPECT_GT(compared, 1000);
}

TEST(LegacySseTransport, Opening) {
  ts::HttpServer server;
  const std::string endpoint = "event: endpoint\ndata: /message?sessionId=1\n\n";
  // Derived from the server's own address. The event carries only a path, so this also shows that
  // it is resolved against the /sse URL.
  const std::string opened_at = "open " + server.url("/message?sessionId=1");
  ts::Reply unauthorized;
  unauthorized.status = 401;
  unauthorized.headers.emplace("WWW-Authenticate", "Bearer realm=\"x\"");
  ts::Reply forbidden;
  forbidden.status = 403;
  // The 401 row carries a challenge and must surface as an authentication error, while the bare
  // 403 falls into the general request failure. A stream that ends before its endpoint is a
  // connection failure, unlike an endpoint event with no data, which is a protocol error.
  struct Case {
    std::string_view name;
    ts::Response response;
    native::StringMap headers;
    std::string expected;
  } cases[] = {
      {"endpoint", stream({endpoint}), {}, opened_at},
      {"mixed-case type with charset", stream({endpoint}, "Text/Event-Stream; charset=utf-8"), {},
       opened_at},
      {"events before the endpoint are dropped", stream({"event: message\ndata: {}\n\n", "data: x\n\n", endpoint}), {},
       opened_at},
      {"json type", stream({endpoint}, "application/json"), {}, "Protocol error: Invalid legacy MCP SSE transport"},
      {"ends first", stream({"data: x\n\n"}), {}, "Connection failed: MCP SSE ended before its endpoint"},
      {"endpoint without data", stream({"event: endpoint\n\n"}), {}, "Protocol error: Invalid legacy MCP SSE transport"},
      {"reserved header", stream({endpoint}), {{"ACCEPT", "x"}}, "Protocol error: Invalid legacy MCP SSE transport"},
      {"bad header value", stream({endpoint}), {{"X-A", "a\x7f"}}, "Protocol error: Invalid legacy MCP SSE transport"},
      {"401 challenge", unauthorized, {}, "Authentication required (HTTP 401)"},
      {"403 without challenge", forbidden, {}, "Protocol error: Legacy MCP HTTP request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opened(server, c.response, c.headers), c.expected);
  }
}

TEST(LegacySseTransport, ReceiveRowsAndPostStatus) {
  ts::HttpServer server;
  // The order of the rows matters: the three dropped ones come before the first readable message,
  // and the string id comes before a message that must not be delivered.
  server.route("GET", "/sse",
               stream({"event: endpoint\ndata: /message\n\n",
                       "event: Message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n\n",  // another name: dropped
                       "data: {\"jsonrpc\":\"2.0\"}\n\n",                                   // unreadable, no id: dropped
                       "data: 5\n\n",                                                       // not an object: dropped
                       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
                       "data: {\"jsonrpc\":\"2.0\",\"id\":\"s\",\"result\":{}}\n\n",        // string id: the end
                       "data: {\"jsonrpc\":\"2.0\",\"method\":\"never\"}\n\n"}));
  // A success status other than 202, to show that success alone is not enough.
  ts::Reply ok200;
  ok200.status = 200;
  server.route("POST", "/message", ok200);
  auto t = legacy::LegacySseTransport::connect_with_auth(server.url("/sse"), {}, std::nullopt, CancellationToken::none());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto first = (*t)->receive(CancellationToken::none());
  ASSERT_TRUE(first.has_value());
  // Finding this method in the first result shows that the earlier rows were skipped rather than
  // returned or reported as errors.
  EXPECT_NE(first->text.find("notifications/message"), std::string::npos);
  // The string id ends the stream for the caller, so this call reports closure instead of the
  // "never" message.
  auto second = (*t)->receive(CancellationToken::none());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().get<platform::mcp_client::TransportError>()->kind,
            platform::mcp_client::TransportError::Kind::kClosed);
  // Only 202 accepts a message.
  auto sent = (*t)->send(R"({"jsonrpc":"2.0","method":"x"})", {}, CancellationToken::none());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "Protocol error: Legacy MCP HTTP request failed");
  // The POST did reach the server even after receiving had ended, since it is the last request
  // recorded.
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
}

TEST(EverythingServer, LegacySseSession) {
  const std::filesystem::path peers = OV_PEERS_DIR;
  // The package is optional on a developer's machine, so its absence skips the test instead of
  // failing it.
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/server-everything")) {
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
  }
  platform::process::Command command(
      "node", {"--require", (peers / "loopback.cjs").string(),
               (peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "sse"});
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen number is
  // read from standard error below.
  command.set_env("PORT", "0");
  // Nobody reads this stream, and an undrained pipe could fill and block the child.
  command.stdout_mode = platform::process::Stdio::kNull;
  auto child = platform::process::Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto err = child->take_stderr();
  int port = 0;
  // Bounded by 200 lines, each with its own 20-second deadline, and left as soon as a port is
  // known. End of output or a timeout breaks out with port 0, which the assertion after the loop
  // reports.
  for (int i = 0; i < 200 && port == 0; ++i) {
    auto line = err->read_line(4096, CancellationToken::none(), platform::async::Deadline::after(std::chrono::seconds(20)));
    if (!line) break;
    // The prefix is 10 characters long, so "listening 43121" leaves "43121" to convert.
    if (line->rfind("listening ", 0) == 0) port = std::stoi(line->substr(10));
  }
  ASSERT_GT(port, 0);
  // Declared before the client, so it is destroyed after it.
  platform::async::Runtime runtime;
  native::NativeTransport transport = native::SseTransport{"http://127.0.0.1:" + std::to_string(port) + "/sse", {}};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The negotiated revision is the one that defines the HTTP+SSE transport, which shows the
  // session really used it.
  EXPECT_EQ(client->information()->find("protocolVersion")->string(), "2024-11-05");
  auto echo = client->call_tool_with_cancel("echo", *platform::json::parse(R"({"message":"legacy"})"),
                                            CancellationToken::none());
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(std::get<brenvik_mcp::protocol::TextContent>(echo->content[0]).text, "Echo: legacy");
  // Closing consumes the client, hence the move; nothing may use it afterwards.
  ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
}
