#pragma once
// Wakes waiting threads without passing a value.
// - notify_one(): wakes one waiter; with none waiting, the next wait returns
//   at once (one stored permit, not a count).
// - notify_waiters(): wakes everyone waiting now and stores nothing.
//
// Thread-safe. Non-copyable; share it by reference or shared_ptr.

#include <cstdint>
#include <memory>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Waits for a notification (success), the token or the deadline.
  tl::expected<void, WaitError> notified(const CancellationToken& token, Deadline deadline = {});
  // The same wait for `select`; it counts notify_waiters() calls made after
  // the op was made.
  WaitOp<tl::expected<void, WaitError>> notified_op();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
