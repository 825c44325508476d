#pragma once
// The one way a thread blocks in this library. Each thread has a `Parker`; a
// wait puts it in the `WaitQueue` of everything that can end the wait (the
// primitive, the cancellation token, the clock) and parks; whichever happens
// first unparks it, and the wait re-checks. An unpark before the park is kept,
// so no wake-up is lost. Internal to platform::async.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/async/clock.hpp"

namespace platform::async::detail {

class Parker {
 public:
  // Wakes the parked thread, or makes its next park return at once.
  // Callers hold the lock of what ends the wait (a primitive, a token, a
  // clock), which the parked thread takes again before it can leave its wait
  // (and its thread end), so notifying after our unlock is safe, and the
  // woken thread does not run into our lock.
  void unpark() {
    {
      std::lock_guard lock(mutex_);
      notified_ = true;
    }
    wake_.notify_one();
  }
  // Blocks until unparked.
  void park() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return notified_; });
    notified_ = false;
  }
  // Blocks until unparked or the real steady clock reaches `deadline`.
  void park_until_real(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] { return notified_; });
    notified_ = false;
  }

 private:
  // Guarded by mutex_ (a leaf lock: nothing is locked while holding it).
  std::mutex mutex_;
  std::condition_variable wake_;
  bool notified_ = false;
};

// The calling thread's parker.
Parker& this_thread_parker();

// Parks until unparked or the deadline passes on its clock.
inline void park(Parker& parker, const Deadline& deadline) {
  if (deadline.is_never()) {
    parker.park();
    return;
  }
  deadline.clock()->park_until(parker, deadline.when());
}

// Parked threads waiting on one thing, guarded by the owner's mutex. A wake
// takes the woken parkers out of the queue; a waiter that still has to wait
// adds itself again before it parks.
class WaitQueue {
 public:
  void add(Parker* parker) {
    if (std::find(parkers_.begin(), parkers_.end(), parker) == parkers_.end()) parkers_.push_back(parker);
  }
  void remove(Parker* parker) { std::erase(parkers_, parker); }
  bool empty() const { return parkers_.empty(); }

  void wake_one() {
    if (parkers_.empty()) return;
    Parker* first = parkers_.front();
    parkers_.erase(parkers_.begin());
    first->unpark();
  }
  void wake_all() {
    for (Parker* parker : parkers_) parker->unpark();
    parkers_.clear();
  }

 private:
  std::vector<Parker*> parkers_;
};

// Shared state that threads wait on: its mutex guards the state and `waiters`.
struct Waitable {
  std::mutex mutex;
  WaitQueue waiters;
};

}  // namespace platform::async::detail
