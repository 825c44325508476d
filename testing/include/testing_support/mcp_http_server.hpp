#pragma once
// A scripted MCP server on streamable HTTP, at "/mcp" of a loopback
// HttpServer: it answers "initialize" (one session id per initialisation),
// "tools/list" with the scripted tool list and "tools/call" with the result
// scripted for the called tool (a JSON-RPC error for a tool without one);
// notifications get 202, GET 405 and DELETE (the session's end) 200.
//
//   testing_support::McpHttpServer mcp;
//   mcp.script_tools(R"([{"name":"web_search_exa","inputSchema":{"type":"object"}}])");
//   mcp.script_call("web_search_exa", R"({"content":[{"type":"text","text":"found"}]})");
//   connect to mcp.url("/mcp?tools=web_search_exa");
//   mcp.calls();          // the "arguments" of every tools/call, as JSON text
//   mcp.requests();       // every request, its query string included
//
// Thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing_support/http_server.hpp"

namespace testing_support {

class McpHttpServer {
 public:
  McpHttpServer();
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // The "tools" array of the tools/list answer (JSON text); empty by default.
  void script_tools(std::string tools_json);
  // The "result" object every call of `tool` gets (JSON text).
  void script_call(std::string tool, std::string result_json);

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  std::vector<Request> requests() const;
  // The "arguments" of every tools/call, in order, as compact JSON text.
  std::vector<std::string> calls() const;
  // How many sessions were initialised, and how many were ended by DELETE.
  std::size_t sessions() const;
  std::size_t ended_sessions() const;

  HttpServer& server() { return server_; }

  struct State;

 private:
  HttpServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
