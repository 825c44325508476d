// `echo` round trips over stdio to server-everything: through NativeClient
// (session worker, operation scope, record reading) beside a bare loop that
// writes the same JSON-RPC request to the same server's stdin and reads its
// answer line, in the same run. The bare loop is the floor of the pipe and
// the server; the ratio is the cost of the client.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <brenvik_mcp/native.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/process/process.hpp>

namespace native = brenvik_mcp::native;
namespace json = platform::json;
using platform::async::CancellationToken;

namespace {

constexpr int kWarmup = 50;
constexpr int kCalls = 1000;

const std::filesystem::path kServer =
    std::filesystem::path(OV_PEERS_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median microseconds per echo through the client.
double ours() {
  platform::async::Runtime runtime;
  native::NativeTransport transport = native::StdioTransport{"node", {kServer.string(), "stdio"}, {}, "/"};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return -1;
  }
  const json::Value arguments = *json::parse(R"({"message":"bench"})");
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = client->call_tool_with_cancel("echo", arguments, CancellationToken::none());
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "echo: %s\n", result.error().message().c_str());
      return -1;
    }
    if (i >= kWarmup) samples.push_back(micros(end - start));
  }
  (void)native::NativeClient::close(std::move(*client));
  return median(samples);
}

// Median microseconds per echo written and read by hand on the pipes.
double baseline() {
  platform::process::Command command("node", {kServer.string(), "stdio"});
  command.stdin_mode = platform::process::Stdio::kPipe;
  command.stderr_mode = platform::process::Stdio::kNull;
  auto child = platform::process::Child::spawn(command);
  if (!child) return -1;
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  const CancellationToken none = CancellationToken::none();
  auto exchange = [&](const std::string& line, bool answer) -> bool {
    if (!in->write_all(line + "\n", none)) return false;
    if (!answer) return true;
    // Skip notifications until the answer (it carries an id).
    for (;;) {
      auto got = out->read_line(16u << 20, none);
      if (!got) return false;
      if (got->find("\"id\"") != std::string::npos) return true;
    }
  };
  if (!exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})",
                true) ||
      !exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false)) {
    return -1;
  }
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                                R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"bench"}}})";
    const auto start = std::chrono::steady_clock::now();
    if (!exchange(request, true)) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (i >= kWarmup) samples.push_back(micros(end - start));
  }
  in->close();
  return median(samples);
}

}  // namespace

int main() {
  if (!std::filesystem::exists(kServer)) {
    std::fprintf(stderr, "server-everything is not installed in testing/peers\n");
    return 1;
  }
  const double base = baseline();
  const double mine = ours();
  if (base <= 0 || mine <= 0) return 1;
  const double ratio = mine / base;
  std::printf("target mcp_stdio_echo: ours=%.1fus baseline=%.1fus ratio=%.2f goal <=1.2 %s\n", mine, base, ratio,
              ratio <= 1.2 ? "ok" : "MISS");
  return 0;
}
