#pragma once
// Cooperative cancellation. A `CancellationToken` is a shared flag that is
// cancelled once and stays cancelled; its child tokens are cancelled with it
// (cancelling a child leaves the parent alone). Every wait of this library
// takes a token and ends with WaitError::kCancelled when it is cancelled.
//
// Copies share one token. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/detail/parker.hpp"
#include "platform/async/unique_function.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

namespace detail {
struct TokenState : Waitable {
  // Tokens from CancellationToken::none() ignore cancel().
  bool cancellable = true;
  std::atomic<bool> cancelled{false};

  struct Callback {
    std::uint64_t id;
    UniqueFunction<void()> fn;
  };
  // Guarded by mutex.
  std::vector<std::weak_ptr<TokenState>> children;
  std::vector<Callback> callbacks;
  std::uint64_t next_callback_id = 1;
  std::uint64_t running_callback = 0;  // the id of the callback being run, 0 for none
  std::thread::id running_thread;
  std::condition_variable callback_done;

  void cancel();
  void adopt(const std::shared_ptr<TokenState>& child);
};
class TokenWatch;
}  // namespace detail

// Keeps a callback registered with a token; destroying it (or `reset`)
// unregisters it, waiting for the callback to finish if it is running on
// another thread. Move-only.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }

  void reset();

 private:
  friend class CancellationToken;
  CancelCallback(std::shared_ptr<detail::TokenState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken;

// Cancels its token when destroyed, unless disarmed. Move-only.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  CancelOnDrop(CancelOnDrop&&) noexcept = default;
  CancelOnDrop& operator=(CancelOnDrop&& other) noexcept;
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop();

  // Keeps the token alive and uncancelled by this guard.
  void disarm() { state_.reset(); }

 private:
  std::shared_ptr<detail::TokenState> state_;
};

class CancellationToken {
 public:
  // A new token, not cancelled, with no parent.
  CancellationToken();
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // A token that is never cancelled (cancel() does nothing), for waits that
  // only a value or a deadline may end.
  static CancellationToken none();

  // A new token cancelled when this one is (at once, when this one already is).
  CancellationToken child() const;

  // Cancels this token and its children, wakes every wait on them and runs
  // their callbacks. Idempotent.
  void cancel() const { state_->cancel(); }
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Waits until cancelled (success) or the deadline (kTimedOut).
  tl::expected<void, WaitError> cancelled(Deadline deadline = {}) const;
  // The same wait, for `select`.
  WaitOp<tl::expected<void, WaitError>> cancelled_op() const;

  // Runs `fn` once, on the thread that cancels (or now, on this thread, when
  // already cancelled). Keep `fn` short: it runs inside `cancel()`.
  [[nodiscard]] CancelCallback on_cancel(UniqueFunction<void()> fn) const;

  // A guard that cancels this token when it goes out of scope.
  [[nodiscard]] CancelOnDrop cancel_on_drop() const { return CancelOnDrop(state_); }

  // Whether two handles are the same token.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  friend class detail::TokenWatch;
  friend CancellationToken child_of_both(const CancellationToken& a, const CancellationToken& b);
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TokenState> state_;
};

// A new token cancelled when either `a` or `b` is.
CancellationToken child_of_both(const CancellationToken& a, const CancellationToken& b);

}  // namespace platform::async
