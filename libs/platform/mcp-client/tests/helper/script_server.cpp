// A scripted MCP server over stdio for tests. argv[1] picks the behaviour:
//   legacy:<version>  answers server/discover with -32601, initialize with <version>
//   modern            answers server/discover with 2026-07-28 (no initialize)
//   notify-first      as legacy:2025-11-25, but sends a notification before each answer
//   repeat-cursor     as legacy:2025-11-25, tools/list names the same cursor forever
//   garbage           answers the first message with a line that is not JSON
//   overlong          answers the first message with a 17 MiB line
//   exit              exits at once
//   silent            reads everything and never answers
// Environment (all optional): MCP_TOOLS="a,b" lists exactly those tools on one
// page; MCP_NO_TOOLS=1 announces no tools capability; MCP_LIST_HANG=1 never
// answers tools/list; MCP_LIST_AFTER_FIRST=error|silent answers every
// tools/list after the first with an error or not at all.
// Every message received is appended, one JSON line each, to $MCP_LOG (when set),
// with "start <id>" / "end <id>" lines around tool calls.
//
// Tools (tools/call name): echo {text}, get_env {name}, wait {ms} (answers after ms),
// hang (never answers), changed (sends notifications/tools/list_changed, then
// answers), ask (elicitation/create to the client, answers with its
// action), roots (roots/list to the client), sample (sampling/createMessage),
// mrtr_always, mrtr_empty {n}, mrtr_three, bad_content (an audio item).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>

#include <unistd.h>

#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>

namespace json = platform::json;

namespace {

// Tool threads and the main loop both write to stdout; this keeps each message on a line of its
// own.
std::mutex out_mutex;
std::mutex log_mutex;
std::string mode;
std::string version = "2025-11-25";

void log_line(const std::string& line) {
  const char* path = std::getenv("MCP_LOG");
  if (path == nullptr) return;
  std::lock_guard lock(log_mutex);
  // Opened in append mode and closed again for each line, so a test can read the log while the
  // server runs.
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void write(const json::Value& v) {
  std::lock_guard lock(out_mutex);
  std::string text = json::to_text(v);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // On a pipe stdout is fully buffered, so without the flush the client would wait for an answer
  // still sitting in this process.
  std::fflush(stdout);
}

// Builds an object from key and value pairs; a key given twice keeps the later value. Initializer
// list elements are const, so the values are copied in.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

void respond(const json::Value& id, json::Value result) {
  write(obj({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

void respond_error(const json::Value& id, int code, const std::string& message) {
  write(obj({{"jsonrpc", "2.0"}, {"id", id}, {"error", obj({{"code", code}, {"message", message}})}}));
}

json::Value text_result(const std::string& text) {
  json::Array content;
  content.push_back(obj({{"type", "text"}, {"text", text}}));
  return obj({{"content", json::Value(std::move(content))}});
}

// Requests this server sent to the client, waiting for their answers.
std::mutex pending_mutex;
std::condition_variable pending_cv;
// Keyed by the JSON text of the id, so the request with id 1000 waits for the key "1000". The
// whole message is stored, not just its result.
std::map<std::string, json::Value> answers;
std::atomic<int> next_server_id{1000};

// Sends a request to the client and blocks until `handle` files the answer. It must run on a tool
// thread: the main thread reads stdin, so waiting there would stop the answer from arriving. There
// is no time limit.
json::Value ask_client(const std::string& method, json::Value params) {
  const int id = next_server_id++;
  write(obj({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
  std::unique_lock lock(pending_mutex);
  const std::string key = std::to_string(id);
  // An answer may come in before the lock is taken; the predicate then finds it in the map and
  // does not wait for a notification.
  pending_cv.wait(lock, [&] { return answers.count(key) > 0; });
  json::Value got = answers[key];
  answers.erase(key);
  return got;
}

json::Value elicitation(const std::string& message) {
  return obj({{"mode", "form"}, {"message", message}, {"requestedSchema", obj({{"type", "object"}})}});
}

// A null argument leaves `inputRequests` out altogether, which gives the client a round with
// nothing to answer. The state is sent in both cases.
json::Value input_required(json::Value requests) {
  json::Object o;
  o.insert_or_assign("resultType", "input_required");
  if (!requests.is_null()) o.insert_or_assign("inputRequests", std::move(requests));
  o.insert_or_assign("requestState", "state");
  return json::Value(std::move(o));
}

// Runs on its own detached thread, one per call, so slow tools overlap and the main loop keeps
// reading. The "end" line is logged before the answer is written, so a client that has the answer
// can already find it in the log.
void call_tool(json::Value id, json::Value params) {
  const json::Value* name_v = params.find("name");
  const std::string name = name_v != nullptr && name_v->is_string() ? name_v->string() : "";
  const json::Value* args = params.find("arguments");
  const std::string id_text = json::to_text(id);
  log_line("start " + id_text);
  auto arg = [&](const char* key) -> std::string {
    const json::Value* v = args != nullptr ? args->find(key) : nullptr;
    if (v == nullptr) return "";
    // Numbers come back as their text, so an `ms` of 50 and one of "50" both reach atoi as "50". A
    // missing argument gives an empty string, which atoi turns into 0.
    return v->is_string() ? v->string() : std::string(v->number_text());
  };
  json::Value result;
  if (name == "echo") {
    result = text_result("Echo: " + arg("text"));
  } else if (name == "changed") {
    write(obj({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
    result = text_result("changed");
  } else if (name == "get_env") {
    const char* value = std::getenv(arg("name").c_str());
    result = text_result(value != nullptr ? value : "(unset)");
  } else if (name == "wait") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg("ms").c_str())));
    result = text_result("waited");
  } else if (name == "hang") {
    // Logged as ended although no answer follows, so the log alone does not show that the call was
    // left open.
    log_line("end " + id_text);
    return;
  } else if (name == "ask") {
    json::Value got = ask_client("elicitation/create", elicitation("Continue?"));
    const json::Value* r = got.find("result");
    const json::Value* action = r != nullptr ? r->find("action") : nullptr;
    // Falls back to the whole message when there is no action, so an error answer from the client
    // shows up in the tool's text.
    result = text_result(action != nullptr && action->is_string() ? action->string() : json::to_text(got));
  } else if (name == "roots") {
    result = text_result(json::to_text(ask_client("roots/list", json::Object{})));
  } else if (name == "sample") {
    result = text_result(json::to_text(ask_client("sampling/createMessage", obj({{"messages", json::Array{}}}))));
  } else if (name == "mrtr_always") {
    // Ignores any `inputResponses`, so repeating the call does not finish it and the client has to
    // stop at its own round limit.
    result = input_required(obj({{"q", obj({{"method", "elicitation/create"}, {"params", elicitation("again")}})}}));
  } else if (name == "mrtr_three") {
    // The first call asks three things at once, two elicitations and a roots listing; the repeat
    // with answers returns them as text, so a test can check what was sent under a, b and c.
    const json::Value* responses = params.find("inputResponses");
    if (responses != nullptr) {
      result = text_result(json::to_text(*responses));
    } else {
      json::Object requests;
      requests.insert_or_assign("a", obj({{"method", "elicitation/create"}, {"params", elicitation("a")}}));
      requests.insert_or_assign("b", obj({{"method", "elicitation/create"}, {"params", elicitation("b")}}));
      requests.insert_or_assign("c", obj({{"method", "roots/list"}, {"params", json::Object{}}}));
      result = input_required(json::Value(std::move(requests)));
    }
  } else if (name == "mrtr_empty") {
    // Counts over the life of the process, not per call. With n = 2 the first two requests see 0
    // and 1 and get an empty round, the third sees 2 and gets "done". A later call with the same n
    // is done at once.
    static std::atomic<int> seen{0};
    if (seen++ < std::atoi(arg("n").c_str())) {
      result = input_required(json::Value());
    } else {
      result = text_result("done");
    }
  } else if (name == "bad_content") {
    json::Array content;
    content.push_back(obj({{"type", "text"}, {"text", "x"}}));
    content.push_back(obj({{"type", "audio"}, {"data", "AA=="}, {"mimeType", "audio/wav"}}));
    result = obj({{"content", json::Value(std::move(content))}});
  } else {
    log_line("end " + id_text);
    // -32602 is the JSON-RPC code for invalid params: the method exists, but the tool name does
    // not.
    respond_error(id, -32602, "Unknown tool: " + name);
    return;
  }
  log_line("end " + id_text);
  respond(id, std::move(result));
}

// Runs on the main thread for each parsed message. Everything but `tools/call` is answered before
// the next line is read.
void handle(json::Value message) {
  const json::Value* method_v = message.find("method");
  const json::Value* id_v = message.find("id");
  if (method_v == nullptr) {
    // An answer to one of our requests.
    if (id_v == nullptr) return;
    std::lock_guard lock(pending_mutex);
    // The client must return the id as a number: the string "1000" would be filed with its quotes,
    // and the waiting tool thread would not find it.
    answers[json::to_text(*id_v)] = message;
    pending_cv.notify_all();
    return;
  }
  const std::string method = method_v->string();
  if (id_v == nullptr) return;  // notifications
  const json::Value id = *id_v;
  json::Value params = message.find("params") != nullptr ? *message.find("params") : json::Value(json::Object{});
  // Placed after the returns above, so the extra notification precedes answers to requests and is
  // not sent for incoming notifications or answers.
  if (mode == "notify-first") {
    write(obj({{"jsonrpc", "2.0"},
               {"method", "notifications/message"},
               {"params", obj({{"level", "info"}, {"data", "hello"}})}}));
  }
  if (method == "server/discover") {
    if (mode == "modern") {
      json::Array versions;
      versions.push_back("2026-07-28");
      respond(id, obj({{"supportedVersions", json::Value(std::move(versions))},
                       {"capabilities", obj({{"tools", json::Object{}}})},
                       {"instructions", "Be brief."},
                       {"_meta", obj({{"io.modelcontextprotocol/serverInfo",
                                       obj({{"name", "script"}, {"version", "1.0"}})}})}}));
    } else {
      // Tells the client that this server does not know discovery; the `initialize` branch below
      // serves it instead.
      respond_error(id, -32601, "Method not found");
    }
    return;
  }
  if (method == "initialize") {
    respond(id, obj({{"protocolVersion", version},
                     {"capabilities", std::getenv("MCP_NO_TOOLS") != nullptr
                                          ? json::Value(json::Object{})
                                          : obj({{"tools", obj({{"listChanged", true}})}})},
                     {"serverInfo", obj({{"name", "script"}, {"version", "1.0"}})}}));
    return;
  }
  if (method == "tools/list") {
    // Counts requests, not whole listings: fetching a second page already makes it 2. A plain int
    // is enough since only the main thread gets here.
    static int lists = 0;
    ++lists;
    if (std::getenv("MCP_LIST_HANG") != nullptr) return;
    if (const char* after = std::getenv("MCP_LIST_AFTER_FIRST"); after != nullptr && lists > 1) {
      // Any value other than "silent" selects the error.
      if (std::string(after) == "silent") return;
      respond_error(id, -32603, "listing failed");
      return;
    }
    if (const char* names = std::getenv("MCP_TOOLS")) {
      json::Array listed;
      std::string rest = names;
      // Splits at commas: "a,b" yields "a" with "b" left over, then "b" with nothing left. A
      // trailing comma adds no tool, but two commas in a row add one with an empty name.
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string name = rest.substr(0, comma);
        listed.push_back(obj({{"name", name}, {"description", "tool " + name}, {"inputSchema", obj({{"type", "object"}})}}));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
      respond(id, obj({{"tools", json::Value(std::move(listed))}}));
      return;
    }
    const json::Value* cursor = params.find("cursor");
    const std::string c = cursor != nullptr && cursor->is_string() ? cursor->string() : "";
    auto tool = [](const std::string& name) {
      return obj({{"name", name},
                  {"description", "tool " + name},
                  {"inputSchema", obj({{"type", "object"}})},
                  {"extra", true}});
    };
    json::Array tools;
    json::Object result;
    // The same page and cursor come back whatever cursor was sent, which drives the client into
    // its repeated cursor check.
    if (mode == "repeat-cursor") {
      tools.push_back(tool("t"));
      result.insert_or_assign("tools", json::Value(std::move(tools)));
      // "c1" is not looked at when it returns, because this branch is chosen by mode before the
      // cursor is examined.
      result.insert_or_assign("nextCursor", "c1");
    } else if (c.empty()) {
      tools.push_back(tool("echo"));
      result.insert_or_assign("tools", json::Value(std::move(tools)));
      result.insert_or_assign("nextCursor", "p2");
    } else if (c == "p2") {
      tools.push_back(tool("wait"));
      tools.push_back(tool("hang"));
      result.insert_or_assign("tools", json::Value(std::move(tools)));
      result.insert_or_assign("nextCursor", "p3");
    } else {
      result.insert_or_assign("tools", json::Value(std::move(tools)));
    }
    respond(id, json::Value(std::move(result)));
    return;
  }
  if (method == "tools/call") {
    // Detached because a call may block for good, as `ask_client` does without an answer; nothing
    // joins these threads.
    std::thread(call_tool, id, std::move(params)).detach();
    return;
  }
  if (method == "ping") {
    respond(id, json::Object{});
    return;
  }
  respond_error(id, -32601, "Method not found");
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "legacy:2025-11-25";
  // The prefix is 7 characters long, so "legacy:2025-11-25" leaves "2025-11-25". Other modes keep
  // the default version.
  if (mode.rfind("legacy:", 0) == 0) version = mode.substr(7);
  // Leaves before the pid is logged or any input is read, so the client sees its pipes close.
  if (mode == "exit") return 3;
  log_line("pid " + std::to_string(::getpid()));
  std::string line;
  bool first = true;
  while (std::getline(std::cin, line)) {
    // Logged before the mode checks and the parse, so silent mode and malformed lines still show
    // up in the log.
    log_line(line);
    if (mode == "silent") continue;
    // The message is still handled afterwards, so a regular answer follows the bad line if the
    // client keeps reading.
    if (first && mode == "garbage") {
      std::lock_guard lock(out_mutex);
      std::fputs("this is not json\n", stdout);
      std::fflush(stdout);
    }
    if (first && mode == "overlong") {
      std::lock_guard lock(out_mutex);
      // 17 × 2^20 is 17825792 bytes, one MiB over the 16 MiB named in the stdio transport's error.
      // The newline comes after all of them, so the reader has to give up by length.
      std::string big(17u << 20, 'x');
      std::fwrite(big.data(), 1, big.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    // Cleared before the parse, so a first line that is not JSON still uses up the one bad answer.
    first = false;
    auto parsed = json::parse(line);
    if (!parsed) continue;
    handle(std::move(*parsed));
  }
  // Tool threads may still run: leave without destroying what they use.
  std::fflush(stdout);
  std::_Exit(0);
}
