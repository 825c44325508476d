// The SSE event-size limiter over 100 MiB of 1 KiB events in 64 KiB chunks,
// beside a memchr line split of the same bytes, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <brenvik_mcp/native_http.hpp>

namespace {

constexpr std::size_t kTotal = std::size_t{100} << 20;
constexpr std::size_t kChunk = 64 * 1024;

std::string make_stream() {
  // One event: "data: " + payload + "\n\n", 1024 bytes in all.
  const std::string event = "data: " + std::string(1024 - 8, 'x') + "\n\n";
  std::string out;
  out.reserve(kTotal);
  while (out.size() + event.size() <= kTotal) out += event;
  return out;
}

template <class F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string stream = make_stream();
  // Volatile, so the writes to it must happen and the work behind them can't be dropped as unused.
  volatile std::size_t sink = 0;
  const double ours = best_seconds([&] {
    // Built inside the timed lambda, so each of the five runs starts with a fresh limiter.
    brenvik_mcp::native_http::SseEventSizeLimiter limiter(brenvik_mcp::native_http::kMaxEventBytes);
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      if (limiter.observe(std::string_view(stream).substr(at, kChunk))) sink = sink + 1;
    }
  });
  const double baseline = best_seconds([&] {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const char* p = stream.data() + at;
      const char* end = p + std::min(kChunk, stream.size() - at);
      // Finds both newlines that end an event, so a 64 KiB chunk gives 128 lines; p then equals
      // end and the loop stops without another search.
      while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr) break;
        ++lines;
        p = static_cast<const char*>(nl) + 1;
      }
    }
    sink = sink + lines;
  });
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  const double ours_rate = mib / ours;
  const double base_rate = mib / baseline;
  // Divides times, not rates, so a value above 1 means ours is slower: 0.2 s against 0.1 s prints
  // 500 and 1000 MiB/s with ratio 2.00, which still passes.
  const double ratio = ours / baseline;
  std::printf("target mcp_sse_limiter: ours=%.0fMiB/s baseline=%.0fMiB/s ratio=%.2f goal <=2 %s\n", ours_rate,
              base_rate, ratio, ratio <= 2.0 ? "ok" : "MISS");
  return 0;
}
