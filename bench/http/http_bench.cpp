// Figures of the HTTP layer, each beside its baseline in the same run:
// - event-stream decoding of 50 MB of small data events vs a plain memchr
//   line splitter over the same bytes (target: within 3x);
// - a 200 MB loopback body streamed through the client vs a libcurl easy
//   transfer of the same URL in this process, best of five rounds each
//   (target: within 1.5x);
// - cancel-to-return latency of a silent body (reported).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <curl/curl.h>

#include "ostrel_http/client.hpp"
#include "ostrel_http/event_stream.hpp"
#include "platform/async/cancellation.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread: a figure that other work on a busy machine
// does not inflate.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void target(const char* name, double ours, double baseline, double ratio, const char* op, double goal, bool ok) {
  std::printf("target %s: ours=%.3f baseline=%.3f ratio=%.2f goal %s%.1f %s\n", name, ours, baseline, ratio, op, goal,
              ok ? "ok" : "MISS");
}

std::string recorded_stream(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += "data: {\"choices\":[{\"delta\":{\"content\":\"tok";
    out += std::to_string(i++ % 1000);
    out += "\"}}]}\n\n";
  }
  return out;
}

// Counts lines the way a minimal reader would: memchr for LF, carrying a
// partial line between chunks.
std::size_t memchr_lines(const std::string& text, std::size_t chunk) {
  std::size_t lines = 0;
  std::string carry;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const char* p = text.data() + at;
    const char* end = text.data() + std::min(text.size(), at + chunk);
    while (p < end) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (hit == nullptr) {
        carry.append(p, end);
        break;
      }
      const char* nl = static_cast<const char*>(hit);
      if (!carry.empty()) carry.clear();
      ++lines;
      p = nl + 1;
    }
  }
  return lines;
}

void bench_event_stream() {
  const std::string text = recorded_stream(50u * 1024 * 1024);
  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  constexpr std::size_t kChunk = 64 * 1024;
  double best_ours = 1e9;
  double best_base = 1e9;
  std::size_t events = 0;
  std::size_t lines = 0;
  for (int round = 0; round < 7; ++round) {
    double start = thread_seconds();
    lines = memchr_lines(text, kChunk);
    best_base = std::min(best_base, thread_seconds() - start);

    start = thread_seconds();
    ostrel_http::EventStreamReader reader;
    struct Counter final : ostrel_http::EventSink {
      std::size_t events = 0;
      std::size_t bytes = 0;
      void on_event(const ostrel_http::EventView& event) override {
        ++events;
        bytes += event.data ? event.data->size() : 0;
      }
    } counter;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      if (!reader.push(std::string_view(text).substr(at, kChunk), counter)) break;
    }
    events = counter.events;
    reader.finish();
    best_ours = std::min(best_ours, thread_seconds() - start);
  }
  const double ours = mb / best_ours;
  const double base = mb / best_base;
  std::printf("event-stream decode (thread CPU time): %zu events, %.1f MB/s; memchr split: %zu lines, %.1f MB/s\n", events, ours, lines,
              base);
  target("sse_decode_mb_per_s", ours, base, base / ours, "<=", 3.0, base / ours <= 3.0);
}

// The same transfer with a bare libcurl easy handle: the bytes are counted and
// dropped, as the client's reader does.
std::size_t easy_transfer(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 0;
  std::size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* user) {
    *static_cast<std::size_t*>(user) += size * count;
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(easy) != CURLE_OK) received = 0;
  curl_easy_cleanup(easy);
  return received;
}

void bench_loopback(ModelServer& server) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kCount = 3200;  // 200 MiB
  Reply big;
  big.with_length = true;
  big.headers.emplace_back("Content-Type", "application/octet-stream");
  big.chunks.push_back({std::string(kChunk, 'x'), {}, kCount});
  server.set_models(big);
  const std::string url = server.base_url() + "/models";
  const double mb = static_cast<double>(kChunk * kCount) / (1024.0 * 1024.0);

  auto client = ostrel_http::Client::create();
  if (!client) {
    std::printf("cannot create the client: %s\n", client.error().message().c_str());
    return;
  }
  platform::async::CancellationToken token;
  double best_ours = 1e9;
  double best_curl = 1e9;
  auto ours = [&] {
    const auto start = Clock::now();
    auto response = client->execute(ostrel_http::Request::get(url), token);
    std::size_t received = 0;
    if (response) {
      while (true) {
        auto chunk = response->body().next(token);
        if (!chunk || !chunk->has_value()) break;
        received += (*chunk)->size();
      }
    }
    if (received != kChunk * kCount) std::printf("client received %zu bytes\n", received);
    best_ours = std::min(best_ours, seconds_since(start));
  };
  auto curl = [&] {
    const auto start = Clock::now();
    const std::size_t easy_received = easy_transfer(url);
    if (easy_received != kChunk * kCount) std::printf("libcurl received %zu bytes\n", easy_received);
    best_curl = std::min(best_curl, seconds_since(start));
  };
  // A transfer's time swings by a factor of two or three with the machine's
  // load, as the reader's and the transfer's threads are scheduled: the best
  // of fifteen rounds, the two sides taking turns going first.
  for (int round = 0; round < 15; ++round) {
    if (round % 2 == 0) {
      ours();
      curl();
    } else {
      curl();
      ours();
    }
  }
  std::printf("loopback 200 MiB: client %.1f MB/s, libcurl easy %.1f MB/s\n", mb / best_ours, mb / best_curl);
  target("loopback_body_seconds", best_ours, best_curl, best_ours / best_curl, "<=", 1.5, best_ours / best_curl <= 1.5);
}

void bench_cancel(ModelServer& server) {
  auto client = ostrel_http::Client::create();
  if (!client) return;
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    Reply stalled = Reply::event_stream({"data: one\n\n"});
    stalled.end = Reply::End::kStall;
    server.enqueue_chat(stalled);
    platform::async::CancellationToken token;
    auto response = client->execute(ostrel_http::Request::post(server.base_url() + "/chat/completions").json("{}"), token);
    if (!response || !response->body().next(token)) continue;
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancelled_at = Clock::now();
      token.cancel();
    });
    auto next = response->body().next(token);
    const auto returned = Clock::now();
    canceller.join();
    latencies.push_back(std::chrono::duration<double, std::micro>(returned - cancelled_at).count());
    // The server thread stays in the stall until told: free it for the next round.
    server.release_stalls();
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  std::printf("cancel-to-return latency: median %.0f us, max %.0f us over %zu runs\n", latencies[latencies.size() / 2],
              latencies.back(), latencies.size());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_event_stream();
  auto server = ModelServer::start();
  if (!server) {
    std::printf("cannot start the loopback server\n");
    return 1;
  }
  bench_loopback(*server);
  bench_cancel(*server);
  return 0;
}
