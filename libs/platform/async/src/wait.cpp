/*
 * Names wait errors and waits on several operations at once. select_ops puts the thread's one
 * parker in the queue of each op's source, tries the ops in order and parks until something wakes
 * it. On each way out it leaves all the queues again.
 */
#include "platform/async/wait.hpp"

#include <vector>

#include "platform/async/detail/wait_until.hpp"
#include "platform/async/select.hpp"

namespace platform::async {

std::string_view describe(WaitError error) {
  switch (error) {
    case WaitError::kClosed:
      return "closed";
    case WaitError::kCancelled:
      return "cancelled";
    case WaitError::kTimedOut:
      return "timed out";
  }
  return "unknown";
}

namespace detail {

Parker& this_thread_parker() {
  // Shared by all waits of this thread and destroyed with it, so a wait must take its pointer out
  // of every queue before it returns.
  thread_local Parker parker;
  return parker;
}

tl::expected<std::size_t, WaitError> select_ops(std::span<OpBase* const> ops, const CancellationToken& token,
                                                const Deadline& deadline) {
  Parker& parker = this_thread_parker();
  TokenWatch watch(token, parker);
  // Leaves every op's queue; a wake-up this select took but did not use goes
  // on to the next waiter there.
  auto leave_all = [&](std::size_t except) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      Waitable& source = ops[i]->source();
      std::lock_guard lock(source.mutex);
      source.waiters.remove(&parker);
      // An extra wake-up costs the next waiter one more check, while a swallowed one could leave
      // it asleep with work ready.
      if (i != except) source.waiters.wake_one();
    }
  };
  for (;;) {
    watch.arm();
    if (token.is_cancelled()) {
      // ops.size() matches no index, so every source passes a wake-up on.
      leave_all(ops.size());
      return tl::unexpected(WaitError::kCancelled);
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
      Waitable& source = ops[i]->source();
      bool done = false;
      {
        std::lock_guard lock(source.mutex);
        // Queued before the attempt and under the same lock, so a change right after a failed
        // attempt finds this parker.
        source.waiters.add(&parker);
        done = ops[i]->try_complete();
      }
      if (done) {
        // The first op that completes wins, so the lower index is preferred when several are
        // ready.
        leave_all(i);
        return i;
      }
    }
    // Comes after a full pass, so each op is tried once even if the deadline had passed on entry.
    if (deadline.passed()) {
      leave_all(ops.size());
      return tl::unexpected(WaitError::kTimedOut);
    }
    park(parker, deadline);
  }
}

}  // namespace detail
}  // namespace platform::async
