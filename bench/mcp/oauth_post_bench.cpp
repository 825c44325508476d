// 1,000 JSON-RPC posts to a loopback MCP endpoint through the OAuth bearer
// layer (token from the manager's memory, the record seeded on disk) beside
// the same posts with a fixed "authorization" header, in the same run. The
// ratio is the cost of the OAuth client per request.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <brenvik_mcp/native_http.hpp>
#include <brenvik_mcp/native_oauth/http_adapter.hpp>
#include <brenvik_mcp/native_oauth/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/mcp_client/oauth_support.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>

namespace oauth = platform::mcp_client::oauth;
using platform::async::CancellationToken;

namespace {

constexpr int kPosts = 1000;
constexpr int kRounds = 5;
const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Gives the milliseconds for the whole batch of kPosts posts, not for one; the posts go out one
// after another. The first post without a value ends the batch with -1, which main recognises by
// its sign.
double run(platform::mcp_client::StreamableHttpClient& client, const std::string& url,
           const platform::mcp_client::HeaderList& headers) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPosts; ++i) {
    auto answer = client.post_message(url, std::nullopt, kBody, headers, CancellationToken::none());
    if (!answer) {
      std::fprintf(stderr, "post: %s\n", answer.error().chain().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  testing_support::HttpServer server;
  server.route("POST", "/mcp", [](const testing_support::Request& request) -> testing_support::Response {
    // Both sides have to present exactly this value, so the token in the seeded credentials and
    // the one in the fixed header must change together with it.
    if (request.header("Authorization") != "Bearer bench-token") return testing_support::Reply::text("", 401);
    return testing_support::Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  const std::string url = server.url("/mcp");
  auto store = std::make_shared<brenvik_mcp::native_oauth::Store>(dir.path(), url, runtime.handle());
  oauth::StoredCredentials credentials;
  credentials.client_id = "bench";
  credentials.token_response = *platform::json::parse(R"({"access_token":"bench-token","token_type":"Bearer"})");
  // The record has to be saved before the manager is initialised below, since the store is where
  // the manager gets its token; /mcp is the only route registered here, so nothing on this server
  // hands out a new one.
  if (!store->save_credentials(credentials, CancellationToken::none())) return 1;
  auto http = brenvik_mcp::native_oauth::http_adapter::Http::make();
  if (!http) return 1;
  auto manager = std::make_shared<oauth::OAuthManager>(store, *http, runtime.handle(),
                                                       oauth::ManagerConfig{server.url("/token"), std::nullopt});
  if (!manager->initialise(CancellationToken::none())) return 1;

  auto plain = brenvik_mcp::native_http::client_object(*brenvik_mcp::native_http::HttpClient::identity());
  // Built over the same client object that the baseline posts through, so the two runs differ only
  // in the bearer layer and in who supplies the header.
  auto authorized = oauth::with_bearer(plain, manager);
  const platform::mcp_client::HeaderList fixed = {{"authorization", "Bearer bench-token"}};

  std::vector<double> ours, baseline;
  for (int round = 0; round < kRounds; ++round) {
    baseline.push_back(run(*plain, url, fixed));
    ours.push_back(run(*authorized, url, {}));
  }
  // Has to come before the division: a -1 from any round is the smallest value in its vector, so
  // one failed batch out of ten is enough to end with exit code 1 and no ratio.
  if (std::min(*std::min_element(ours.begin(), ours.end()), *std::min_element(baseline.begin(), baseline.end())) < 0) {
    return 1;
  }
  std::sort(ours.begin(), ours.end());
  std::sort(baseline.begin(), baseline.end());
  // With five rounds this is index 2, the third smallest; kRounds has to stay odd for it to be the
  // exact middle.
  const double o = ours[kRounds / 2];
  const double b = baseline[kRounds / 2];
  const double ratio = o / b;
  std::printf("target oauth_post: ours=%.1fms baseline=%.1fms ratio=%.3f goal <=1.1 %s\n", o, b, ratio,
              ratio <= 1.1 ? "ok" : "MISS");
  return 0;
}
