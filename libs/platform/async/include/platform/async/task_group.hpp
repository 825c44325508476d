#pragma once
// Structured tasks: a group of tasks that ends together.
//
// - `spawn(name, fn)` starts `fn(const CancellationToken&)` (or `fn()`) as a
//   task whose token is a child of the group's token. `fn` returns void or
//   `tl::expected<void, E>`; an error or an escaping exception is a failure.
// - The first failure cancels the group's token, so the other tasks see their
//   tokens cancelled; later failures are dropped.
// - `join(token, deadline)` waits until every task has ended and gives the
//   first failure, or success. Cancelling `token` or passing the deadline only
//   ends the wait (kCancelled, kTimedOut): the tasks keep running.
// - The group's token is a child of the `parent` given at construction, so
//   cancelling the parent cancels every task of the group.
// - Leaving the scope cancels the group's token and waits for every task,
//   including one that ignores its token: no task of the group outlives it.
//
//   TaskGroup<McpError> group(runtime.handle(), turn_token);
//   group.spawn("reader", [&](const CancellationToken& t) { return read_loop(t); });
//   group.spawn("writer", [&](const CancellationToken& t) { return write_loop(t); });
//   if (auto joined = group.join(turn_token); !joined) ...
//
// A task may spawn into its own group; nested groups are groups made inside a
// task with that task's token as their parent. spawn and cancel are
// thread-safe; call join from one thread at a time. E must be copyable.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/future.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

template <class E>
struct TaskGroupError {
  enum class Kind {
    kFailed,     // a task returned `error`
    kPanicked,   // a task threw; `detail` holds the exception's text
    kRejected,   // the runtime was shut down before a task could start
    kCancelled,  // the join's token was cancelled
    kTimedOut,   // the join's deadline passed
  };

  Kind kind;
  // The task that failed (kFailed, kPanicked, kRejected).
  std::string task;
  // For kFailed.
  std::optional<E> error;
  std::string detail;

  static TaskGroupError failed(std::string task, E error) {
    return TaskGroupError{Kind::kFailed, std::move(task), std::move(error), {}};
  }
  static TaskGroupError panicked(std::string task, std::string what) {
    return TaskGroupError{Kind::kPanicked, std::move(task), std::nullopt, std::move(what)};
  }
  static TaskGroupError rejected(std::string task) {
    return TaskGroupError{Kind::kRejected, std::move(task), std::nullopt, {}};
  }
  static TaskGroupError stopped(WaitError why) {
    return TaskGroupError{why == WaitError::kTimedOut ? Kind::kTimedOut : Kind::kCancelled, {}, std::nullopt, {}};
  }

  // "Task failed: <task>", "Task panicked: <task>: <text>", "The runtime is
  // shut down", "The wait was cancelled", "The wait timed out".
  std::string message() const {
    switch (kind) {
      case Kind::kFailed:
        return "Task failed: " + task;
      case Kind::kPanicked:
        return "Task panicked: " + task + ": " + detail;
      case Kind::kRejected:
        return JoinError(JoinError::Kind::kRejected).message();
      case Kind::kCancelled:
        return JoinError(JoinError::Kind::kCancelled).message();
      case Kind::kTimedOut:
        return JoinError(JoinError::Kind::kTimedOut).message();
    }
    return {};
  }
};

template <class E>
class TaskGroup {
 public:
  using Error = TaskGroupError<E>;

  // A group whose token has no parent.
  explicit TaskGroup(RuntimeHandle runtime) : TaskGroup(std::move(runtime), CancellationToken::none()) {}
  // A group cancelled with `parent`.
  TaskGroup(RuntimeHandle runtime, const CancellationToken& parent)
      : runtime_(std::move(runtime)), token_(parent.child()), shared_(std::make_shared<Shared>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancels the group and waits for every task.
  ~TaskGroup() {
    token_.cancel();
    (void)join(CancellationToken::none());
  }

  template <class F>
  void spawn(std::string name, F fn) {
    auto shared = shared_;
    CancellationToken group = token_;
    auto handle = runtime_.spawn(
        name, token_, [shared, group, name, fn = std::move(fn)](const CancellationToken& token) mutable {
          std::optional<Error> failure;
          try {
            // The task's own captures end with it, before the group counts it as ended.
            auto work = std::move(fn);
            auto run = [&]() -> decltype(auto) {
              if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
                return work(token);
              } else {
                return work();
              }
            };
            if constexpr (std::is_void_v<decltype(run())>) {
              run();
            } else {
              failure = outcome(name, run());
            }
          } catch (const std::exception& e) {
            shared->fail(Error::panicked(name, e.what()), group);
            throw;  // the runtime logs it as for any task
          } catch (...) {
            shared->fail(Error::panicked(name, "unknown exception"), group);
            throw;
          }
          if (failure) shared->fail(std::move(*failure), group);
        });
    std::lock_guard lock(shared_->mutex);
    shared_->running.push_back(std::move(handle));
  }

  // Waits for every task, those spawned while it waits included.
  tl::expected<void, Error> join(const CancellationToken& token, Deadline deadline = {}) {
    for (;;) {
      std::optional<JoinHandle<void>> next;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running.empty()) break;
        next.emplace(std::move(shared_->running.back()));
        shared_->running.pop_back();
      }
      auto joined = next->join(token, deadline);
      if (joined) continue;
      switch (joined.error().kind) {
        case JoinError::Kind::kCancelled:
        case JoinError::Kind::kTimedOut: {
          std::lock_guard lock(shared_->mutex);
          shared_->running.push_back(std::move(*next));
          return tl::unexpected(Error::stopped(joined.error().kind == JoinError::Kind::kTimedOut
                                                   ? WaitError::kTimedOut
                                                   : WaitError::kCancelled));
        }
        case JoinError::Kind::kRejected:
          shared_->fail(Error::rejected(next->name()), token_);
          break;
        case JoinError::Kind::kPanicked:  // recorded by the task itself
        case JoinError::Kind::kTaken:
          break;
      }
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->first_failure) return tl::unexpected(*shared_->first_failure);
    return {};
  }

  // Cancels every task of the group (those spawned later start cancelled).
  void cancel() const { token_.cancel(); }
  // The group's token: cancelled by cancel(), the first failure, the parent
  // and the end of the scope.
  const CancellationToken& token() const { return token_; }

 private:
  struct Shared {
    std::mutex mutex;
    // Guarded by mutex.
    std::vector<JoinHandle<void>> running;
    std::optional<Error> first_failure;

    void fail(Error error, const CancellationToken& group) {
      {
        std::lock_guard lock(mutex);
        if (!first_failure) first_failure.emplace(std::move(error));
      }
      group.cancel();
    }
  };

  template <class R>
  static std::optional<Error> outcome(const std::string& name, R&& result) {
    static_assert(std::is_same_v<std::decay_t<R>, tl::expected<void, E>>,
                  "a group's task returns void or tl::expected<void, E>");
    if (result) return std::nullopt;
    return Error::failed(name, std::forward<R>(result).error());
  }

  RuntimeHandle runtime_;
  CancellationToken token_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::async
