#include "testing_support/webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/crypto/base64.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace testing_support {

namespace {

using platform::async::CancellationToken;
namespace json = platform::json;

// A port free on 127.0.0.1 right now (the driver binds it next).
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// One client for the process, never destroyed (its thread outlives the tests).
ostrel_http::Client& client() {
  static auto* c = new ostrel_http::Client(*ostrel_http::Client::create());
  return *c;
}

// A process as /proc names it: its id and its start time (field 22 of its
// stat), so that a reused id is not taken for it.
struct Started {
  pid_t pid = 0;
  std::string start;
};

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (field 3, the state, first); none once the process is gone.
std::optional<std::vector<std::string>> stat_fields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// Every process below `root` that still runs: children, their children…
std::vector<Started> descendants(pid_t root) {
  std::vector<std::pair<Started, pid_t>> all;  // with the parent's id
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(name);
    if (!fields || (*fields)[0] == "Z") continue;
    all.push_back({Started{static_cast<pid_t>(std::stol(name)), (*fields)[19]},
                   static_cast<pid_t>(std::stol((*fields)[1]))});
  }
  std::vector<Started> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [process, ppid] : all) {
      if (ppid != parent) continue;
      found.push_back(process);
      parents.push_back(process.pid);
    }
  }
  return found;
}

// Gone, a zombie (its files, locks included, are closed), or its id reused.
bool ended(const Started& process) {
  const auto fields = stat_fields(std::to_string(process.pid));
  return !fields || (*fields)[0] == "Z" || (*fields)[19] != process.start;
}

}  // namespace

tl::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(const Env& env) {
  std::unique_ptr<WebDriver> self(new WebDriver());
  self->port_ = free_port();
  if (self->port_ == 0) return tl::unexpected(std::string("no free port"));
  platform::process::Command command("WebKitWebDriver",
                                     {"--port=" + std::to_string(self->port_), "--host=127.0.0.1"});
  command.env = env;
  command.stdout_mode = platform::process::Stdio::kNull;
  command.stderr_mode = platform::process::Stdio::kInherit;
  auto child = platform::process::Child::spawn(command);
  if (!child) return tl::unexpected("WebKitWebDriver could not start: " + child.error().message());
  self->driver_.emplace(std::move(*child));
  // Ready when it answers its status.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (self->call("GET", "/status", std::nullopt)) return self;
    if (self->driver_->try_wait()) return tl::unexpected(std::string("WebKitWebDriver ended at start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tl::unexpected(std::string("WebKitWebDriver did not answer"));
}

WebDriver::~WebDriver() {
  if (!session_.empty()) (void)delete_session();
  if (driver_) (void)driver_->terminate(platform::async::Deadline::after(platform::async::Clock::real(),
                                                                         std::chrono::seconds(5)));
}

tl::expected<json::Value, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                       const std::optional<json::Value>& body,
                                                       std::chrono::seconds timeout) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  ostrel_http::Request request = method == "GET"    ? ostrel_http::Request::get(url)
                                 : method == "POST" ? ostrel_http::Request::post(url)
                                                    : ostrel_http::Request::del(url);
  if (body) request.json(json::to_text(*body));
  request.timeout(timeout);
  auto response = client().execute(std::move(request), CancellationToken::none());
  if (!response) return tl::unexpected(response.error().message());
  std::string text;
  while (true) {
    auto chunk = response->body().next(CancellationToken::none());
    if (!chunk) return tl::unexpected(chunk.error().message());
    if (!*chunk) break;
    text += **chunk;
  }
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected("not JSON: " + text);
  const json::Value* value = parsed->find("value");
  if (response->status() != 200) {
    // The driver's error code ("element click intercepted") and its message,
    // which may be empty.
    const json::Value* error = value != nullptr ? value->find("error") : nullptr;
    const json::Value* message = value != nullptr ? value->find("message") : nullptr;
    std::string why = "HTTP " + std::to_string(response->status());
    if (error != nullptr && error->is_string()) why += " " + error->string();
    why += ": ";
    why += message != nullptr && message->is_string() ? message->string() : text;
    return tl::unexpected(why);
  }
  return value != nullptr ? *value : json::Value();
}

tl::expected<json::Value, std::string> WebDriver::new_session(const std::string& binary,
                                                              const std::vector<std::string>& args) {
  json::Array arg_values;
  for (const auto& a : args) arg_values.push_back(json::Value(a));
  json::Value options = json::Object();
  options.object().insert_or_assign("binary", binary);
  options.object().insert_or_assign("args", json::Value(std::move(arg_values)));
  json::Value always = json::Object();
  always.object().insert_or_assign("webkitgtk:browserOptions", std::move(options));
  json::Value capabilities = json::Object();
  capabilities.object().insert_or_assign("alwaysMatch", std::move(always));
  json::Value body = json::Object();
  body.object().insert_or_assign("capabilities", std::move(capabilities));
  auto value = call("POST", "/session", body);
  if (!value) return value;
  const json::Value* id = value->find("sessionId");
  if (id == nullptr || !id->is_string()) return tl::unexpected(std::string("no session id"));
  session_ = id->string();
  return value;
}

tl::expected<void, std::string> WebDriver::delete_session() {
  if (session_.empty()) return {};
  // WebKitWebDriver answers before the program it started has ended (it kills
  // it, and the program's web processes end after it): the session ends when
  // they have, so that a next one does not meet their profile lock or storage.
  const std::vector<Started> running = driver_ ? descendants(driver_->pid()) : std::vector<Started>{};
  // The driver ends the program but may answer "no such window", as the
  // window went with it: any answer ends the session.
  (void)call("DELETE", "/session/" + session_, std::nullopt);
  session_.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const auto& process : running) {
    while (!ended(process)) {
      if (std::chrono::steady_clock::now() >= until)
        return tl::unexpected("the program's process " + std::to_string(process.pid) + " did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}

tl::expected<std::string, std::string> WebDriver::url() {
  auto value = call("GET", "/session/" + session_ + "/url", std::nullopt);
  if (!value) return tl::unexpected(value.error());
  if (!value->is_string()) return tl::unexpected(std::string("url is not a text"));
  return value->string();
}

tl::expected<json::Value, std::string> WebDriver::execute(const std::string& script, json::Array args) {
  json::Value body = json::Object();
  body.object().insert_or_assign("script", script);
  body.object().insert_or_assign("args", json::Value(std::move(args)));
  return call("POST", "/session/" + session_ + "/execute/sync", body);
}

tl::expected<void, std::string> WebDriver::click(const std::string& css) {
  json::Value find = json::Object();
  find.object().insert_or_assign("using", "css selector");
  find.object().insert_or_assign("value", css);
  auto element = call("POST", "/session/" + session_ + "/element", find);
  if (!element) return tl::unexpected(element.error());
  if (!element->is_object() || element->object().empty()) return tl::unexpected(std::string("no element"));
  const std::string id = element->object()[0].value().string();
  auto clicked = call("POST", "/session/" + session_ + "/element/" + id + "/click", json::Value(json::Object()));
  if (!clicked) return tl::unexpected(clicked.error());
  return {};
}

tl::expected<void, std::string> WebDriver::send_keys(const std::string& css, const std::string& keys) {
  json::Value find = json::Object();
  find.object().insert_or_assign("using", "css selector");
  find.object().insert_or_assign("value", css);
  auto element = call("POST", "/session/" + session_ + "/element", find);
  if (!element) return tl::unexpected(element.error());
  if (!element->is_object() || element->object().empty()) return tl::unexpected(std::string("no element"));
  const std::string id = element->object()[0].value().string();
  json::Value text = json::Object();
  text.object().insert_or_assign("text", keys);
  auto sent = call("POST", "/session/" + session_ + "/element/" + id + "/value", text);
  if (!sent) return tl::unexpected(sent.error());
  return {};
}

tl::expected<void, std::string> WebDriver::set_window_size(int width, int height) {
  json::Value rect = json::Object();
  rect.object().insert_or_assign("width", json::Value(static_cast<std::int64_t>(width)));
  rect.object().insert_or_assign("height", json::Value(static_cast<std::int64_t>(height)));
  auto set = call("POST", "/session/" + session_ + "/window/rect", rect);
  if (!set) return tl::unexpected(set.error());
  return {};
}

tl::expected<std::string, std::string> WebDriver::screenshot() {
  auto value = call("GET", "/session/" + session_ + "/screenshot", std::nullopt, std::chrono::seconds(20));
  if (!value) return tl::unexpected(value.error());
  if (!value->is_string()) return tl::unexpected(std::string("the screenshot is not a text"));
  auto bytes = platform::crypto::base64_decode_public(value->string());
  if (!bytes) return tl::unexpected(std::string("the screenshot is not base64"));
  return std::string(bytes->begin(), bytes->end());
}

bool WebDriver::wait_for(const std::string& script, const json::Value& want, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    auto got = execute(script);
    if (got && *got == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace testing_support
