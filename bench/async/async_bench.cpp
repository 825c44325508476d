// Throughput and latency of the concurrency runtime, each measured beside a
// plain std::mutex + std::condition_variable baseline in the same run.
//
//   mpsc and broadcast: nanoseconds per message, 1 and 4 producers, one consumer
//   spawn-to-run: from spawn() to the first line of the task (warm threads)
//   cancel-to-wake: from cancel() to the woken waiter running again
//
// Each figure is the best of a few rounds; the last lines are the targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/mpsc.hpp"
#include "platform/async/runtime.hpp"

namespace {

using namespace platform::async;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCapacity = 1024;
constexpr int kMessages = 200'000;
constexpr int kLatencyRounds = 2'000;
constexpr int kRounds = 3;

// ---- the baseline: a bounded queue on one mutex and two condition variables ----

class BaselineQueue {
 public:
  explicit BaselineQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(int value) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(value);
    }
    not_empty_.notify_one();
  }
  std::optional<int> pop() {
    std::optional<int> value;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      value = items_.front();
      items_.pop_front();
    }
    not_full_.notify_one();
    return value;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<int> items_;
  bool closed_ = false;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double best_of(F&& run) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, run());
  return best;
}

// ---- throughput: nanoseconds per message ----

double baseline_queue_ns(int producers) {
  return best_of([&] {
    BaselineQueue queue(kCapacity);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> left{producers};
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessages / producers; ++i) queue.push(i);
        if (--left == 0) queue.close();
      });
    }
    long received = 0;
    while (queue.pop()) ++received;
    for (auto& t : threads) t.join();
    return seconds_since(start) * 1e9 / static_cast<double>(received);
  });
}

double mpsc_ns(int producers) {
  return best_of([&] {
    auto [tx, rx] = mpsc::channel<int>(kCapacity);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, producers]() mutable {
        const CancellationToken token = CancellationToken::none();
        for (int i = 0; i < kMessages / producers; ++i) (void)tx.send(i, token);
      });
    }
    { auto last = std::move(tx); }
    const CancellationToken token = CancellationToken::none();
    long received = 0;
    while (rx.recv(token)) ++received;
    for (auto& t : threads) t.join();
    return seconds_since(start) * 1e9 / static_cast<double>(received);
  });
}

double broadcast_ns(int producers) {
  return best_of([&] {
    // A ring as large as the bounded queue; lagged values count as not delivered.
    auto [tx, rx] = broadcast::channel<int>(kCapacity);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, producers]() mutable {
        for (int i = 0; i < kMessages / producers; ++i) (void)tx.send(i);
      });
    }
    { auto last = std::move(tx); }
    const CancellationToken token = CancellationToken::none();
    long received = 0;
    for (;;) {
      auto got = rx.recv(token);
      if (got) {
        ++received;
      } else if (got.error().kind != broadcast::RecvError::Kind::kLagged) {
        break;
      }
    }
    for (auto& t : threads) t.join();
    return seconds_since(start) * 1e9 / static_cast<double>(std::max(received, 1L));
  });
}

// ---- latency: median nanoseconds ----

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double baseline_spawn_ns() {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !jobs.empty() || stop; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  });
  std::vector<double> samples;
  for (int i = 0; i < kLatencyRounds; ++i) {
    std::atomic<std::int64_t> ran{0};
    auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      jobs.emplace_back([&] { ran = Clock::now().time_since_epoch().count(); });
    }
    cv.notify_one();
    while (ran.load() == 0) std::this_thread::yield();
    samples.push_back(static_cast<double>(ran.load() - start.time_since_epoch().count()));
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  return median(samples);
}

double spawn_ns() {
  Runtime runtime;
  std::vector<double> samples;
  for (int i = 0; i < kLatencyRounds; ++i) {
    std::atomic<std::int64_t> ran{0};
    auto start = Clock::now();
    auto task = runtime.spawn("bench", [&] { ran = Clock::now().time_since_epoch().count(); });
    while (ran.load() == 0) std::this_thread::yield();
    samples.push_back(static_cast<double>(ran.load() - start.time_since_epoch().count()));
    (void)task.join(CancellationToken::none());  // the thread is idle again before the next round
  }
  return median(samples);
}

double baseline_wake_ns() {
  std::vector<double> samples;
  for (int i = 0; i < kLatencyRounds; ++i) {
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    std::atomic<bool> ready{false};
    std::atomic<std::int64_t> woke{0};
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      ready = true;
      cv.wait(lock, [&] { return flag; });
      woke = Clock::now().time_since_epoch().count();
    });
    while (!ready) std::this_thread::yield();
    std::this_thread::yield();
    auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    cv.notify_one();
    waiter.join();
    samples.push_back(static_cast<double>(woke.load() - start.time_since_epoch().count()));
  }
  return median(samples);
}

double cancel_wake_ns() {
  std::vector<double> samples;
  for (int i = 0; i < kLatencyRounds; ++i) {
    CancellationToken token;
    std::atomic<bool> ready{false};
    std::atomic<std::int64_t> woke{0};
    auto [tx, rx] = mpsc::channel<int>(1);
    std::thread waiter([&, rx = std::move(rx)]() mutable {
      ready = true;
      (void)rx.recv(token);  // blocked on an empty channel until cancelled
      woke = Clock::now().time_since_epoch().count();
    });
    while (!ready) std::this_thread::yield();
    std::this_thread::yield();
    auto start = Clock::now();
    token.cancel();
    waiter.join();
    samples.push_back(static_cast<double>(woke.load() - start.time_since_epoch().count()));
  }
  return median(samples);
}

void target(const std::string& name, double ours, double baseline, double goal) {
  double ratio = ours / baseline;
  std::printf("target %s: ours=%.0fns baseline=%.0fns ratio=%.2f goal <=%.1f %s\n", name.c_str(), ours, baseline,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

}  // namespace

int main() {
  struct Row {
    std::string name;
    double ours;
    double baseline;
  };
  std::vector<Row> rows;
  for (int producers : {1, 4}) {
    double base = baseline_queue_ns(producers);
    double ours = mpsc_ns(producers);
    double bc = broadcast_ns(producers);
    std::printf("%d producer(s): mutex+cv queue %.1f M msg/s, mpsc %.1f M msg/s, broadcast %.1f M msg/s\n",
                producers, 1e3 / base, 1e3 / ours, 1e3 / bc);
    rows.push_back({"mpsc_" + std::to_string(producers) + "_producer_ns_per_msg", ours, base});
    rows.push_back({"broadcast_" + std::to_string(producers) + "_producer_ns_per_msg", bc, base});
  }
  double spawn_base = baseline_spawn_ns();
  double spawn_ours = spawn_ns();
  std::printf("spawn-to-run: queue to a waiting worker %.0f ns, spawn %.0f ns (median)\n", spawn_base, spawn_ours);
  rows.push_back({"spawn_to_run_latency", spawn_ours, spawn_base});
  double wake_base = baseline_wake_ns();
  double wake_ours = cancel_wake_ns();
  std::printf("cancel-to-wake: condition variable %.0f ns, cancelled recv %.0f ns (median)\n", wake_base, wake_ours);
  rows.push_back({"cancel_to_wake_latency", wake_ours, wake_base});

  for (const Row& row : rows) target(row.name, row.ours, row.baseline, 1.5);
  return 0;
}
