// Time to the first token of one answer, on the same loopback chat script.
//
//   ours:     AccessModel::generate on a file-vault profile: each call reads
//             the connection document and the credential records, builds a
//             native provider, checks it, and forwards the request
//   baseline: OpenAICompatibleProvider::native built once for the same
//             endpoint, model and key, its generate alone
//
// Both read their stream to the first item. The figure is the median of many
// alternating calls, in milliseconds; the target: ours within 2 ms of the baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <brenvik_provider/openai_compatible.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access/bound_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Token = platform::async::CancellationToken;
constexpr int kCalls = 200;

// Milliseconds from the call to the stream's first item.
double first_token_ms(const brenvik_provider::LanguageModel& model) {
  const auto start = Clock::now();
  auto stream = model.generate({brenvik_message::conversation::Message::user("hi")}, {}, Token::none());
  if (!stream) {
    std::fprintf(stderr, "generate failed: %s\n", stream.error().message().c_str());
    return -1;
  }
  (void)(*stream)->next(Token::none());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  platform::log::Capture quiet(platform::log::Level::kError);
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  testing_support::account_service::AccountService service;
  service.require_key("ov_bench_key");
  ostrel_vovi::native_access::ServiceSettings settings = ostrel_vovi::native_access::ServiceSettings::hosted();
  settings.hosted_endpoint = service.api_base();
  auto profile =
      ostrel_vovi::native_access::AccessProfile::open_with_file_vault(dir.path(), runtime.handle(), settings);
  if (!profile) return std::fprintf(stderr, "%s\n", profile.error().c_str()), 1;
  auto connection = (*profile)->connect_ostrel("ov_bench_key", Token::none());
  if (!connection) return std::fprintf(stderr, "%s\n", connection.error().c_str()), 1;
  const std::string model_id = connection->models.front().id;
  auto bound = (*profile)->bound_model(connection->id, model_id, Token::none());
  if (!bound) return std::fprintf(stderr, "%s\n", bound.error().c_str()), 1;
  auto direct = brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(
      service.api_base(), std::string("ov_bench_key"),
      ostrel_vovi::native_access::model_info(connection->models.front()));
  if (!direct) return std::fprintf(stderr, "%s\n", direct.error().message().c_str()), 1;

  for (int i = 0; i < 10; ++i) {  // warm connections and caches
    first_token_ms(**bound);
    first_token_ms(**direct);
  }
  std::vector<double> ours, baseline;
  for (int i = 0; i < kCalls; ++i) {
    ours.push_back(first_token_ms(**bound));
    baseline.push_back(first_token_ms(**direct));
  }
  const double o = median(ours);
  const double b = median(baseline);
  const bool ok = o <= b + 2.0;
  std::printf("target access_model_first_token: ours=%.3fms baseline=%.3fms ratio=%.2f goal <=baseline+2ms %s\n", o,
              b, b > 0 ? o / b : 0.0, ok ? "ok" : "MISS");
  return 0;
}
