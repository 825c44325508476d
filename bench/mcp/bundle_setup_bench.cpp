// Setting up 5 stdio servers (server-everything) through the configured-server
// bundle (sessions, catalogs, live sources, bindings, statuses) beside the
// same 5 connected and listed through the bare client, one after another in
// both, in the same run. Server start-up dominates both; the ratio is what
// the bundle adds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <brenvik_mcp/native.hpp>
#include <brenvik_tools/mcp/bundle.hpp>
#include <platform/async/runtime.hpp>

namespace native = brenvik_mcp::native;
namespace bundle = brenvik_tools::mcp::bundle;
using platform::async::CancellationToken;

namespace {

constexpr int kServers = 5;
constexpr int kRounds = 7;

const std::filesystem::path kServer =
    std::filesystem::path(OV_PEERS_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

native::NativeTransport transport() { return native::StdioTransport{"node", {kServer.string(), "stdio"}, {}, "/"}; }

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds to set the servers up through the bundle (closing is not timed).
double ours(platform::async::Runtime& runtime) {
  std::vector<bundle::Server> servers;
  for (int i = 0; i < kServers; ++i) servers.push_back({"s" + std::to_string(i), bundle::Native{transport()}, true});
  const auto start = std::chrono::steady_clock::now();
  auto connections = bundle::connect_cancellable(runtime.handle(), std::move(servers), {}, CancellationToken::none(),
                                                 false, "Legacy SSE is unavailable");
  const auto end = std::chrono::steady_clock::now();
  if (!connections) {
    std::fprintf(stderr, "bundle: %s\n", connections.error().c_str());
    return -1;
  }
  (void)bundle::Connections::close(std::move(*connections));
  return millis(end - start);
}

double baseline(platform::async::Runtime& runtime) {
  std::vector<native::NativeClient> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kServers; ++i) {
    auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport(), CancellationToken::none());
    if (!client) return -1;
    if (!client->tool_catalog()) return -1;
    clients.push_back(std::move(*client));
  }
  const auto end = std::chrono::steady_clock::now();
  for (auto& client : clients) (void)native::NativeClient::close(std::move(client));
  return millis(end - start);
}

}  // namespace

int main() {
  if (!std::filesystem::exists(kServer)) {
    std::fprintf(stderr, "server-everything is not installed in testing/peers\n");
    return 1;
  }
  platform::async::Runtime runtime;
  std::vector<double> mine;
  std::vector<double> base;
  for (int round = 0; round < kRounds; ++round) {
    // Alternated, so that a slower phase of the machine hits both alike.
    double b = 0;
    double m = 0;
    if (round % 2 == 0) {
      b = baseline(runtime);
      m = ours(runtime);
    } else {
      m = ours(runtime);
      b = baseline(runtime);
    }
    if (b <= 0 || m <= 0) return 1;
    base.push_back(b);
    mine.push_back(m);
  }
  const double ratio = median(mine) / median(base);
  std::printf("target mcp_bundle_setup: ours=%.0fms baseline=%.0fms ratio=%.2f goal <=1.2 %s\n", median(mine),
              median(base), ratio, ratio <= 1.2 ? "ok" : "MISS");
  return 0;
}
