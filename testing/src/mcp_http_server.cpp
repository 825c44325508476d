/*
 * Answers MCP requests at /mcp with scripted JSON, so that a client can be exercised without a
 * real tool server. The constructor installs the route handlers; they reply from a shared state
 * that the script methods fill and the accessors read back. One mutex guards that state on both
 * sides, so a test may script or inspect the server while requests arrive. A newly scripted reply
 * applies from the next request that takes the lock.
 */
#include "testing_support/mcp_http_server.hpp"

#include <map>
#include <mutex>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace testing_support {

struct McpHttpServer::State {
  std::mutex mutex;
  // Spliced into the reply as it stands, without being parsed, so it has to be valid JSON; the
  // same holds for the results in `calls`.
  std::string tools = "[]";                  // guarded by mutex
  std::map<std::string, std::string> calls;  // tool → result text; guarded by mutex
  std::vector<std::string> called;           // guarded by mutex
  std::size_t sessions = 0;                  // guarded by mutex
  std::size_t ended = 0;                     // guarded by mutex
};

namespace {

Reply mcp_json(int status, std::string body, const std::string& session) {
  Reply reply = Reply::json(std::move(body), status);
  if (!session.empty()) reply.headers.emplace("Mcp-Session-Id", session);
  return reply;
}

}  // namespace

McpHttpServer::McpHttpServer() : state_(std::make_shared<State>()) {
  // The handlers capture this pointer and not the server object, so the state lives for as long as
  // one of them does.
  auto state = state_;
  server_.route("POST", "/mcp", [state](const Request& request) -> Response {
    auto message = platform::json::parse(request.body);
    if (!message) return Reply::text("bad JSON", 400);
    const auto* method = message->find("method");
    const auto* id = message->find("id");
    if (method == nullptr || !method->is_string()) return Reply::text("no method", 400);
    // A JSON-RPC message without an id is a notification: it gets 202 with an empty body and
    // leaves the state untouched.
    if (id == nullptr) return Reply::text("", 202);
    // Writing the parsed id back as JSON keeps its type: 7 stays a number and "7" keeps its
    // quotes.
    const std::string id_text = platform::json::to_text(*id);
    std::lock_guard lock(state->mutex);
    const std::string session = request.header("Mcp-Session-Id").value_or("");
    auto result = [&](const std::string& body, const std::string& session_id) {
      return mcp_json(200, R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"result":)" + body + "}", session_id);
    };
    const std::string& name = method->string();
    if (name == "initialize") {
      // Counted before the id is built, so the first client gets "session-1". Later replies echo
      // the session header they were sent, unchecked.
      ++state->sessions;
      return result(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                    R"("serverInfo":{"name":"scripted","version":"1"}})",
                    "session-" + std::to_string(state->sessions));
    }
    if (name == "tools/list") return result(R"({"tools":)" + state->tools + "}", session);
    if (name == "tools/call") {
      const auto* params = message->find("params");
      const auto* tool = params != nullptr ? params->find("name") : nullptr;
      const auto* arguments = params != nullptr ? params->find("arguments") : nullptr;
      // Recorded before the tool is looked up, so calls() also shows the arguments of a call to an
      // unknown tool, and "null" where there were none.
      state->called.push_back(arguments != nullptr ? platform::json::to_text(*arguments) : "null");
      auto found = tool != nullptr && tool->is_string() ? state->calls.find(tool->string()) : state->calls.end();
      if (found == state->calls.end()) {
        return mcp_json(
            200, R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"error":{"code":-32602,"message":"Unknown tool"}})",
            session);
      }
      return result(found->second, session);
    }
    return result("{}", session);
  });
  // A 405 tells the client that this endpoint offers no event stream.
  server_.route("GET", "/mcp", Reply::text("", 405));
  server_.route("DELETE", "/mcp", [state](const Request&) -> Response {
    std::lock_guard lock(state->mutex);
    ++state->ended;
    return Reply::text("", 200);
  });
}

McpHttpServer::~McpHttpServer() = default;

void McpHttpServer::script_tools(std::string tools_json) {
  std::lock_guard lock(state_->mutex);
  state_->tools = std::move(tools_json);
}

void McpHttpServer::script_call(std::string tool, std::string result_json) {
  std::lock_guard lock(state_->mutex);
  state_->calls[std::move(tool)] = std::move(result_json);
}

std::string McpHttpServer::url(std::string_view path) const { return origin() + std::string(path); }

std::string McpHttpServer::origin() const {
  // Dropping the final slash lets url() append a path that brings its own.
  std::string base = server_.url("/");
  base.pop_back();
  return base;
}

std::vector<Request> McpHttpServer::requests() const { return server_.requests(); }

std::vector<std::string> McpHttpServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->called;
}

std::size_t McpHttpServer::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

std::size_t McpHttpServer::ended_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace testing_support
