// Throughput and latency of the concurrency runtime, each measured beside a
// plain std::mutex + std::condition_variable baseline in the same run.
//
//   mpsc: nanoseconds per message, 1 and 4 producers, one consumer, beside a
//     bounded queue; broadcast: nanoseconds per message delivered, beside a
//     ring with the same overwrite-and-lag behaviour (sends never wait, so a
//     slow receiver misses values in both; what it missed is not counted as
//     work done)
//   spawn-to-run: from spawn() to the first line of the task (warm threads)
//   cancel-to-wake: from cancel() to the woken waiter running again
//
// Each throughput figure is the best of 15 alternating rounds, each latency the
// median of 1 000 samples; the last lines are the targets.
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
#include <utility>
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
constexpr int kLatencyRounds = 1'000;
// A round takes a few milliseconds; on a busy virtual machine a receiving
// thread is often held off its processor for a good part of one, so the best
// of many rounds is what shows the primitive rather than the scheduler.
constexpr int kRounds = 15;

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

// The broadcast baseline: the same ring with overwrite and lag, on one mutex
// and one condition variable.
class BaselineRing {
 public:
  explicit BaselineRing(std::size_t capacity) : ring_(capacity) {}

  void send(int value) {
    {
      std::lock_guard lock(mutex_);
      ring_[next_ % ring_.size()] = value;
      ++next_;
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // A value (true), or false at the end; `missed` counts what was overwritten.
  bool recv(std::uint64_t& position, long& missed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return position < next_ || closed_; });
    std::uint64_t oldest = next_ > ring_.size() ? next_ - ring_.size() : 0;
    if (position < oldest) {
      missed += static_cast<long>(oldest - position);
      position = oldest;
    }
    if (position >= next_) return false;
    volatile int value = ring_[position % ring_.size()];
    (void)value;
    ++position;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ring_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of a few rounds each, ours and the baseline taking turns.
template <class Ours, class Baseline>
std::pair<double, double> best_of_both(Ours&& ours, Baseline&& baseline) {
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    best_baseline = std::min(best_baseline, baseline());
    best_ours = std::min(best_ours, ours());
  }
  return {best_ours, best_baseline};
}

// ---- throughput: nanoseconds per message ----

double baseline_queue_ns(int producers) {
  auto once = [&] {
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
  };
  return once();
}

double mpsc_ns(int producers) {
  auto once = [&] {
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
  };
  return once();
}

double broadcast_ns(int producers) {
  auto once = [&] {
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
    long missed = 0;
    for (;;) {
      auto got = rx.recv(token);
      if (got) {
        ++received;
      } else if (got.error().kind == broadcast::RecvError::Kind::kLagged) {
        missed += static_cast<long>(got.error().missed);
      } else {
        break;
      }
    }
    for (auto& t : threads) t.join();
    double ns = seconds_since(start) * 1e9 / static_cast<double>(std::max(received, 1L));
    std::printf("  broadcast, %d producer(s): %ld delivered, %ld missed by lag\n", producers, received, missed);
    return ns;
  };
  return once();
}

double baseline_ring_ns(int producers) {
  auto once = [&] {
    BaselineRing ring(kCapacity);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> left{producers};
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessages / producers; ++i) ring.send(i);
        if (--left == 0) ring.close();
      });
    }
    std::uint64_t position = 0;
    long received = 0;
    long missed = 0;
    while (ring.recv(position, missed)) ++received;
    for (auto& t : threads) t.join();
    double ns = seconds_since(start) * 1e9 / static_cast<double>(std::max(received, 1L));
    std::printf("  baseline ring, %d producer(s): %ld delivered, %ld missed by lag\n", producers, received, missed);
    return ns;
  };
  return once();
}

// ---- latency: median nanoseconds ----

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A worker thread fed through a mutex + condition variable queue: the
// spawn-to-run baseline.
class BaselineWorker {
 public:
  BaselineWorker() : thread_([this] { work(); }) {}
  ~BaselineWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty() || stop_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

struct Latency {
  double ours;
  double baseline;
};

// Samples alternate between ours and the baseline, so that both see the same
// machine load.
Latency spawn_to_run() {
  Runtime runtime;
  BaselineWorker worker;
  std::vector<double> ours, baseline;
  for (int i = 0; i < kLatencyRounds; ++i) {
    {
      std::atomic<std::int64_t> ran{0};
      std::int64_t start = now_ns();
      worker.post([&] { ran = now_ns(); });
      while (ran.load() == 0) std::this_thread::yield();
      baseline.push_back(static_cast<double>(ran.load() - start));
    }
    {
      std::atomic<std::int64_t> ran{0};
      std::int64_t start = now_ns();
      auto task = runtime.spawn("bench", [&] { ran = now_ns(); });
      while (ran.load() == 0) std::this_thread::yield();
      ours.push_back(static_cast<double>(ran.load() - start));
      while (!task.is_finished()) std::this_thread::yield();
    }
  }
  return {median(ours), median(baseline)};
}

// One waiter blocked on an empty channel until its token is cancelled,
// beside one blocked on a condition variable until a flag is set.
Latency cancel_to_wake() {
  std::vector<double> ours, baseline;
  for (int i = 0; i < kLatencyRounds; ++i) {
    {
      std::mutex mutex;
      std::condition_variable cv;
      bool flag = false;
      std::atomic<bool> ready{false};
      std::atomic<std::int64_t> woke{0};
      std::thread waiter([&] {
        std::unique_lock lock(mutex);
        ready = true;
        cv.wait(lock, [&] { return flag; });
        woke = now_ns();
      });
      while (!ready) std::this_thread::yield();
      std::this_thread::yield();
      std::int64_t start = now_ns();
      {
        std::lock_guard lock(mutex);
        flag = true;
      }
      cv.notify_one();
      waiter.join();
      baseline.push_back(static_cast<double>(woke.load() - start));
    }
    {
      CancellationToken token;
      std::atomic<bool> ready{false};
      std::atomic<std::int64_t> woke{0};
      auto [tx, rx] = mpsc::channel<int>(1);
      std::thread waiter([&, rx = std::move(rx)]() mutable {
        ready = true;
        (void)rx.recv(token);
        woke = now_ns();
      });
      while (!ready) std::this_thread::yield();
      std::this_thread::yield();
      std::int64_t start = now_ns();
      token.cancel();
      waiter.join();
      ours.push_back(static_cast<double>(woke.load() - start));
    }
  }
  return {median(ours), median(baseline)};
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
    auto [ours, base] = best_of_both([&] { return mpsc_ns(producers); }, [&] { return baseline_queue_ns(producers); });
    auto [bc, ring] = best_of_both([&] { return broadcast_ns(producers); }, [&] { return baseline_ring_ns(producers); });
    std::printf("%d producer(s): mutex+cv queue %.1f M msg/s, mpsc %.1f M msg/s; mutex+cv ring %.1f M delivered/s, "
                "broadcast %.1f M delivered/s\n",
                producers, 1e3 / base, 1e3 / ours, 1e3 / ring, 1e3 / bc);
    rows.push_back({"mpsc_" + std::to_string(producers) + "_producer_ns_per_msg", ours, base});
    rows.push_back({"broadcast_" + std::to_string(producers) + "_producer_ns_per_delivered", bc, ring});
  }
  Latency spawn = spawn_to_run();
  std::printf("spawn-to-run: queue to a waiting worker %.0f ns, spawn %.0f ns (median)\n", spawn.baseline, spawn.ours);
  rows.push_back({"spawn_to_run_latency", spawn.ours, spawn.baseline});
  Latency wake = cancel_to_wake();
  std::printf("cancel-to-wake: condition variable %.0f ns, cancelled recv %.0f ns (median)\n", wake.baseline, wake.ours);
  rows.push_back({"cancel_to_wake_latency", wake.ours, wake.baseline});

  for (const Row& row : rows) target(row.name, row.ours, row.baseline, 1.5);
  return 0;
}
