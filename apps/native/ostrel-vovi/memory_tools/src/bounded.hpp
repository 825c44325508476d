#pragma once
// A call bounded by a stop token and a deadline, run on the calling thread as
// a task of its own would run it: in an empty task context, under a child of
// the stop token, which a watcher task cancels when the deadline passes first
// (or when the runtime shuts the watcher down, as it would a task running the
// call). The caller waits for the call to return in every case, so nothing of
// it lands after the bounded call ended.
//
// A race is settled in this order: the stop, then the call's own answer,
// then the deadline. The answer wins over the deadline when it came before
// the watcher fired.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/task_context.hpp>

namespace ostrel_vovi_memory_tools::bounded {

enum class Ended { kStopped, kAnswered, kTimedOut };

template <class R>
struct Bounded {
  Ended ended = Ended::kAnswered;
  // The call's answer; none when the call threw (logged as a task's panic
  // is) or when the runtime refused the watcher (it is shut down) and the
  // call did not run; `failure` then says which, as a task's join would.
  std::optional<R> answer;
  std::string failure;
};

// Runs `call(const CancellationToken&)`, named `name` for the watcher.
template <class F>
auto run(platform::async::RuntimeHandle& runtime, std::string name, const platform::async::CancellationToken& stop,
         platform::async::Deadline deadline, F&& call)
    -> Bounded<std::invoke_result_t<F&, const platform::async::CancellationToken&>> {
  using R = std::invoke_result_t<F&, const platform::async::CancellationToken&>;
  using platform::async::CancellationToken;
  // 0 while the call runs, 1 once it answered, 2 once the deadline passed.
  auto race = std::make_shared<std::atomic<int>>(0);
  const CancellationToken token = stop.child();
  const CancellationToken done;
  auto watcher = runtime.spawn(std::move(name), [race, token, done, deadline](const CancellationToken& task) {
    const auto waited = platform::async::child_of_both(task, done).cancelled(deadline);
    if (done.is_cancelled()) return;
    if (waited) {
      // The runtime is shutting down: the call goes with its watcher.
      token.cancel();
      return;
    }
    int running = 0;
    if (race->compare_exchange_strong(running, 2, std::memory_order_acq_rel)) token.cancel();
  });
  if (runtime.is_shut_down() && watcher.is_finished()) {
    auto joined = watcher.join(CancellationToken::none());
    if (!joined) return {Ended::kAnswered, std::nullopt, joined.error().message()};
  }

  Bounded<R> out;
  auto answered_with = platform::async::detail::run_catching<R>(
      watcher.name(), [&]() -> R { return platform::async::TaskContext().run([&]() -> R { return call(token); }); });
  if (answered_with) out.answer.emplace(std::move(*answered_with));
  else out.failure = answered_with.error().message();
  done.cancel();
  int running = 0;
  const bool answered = race->compare_exchange_strong(running, 1, std::memory_order_acq_rel);
  if (stop.is_cancelled()) out.ended = Ended::kStopped;
  else if (!answered) out.ended = Ended::kTimedOut;
  return out;
}

}  // namespace ostrel_vovi_memory_tools::bounded
