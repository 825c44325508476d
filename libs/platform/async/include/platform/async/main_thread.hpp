#pragma once
// The interface thread's executor. Interface state is read and written only on
// that thread; other threads reach it by posting work. The window layer
// implements it over its main loop; tests use TestMainThread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/parker.hpp"
#include "platform/async/unique_function.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues `fn` to run on the interface thread after what is queued already.
  // Callable from any thread. Once the loop has stopped, `fn` is dropped unrun.
  virtual void post(UniqueFunction<void()> fn) = 0;

  // Whether the calling thread is the interface thread.
  virtual bool is_current() const = 0;
};

// A MainThread whose queue the test runs by hand, on the thread that made it.
class TestMainThread final : public MainThread {
 public:
  TestMainThread();
  ~TestMainThread() override;

  void post(UniqueFunction<void()> fn) override;
  bool is_current() const override;

  // Runs queued work (and what it posts in turn) until the queue is empty;
  // returns how many ran. Call it on the thread that made this object.
  std::size_t run_pending();
  // Waits for one piece of work and runs it.
  tl::expected<void, WaitError> run_one(const CancellationToken& token, Deadline deadline = {});
  // Runs work as it arrives until `done()` holds (checked before each wait).
  template <class Done>
  tl::expected<void, WaitError> run_until(Done&& done, const CancellationToken& token, Deadline deadline = {}) {
    while (!done()) {
      if (auto ran = run_one(token, deadline); !ran) return ran;
    }
    return {};
  }

  std::size_t pending() const;
  // Drops what is queued; later posts are dropped too.
  void stop();

 private:
  std::thread::id owner_;
  std::shared_ptr<detail::Waitable> state_;
  // Guarded by state_->mutex.
  std::deque<UniqueFunction<void()>> queue_;
  bool stopped_ = false;
};

}  // namespace platform::async
