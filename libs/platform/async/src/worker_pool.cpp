#include "worker_pool.hpp"

#include <platform/panic/panic.hpp>

#include <system_error>

#include "platform/async/task_context.hpp"
#include "platform/log/log.hpp"

namespace platform::async::detail {
WorkerPool::WorkerPool(std::string kind, std::size_t ceiling, std::chrono::milliseconds keep_alive,
                       std::shared_ptr<Waitable> events)
    : kind_(std::move(kind)), ceiling_(ceiling < 1 ? 1 : ceiling), keep_alive_(keep_alive), events_(std::move(events)) {}

bool WorkerPool::submit(std::string name, PoolWork body) {
  std::vector<std::thread> finished;
  bool wake_idle = false;
  {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;  // `body` is dropped after the lock
    queue_.push_back({std::move(name), std::move(body)});
    if (idle_ + finishing_ >= queue_.size()) {
      wake_idle = idle_ > 0;
    } else if (threads_.size() < ceiling_) {
      start_worker_locked();
    }
    finished.swap(ended_);
  }
  // Woken after the unlock, the worker does not run into our lock.
  if (wake_idle) work_available_.notify_one();
  for (std::thread& thread : finished) thread.join();
  return true;
}

void WorkerPool::start_worker_locked() {
  std::uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([self = shared_from_this(), id] { self->work(id); }));
  } catch (const std::system_error& e) {
    // The job stays queued for a thread that frees up.
    kLog.error("Could not start a worker thread", {{"pool", kind_}, {"error", e.what()}});
  }
}

void WorkerPool::work(std::uint64_t id) {
  platform::panic::prepare_thread();
  bool finished_one = false;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (std::exchange(finished_one, false)) --finishing_;
      while (queue_.empty() && !stopping_) {
        ++idle_;
        bool woken = work_available_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) {
          exit_locked(id);
          return;
        }
      }
      if (queue_.empty()) {
        exit_locked(id);
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      running_[id] = job.name;
    }
    // A panic or a crash report names the thread after its job.
    platform::panic::set_thread_name(job.name);
    // Every job starts with an empty task context; its captures die in it too,
    // before its outcome is published, so a joiner sees them gone.
    UniqueFunction<void()> publish;
    TaskContext().run([&] {
      publish = job.body();
      job.body = {};
    });
    {
      std::lock_guard lock(mutex_);
      running_.erase(id);
      ++finishing_;
      finished_one = true;
    }
    if (publish) publish();
    publish = {};
    std::lock_guard lock(events_->mutex);
    events_->waiters.wake_all();
  }
}

void WorkerPool::exit_locked(std::uint64_t id) {
  auto found = threads_.find(id);
  if (found != threads_.end()) {
    ended_.push_back(std::move(found->second));
    threads_.erase(found);
  }
  worker_exited_.notify_all();
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_.size();
}

std::vector<std::string> WorkerPool::busy_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, name] : running_) names.push_back(name);
  for (const Job& job : queue_) names.push_back(job.name);
  return names;
}

void WorkerPool::refuse() {
  std::lock_guard lock(mutex_);
  refusing_ = true;
}

void WorkerPool::stop() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    refusing_ = true;
    stopping_ = true;
    work_available_.notify_all();
    // Idle workers see stopping_ at once and leave; give them a moment.
    // Jobs accepted before still run: workers leave only once the queue is empty.
    worker_exited_.wait_for(lock, std::chrono::seconds{5}, [&] { return threads_.size() <= running_.size(); });
    for (auto& [id, thread] : threads_) thread.detach();  // still running a job
    threads_.clear();
    finished.swap(ended_);
  }
  for (std::thread& thread : finished) thread.join();
}

}  // namespace platform::async::detail
