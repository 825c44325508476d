#pragma once
// Threads that run work for the runtime: a thread is started whenever no idle
// one can take a job (up to a ceiling), and ends after an idle while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/detail/parker.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/unique_function.hpp"
#include "platform/log/log.hpp"

namespace platform::async::detail {

// The library's one log target, shared by the runtime and its pools.
inline const platform::log::Logger kLog{"platform_async"};

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // `events` is woken whenever a job ends.
  WorkerPool(std::string kind, std::size_t ceiling, std::chrono::milliseconds keep_alive,
             std::shared_ptr<Waitable> events);

  // Queues a job; false once refusing (the job is then dropped unrun).
  bool submit(std::string name, PoolWork body);

  // Jobs running or queued.
  std::size_t busy() const;
  std::vector<std::string> busy_names() const;

  // Takes no new jobs from now on.
  void refuse();
  // Refuses, ends idle threads and joins them; threads still running a job
  // are left to end on their own (they run what is queued first).
  void stop();

 private:
  struct Job {
    std::string name;
    PoolWork body;
  };

  void work(std::uint64_t id);
  void start_worker_locked();
  void exit_locked(std::uint64_t id);

  // Constant after construction.
  const std::string kind_;
  const std::size_t ceiling_;
  const std::chrono::milliseconds keep_alive_;
  const std::shared_ptr<Waitable> events_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable worker_exited_;
  std::deque<Job> queue_;
  std::map<std::uint64_t, std::string> running_;  // worker id -> job name
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;  // to join
  std::size_t idle_ = 0;
  // Workers publishing an outcome: each looks at the queue right after, so
  // they count as idle for a new job.
  std::size_t finishing_ = 0;
  std::uint64_t next_id_ = 1;
  bool refusing_ = false;
  bool stopping_ = false;
};

}  // namespace platform::async::detail
