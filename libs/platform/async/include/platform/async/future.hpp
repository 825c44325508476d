#pragma once
// The outcome of work on the runtime: `Future<T>` for a blocking job,
// `JoinHandle<T>` for a task (a future plus `abort`).
//
// Waiting for the outcome is a wait like any other (a token, a deadline). A
// job or task that threw is reported as JoinError::kPanicked with the
// exception's text; one the runtime refused (it was shut down) as kRejected.
// The first `get`/`join` that gets the outcome takes it; later ones say
// kTaken. Dropping a Future or a JoinHandle does not stop the work: it keeps
// running, detached (the runtime's shutdown still cancels a task).
//
// Move-only; use one handle from one thread at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_until.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

struct JoinError {
  enum class Kind { kPanicked, kRejected, kCancelled, kTimedOut, kTaken };

  JoinError(Kind k, std::string what = {}) : kind(k), detail(std::move(what)) {}  // NOLINT
  JoinError(WaitError e)  // NOLINT(google-explicit-constructor): a join that stopped waiting
      : kind(e == WaitError::kTimedOut ? Kind::kTimedOut : Kind::kCancelled) {}

  Kind kind;
  // For kPanicked: "<task name>: <exception text>".
  std::string detail;

  // "Task panicked: <detail>", "The runtime is shut down", "The wait was
  // cancelled", "The wait timed out", "The outcome was already taken".
  std::string message() const;
};

namespace detail {
template <class T>
struct FutureState : Waitable {
  // Guarded by mutex.
  std::optional<tl::expected<T, JoinError>> outcome;
  bool taken = false;
  // Set once an outcome is in; read without the lock, so polling is cheap.
  std::atomic<bool> settled{false};

  // The first outcome stays; later ones are ignored.
  void settle(tl::expected<T, JoinError> result) {
    std::lock_guard lock(mutex);
    if (outcome || taken) return;
    outcome.emplace(std::move(result));
    settled.store(true, std::memory_order_release);
    waiters.wake_all();
  }
  bool is_settled() const { return settled.load(std::memory_order_acquire); }
  // Called with mutex held.
  std::optional<tl::expected<T, JoinError>> take() {
    if (outcome) {
      auto out = std::move(*outcome);
      outcome.reset();
      taken = true;
      return out;
    }
    if (taken) return tl::expected<T, JoinError>(tl::unexpected(JoinError(JoinError::Kind::kTaken)));
    return std::nullopt;
  }
};

// Settles a future as rejected if the work it belongs to is dropped unrun.
template <class T>
class SettleGuard {
 public:
  explicit SettleGuard(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}
  SettleGuard(SettleGuard&&) noexcept = default;
  SettleGuard& operator=(SettleGuard&&) noexcept = default;
  ~SettleGuard() {
    if (state_) state_->settle(tl::unexpected(JoinError(JoinError::Kind::kRejected)));
  }
  FutureState<T>& state() { return *state_; }

 private:
  std::shared_ptr<FutureState<T>> state_;
};
}  // namespace detail

template <class T>
class Future {
 public:
  // A future that holds nothing: get() says kTaken.
  Future() : state_(std::make_shared<detail::FutureState<T>>()) {
    state_->taken = true;
    state_->settled = true;
  }
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;

  // Waits for the outcome and takes it.
  tl::expected<T, JoinError> get(const CancellationToken& token, Deadline deadline = {}) {
    auto& s = *state_;
    return detail::wait_until<tl::expected<T, JoinError>>(s, s.waiters, token, deadline, [&s] { return s.take(); });
  }

  bool is_ready() const { return state_->is_settled(); }

  // get() for `select`.
  WaitOp<tl::expected<T, JoinError>> ready_op() {
    auto state = state_;
    return WaitOp<tl::expected<T, JoinError>>(state, [state] { return state->take(); });
  }

  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task's outcome and takes it.
  tl::expected<T, JoinError> join(const CancellationToken& token, Deadline deadline = {}) {
    return future_.get(token, deadline);
  }
  // Cancels the task's token. The task ends when it notices; join still
  // gives what it returned.
  void abort() const { task_token_.cancel(); }
  bool is_finished() const { return future_.is_ready(); }
  const std::string& name() const { return name_; }

  WaitOp<tl::expected<T, JoinError>> join_op() { return future_.ready_op(); }

  JoinHandle(std::string name, CancellationToken task_token, Future<T> future)
      : name_(std::move(name)), task_token_(std::move(task_token)), future_(std::move(future)) {}

 private:
  std::string name_;
  CancellationToken task_token_;
  Future<T> future_;
};

}  // namespace platform::async
