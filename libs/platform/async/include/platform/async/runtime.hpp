#pragma once
// The runtime: tasks and the blocking pool.
//
// - `spawn(name, fn)` runs `fn(const CancellationToken&)` (or `fn()`) as a
//   task on a thread of its own and returns a JoinHandle. The token is
//   cancelled by `abort()`, by the runtime's shutdown, and (with the overload
//   taking one) by a parent token. Tasks cancel cooperatively: they notice the
//   token in their waits.
// - `spawn_blocking(fn)` runs `fn()` on the blocking pool (files, keychain,
//   databases, whole memory attempts) and returns a Future. The pool starts a
//   thread whenever no idle one can take a job, up to a ceiling, so a job may
//   wait on other jobs' futures without starving the pool.
// - An exception that escapes a task or job is caught, logged with the work's
//   name ("Task panicked") and reported to the joiner as JoinError::kPanicked.
// - `shutdown(deadline)` refuses new work, cancels every task, waits for tasks
//   and jobs until the deadline and reports the names of those still running.
//   Work that did not end is left to finish on its own (detached).
//
// Tasks and jobs start with an empty TaskContext. Never block the interface
// thread on a Future or JoinHandle: post results to it instead (MainThread).
//
// Thread-safe: any thread, including a task or job, may spawn.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/future.hpp"
#include "platform/async/unique_function.hpp"

namespace platform::async {

struct RuntimeOptions {
  // The most blocking-pool threads at once; jobs beyond wait in a queue.
  std::size_t max_blocking_threads = 512;
  // An idle pool thread ends after this long without work.
  std::chrono::milliseconds idle_keep_alive = std::chrono::seconds{10};
  // The clock that work on this runtime should use for its time (clock()).
  const Clock* clock = &Clock::real();
};

struct ShutdownReport {
  // Names of the tasks still running at the deadline.
  std::vector<std::string> unfinished_tasks;
  // Names of the blocking jobs still running or queued at the deadline.
  std::vector<std::string> unfinished_jobs;

  bool complete() const { return unfinished_tasks.empty() && unfinished_jobs.empty(); }
};

namespace detail {
class RuntimeCore;

template <class F>
struct TaskResult {
  static auto probe() {
    if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
      return std::type_identity<std::invoke_result_t<F&, const CancellationToken&>>{};
    } else {
      return std::type_identity<std::invoke_result_t<F&>>{};
    }
  }
  using type = std::decay_t<typename decltype(probe())::type>;
};

void log_panic(std::string_view name, std::string_view what);

// Runs `go` and gives its result or, when it throws, kPanicked (logged).
template <class R, class Go>
tl::expected<R, JoinError> run_catching(const std::string& name, Go&& go) {
  std::string what;
  try {
    if constexpr (std::is_void_v<R>) {
      go();
      return {};
    } else {
      return go();
    }
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log_panic(name, what);
  return tl::unexpected(JoinError(JoinError::Kind::kPanicked, name + ": " + what));
}

// Work for a pool thread: running it gives the step that publishes its
// outcome, which the pool calls once the work's own captures are gone.
using PoolWork = UniqueFunction<UniqueFunction<void()>()>;

template <class R>
UniqueFunction<void()> publish(SettleGuard<R> guard, tl::expected<R, JoinError> outcome) {
  return [guard = std::move(guard), outcome = std::move(outcome)]() mutable {
    guard.state().settle(std::move(outcome));
  };
}
}  // namespace detail

// Spawns work on a runtime; copies share the runtime. Spawning after the
// runtime shut down gives handles that say kRejected.
class RuntimeHandle {
 public:
  template <class F>
  auto spawn(std::string name, F fn) -> JoinHandle<typename detail::TaskResult<F>::type> {
    return spawn_with(std::move(name), new_task_token(nullptr), std::move(fn));
  }
  // A task whose token is also cancelled when `parent` is.
  template <class F>
  auto spawn(std::string name, const CancellationToken& parent, F fn)
      -> JoinHandle<typename detail::TaskResult<F>::type> {
    return spawn_with(std::move(name), new_task_token(&parent), std::move(fn));
  }

  template <class F>
  auto spawn_blocking(F fn) -> Future<std::decay_t<std::invoke_result_t<F&>>> {
    return spawn_blocking(std::string("blocking"), std::move(fn));
  }
  template <class F>
  auto spawn_blocking(std::string name, F fn) -> Future<std::decay_t<std::invoke_result_t<F&>>> {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    auto state = std::make_shared<detail::FutureState<R>>();
    detail::SettleGuard<R> guard(state);
    detail::PoolWork body = [guard = std::move(guard), fn = std::move(fn), name]() mutable {
      return detail::publish<R>(std::move(guard), detail::run_catching<R>(name, [&] { return fn(); }));
    };
    start_blocking(std::move(name), std::move(body));
    return Future<R>(std::move(state));
  }

  const Clock& clock() const;
  bool is_shut_down() const;

 private:
  friend class Runtime;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  template <class F>
  auto spawn_with(std::string name, CancellationToken token, F fn) -> JoinHandle<typename detail::TaskResult<F>::type> {
    using R = typename detail::TaskResult<F>::type;
    auto state = std::make_shared<detail::FutureState<R>>();
    detail::SettleGuard<R> guard(state);
    detail::PoolWork body = [guard = std::move(guard), fn = std::move(fn), token, name]() mutable {
      return detail::publish<R>(std::move(guard), detail::run_catching<R>(name, [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
          return fn(static_cast<const CancellationToken&>(token));
        } else {
          return fn();
        }
      }));
    };
    start_task(name, std::move(body));
    return JoinHandle<R>(std::move(name), std::move(token), Future<R>(std::move(state)));
  }

  CancellationToken new_task_token(const CancellationToken* parent) const;
  // Both drop `body` unrun (settling its future as rejected) after shutdown.
  void start_task(const std::string& name, detail::PoolWork body) const;
  void start_blocking(std::string name, detail::PoolWork body) const;

  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  // How long the destructor waits for work to end after cancelling it.
  static constexpr std::chrono::seconds kDropGrace{10};

  explicit Runtime(RuntimeOptions options = {});
  // Shuts down with kDropGrace; work that still runs then is logged and left.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return handle_; }

  template <class F>
  auto spawn(std::string name, F fn) {
    return handle_.spawn(std::move(name), std::move(fn));
  }
  template <class F>
  auto spawn(std::string name, const CancellationToken& parent, F fn) {
    return handle_.spawn(std::move(name), parent, std::move(fn));
  }
  template <class F>
  auto spawn_blocking(F fn) {
    return handle_.spawn_blocking(std::move(fn));
  }
  template <class F>
  auto spawn_blocking(std::string name, F fn) {
    return handle_.spawn_blocking(std::move(name), std::move(fn));
  }

  const Clock& clock() const { return handle_.clock(); }

  // Refuses new work, cancels every task and waits until `deadline` for tasks
  // and jobs to end. A second call reports what is still running then.
  ShutdownReport shutdown(Deadline deadline);

 private:
  RuntimeHandle handle_;
};

}  // namespace platform::async
