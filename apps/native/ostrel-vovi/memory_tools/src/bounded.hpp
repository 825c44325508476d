#pragma once
// A call bounded by a stop token and a deadline, run on the calling thread as
// a task of its own would run it: in an empty task context, under a child of
// the stop token, which a `DeadlineTimer` cancels when the deadline passes
// first (or when the runtime shuts the timer down, as it would a task running
// the call). The caller waits for the call to return in every case, so
// nothing of it lands after the bounded call ended.
//
// A race is settled in this order: the stop, then the call's own answer,
// then the deadline. The answer wins over the deadline when it came before
// the timer fired.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/task_context.hpp>

namespace ostrel_vovi_memory_tools::bounded {

enum class Ended { kStopped, kAnswered, kTimedOut };

// The deadlines of the bounded calls of one toolbox (and its subagents'),
// watched by one task on `runtime`, started at the first arming and ended
// with the timer. Arming a deadline no earlier than the one the task already
// sleeps for, and disarming, wake no thread. When the runtime shuts the task
// down, every armed call's token is cancelled, and so is any armed later.
// Thread-safe; shared (std::shared_ptr) by the toolbox, its journals and its
// subagents' toolboxes.
class DeadlineTimer {
 public:
  // 0 while the call runs, 1 once it answered, 2 once its deadline passed.
  using Race = std::atomic<int>;

  explicit DeadlineTimer(platform::async::RuntimeHandle runtime);
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  struct State;

  // Disarms its deadline when dropped. Move-only.
  class Armed {
   public:
    Armed(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Armed(Armed&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Armed& operator=(Armed&&) = delete;
    ~Armed();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };

  // Cancels `token` once `deadline` passes, if `race` is still 0 then (it
  // becomes 2).
  Armed arm(platform::async::Deadline deadline, std::shared_ptr<Race> race, platform::async::CancellationToken token);

  platform::async::RuntimeHandle& runtime() { return runtime_; }

 private:
  platform::async::RuntimeHandle runtime_;
  const std::shared_ptr<State> state_;
};

template <class R>
struct Bounded {
  Ended ended = Ended::kAnswered;
  // The call's answer; none when the call threw (logged as a task's panic
  // is) or when the runtime is shut down and the call did not run; `failure`
  // then says which, as a task's join would.
  std::optional<R> answer;
  std::string failure;
};

// Runs `call(const CancellationToken&)`, named `name` as its task would be.
template <class F>
auto run(DeadlineTimer& timer, std::string name, const platform::async::CancellationToken& stop,
         platform::async::Deadline deadline, F&& call)
    -> Bounded<std::invoke_result_t<F&, const platform::async::CancellationToken&>> {
  using R = std::invoke_result_t<F&, const platform::async::CancellationToken&>;
  using platform::async::CancellationToken;
  if (timer.runtime().is_shut_down()) {
    // What a task spawned now would be told.
    auto refused = timer.runtime().spawn(name, [] {});
    if (auto joined = refused.join(CancellationToken::none()); !joined)
      return {Ended::kAnswered, std::nullopt, joined.error().message()};
  }
  auto race = std::make_shared<DeadlineTimer::Race>(0);
  const CancellationToken token = stop.child();

  Bounded<R> out;
  {
    const DeadlineTimer::Armed armed = timer.arm(deadline, race, token);
    auto answered_with = platform::async::detail::run_catching<R>(
        name, [&]() -> R { return platform::async::TaskContext().run([&]() -> R { return call(token); }); });
    if (answered_with) out.answer.emplace(std::move(*answered_with));
    else out.failure = answered_with.error().message();
  }
  int running = 0;
  const bool answered = race->compare_exchange_strong(running, 1, std::memory_order_acq_rel);
  if (stop.is_cancelled()) out.ended = Ended::kStopped;
  else if (!answered) out.ended = Ended::kTimedOut;
  return out;
}

}  // namespace ostrel_vovi_memory_tools::bounded
