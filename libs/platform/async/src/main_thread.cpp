/*
 * Callbacks posted from other threads wait in a queue until a thread runs them through
 * run_pending, which does not block, or run_one, which waits for one. The queue and the stopped
 * flag are guarded by the mutex of the shared Waitable, whose waiters are woken by post and stop.
 * Callbacks run and are destroyed outside that mutex.
 */
#include "platform/async/main_thread.hpp"

#include "platform/async/detail/wait_until.hpp"

namespace platform::async {

TestMainThread::TestMainThread() : owner_(std::this_thread::get_id()), state_(std::make_shared<detail::Waitable>()) {}

TestMainThread::~TestMainThread() { stop(); }

void TestMainThread::post(UniqueFunction<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    if (!stopped_) {
      queue_.push_back(std::move(fn));
      state_->waiters.wake_all();
      return;
    }
  }
  // Dropped unrun, outside the lock: its captures may post or lock.
  fn = {};
}

bool TestMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

// Takes one callback per lock, so a callback may post, and what it posts runs in this same call
// and is counted too.
std::size_t TestMainThread::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    UniqueFunction<void()> next;
    {
      std::lock_guard lock(state_->mutex);
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    ++ran;
  }
}

tl::expected<void, WaitError> TestMainThread::run_one(const CancellationToken& token, Deadline deadline) {
  // The wait only takes the callback out, with the mutex held; it runs further down, once the wait
  // is over.
  auto next = detail::wait_until<tl::expected<UniqueFunction<void()>, WaitError>>(
      *state_, state_->waiters, token, deadline,
      [this]() -> std::optional<tl::expected<UniqueFunction<void()>, WaitError>> {
        if (!queue_.empty()) {
          UniqueFunction<void()> fn = std::move(queue_.front());
          queue_.pop_front();
          return tl::expected<UniqueFunction<void()>, WaitError>(std::move(fn));
        }
        if (stopped_) return tl::expected<UniqueFunction<void()>, WaitError>(tl::unexpected(WaitError::kClosed));
        return std::nullopt;
      });
  if (!next) return tl::unexpected(next.error());
  (*next)();
  return {};
}

std::size_t TestMainThread::pending() const {
  std::lock_guard lock(state_->mutex);
  return queue_.size();
}

void TestMainThread::stop() {
  // Declared outside the locked block, so the callbacks die after the unlock and their captures
  // may post or lock.
  std::deque<UniqueFunction<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    stopped_ = true;
    dropped.swap(queue_);
    state_->waiters.wake_all();
  }
}

}  // namespace platform::async
