// The deadline timer of bounded calls: one task that sleeps until the
// earliest armed deadline and cancels the calls whose deadline passed.
#include "bounded.hpp"

#include <vector>

namespace ostrel_vovi_memory_tools::bounded {

namespace {

using platform::async::CancellationToken;
using platform::async::Deadline;
using platform::async::SteadyTime;

}  // namespace

struct DeadlineTimer::State {
  struct Entry {
    Deadline deadline;
    std::shared_ptr<Race> race;
    CancellationToken token;
  };

  // Cancelled when the timer goes; the task ends with it.
  const CancellationToken stop;
  const std::shared_ptr<platform::async::Notify> wake = std::make_shared<platform::async::Notify>();

  std::mutex mutex;
  // Guarded by `mutex`.
  std::map<std::uint64_t, Entry> armed;
  std::uint64_t next_id = 0;
  bool started = false;
  // Set by the task as it ends: later deadlines cancel their call at once.
  bool ended = false;
  // What the task sleeps until once it waits: none for nothing armed.
  std::optional<SteadyTime> planned;
};

namespace {

// The task: fires what is due, then sleeps until the earliest deadline or an
// earlier arming; once its token goes, cancels every call still armed.
void watch(const std::shared_ptr<DeadlineTimer::State>& state, const CancellationToken& task) {
  const CancellationToken token = platform::async::child_of_both(task, state->stop);
  while (true) {
    std::vector<CancellationToken> due;
    Deadline next;
    bool ending = false;
    {
      const std::lock_guard lock(state->mutex);
      ending = token.is_cancelled();
      if (ending) state->ended = true;
      for (auto it = state->armed.begin(); it != state->armed.end();) {
        auto& entry = it->second;
        if (ending) {
          due.push_back(entry.token);
          it = state->armed.erase(it);
          continue;
        }
        if (entry.deadline.passed()) {
          int running = 0;
          if (entry.race->compare_exchange_strong(running, 2, std::memory_order_acq_rel)) due.push_back(entry.token);
          it = state->armed.erase(it);
          continue;
        }
        if (!entry.deadline.is_never() && (next.is_never() || entry.deadline.when() < next.when()))
          next = entry.deadline;
        ++it;
      }
      state->planned = next.is_never() ? std::nullopt : std::optional<SteadyTime>(next.when());
    }
    // Cancelled outside the lock: a token's callbacks may run anything.
    for (const auto& call : due) call.cancel();
    if (ending) return;
    (void)state->wake->notified(token, next);
  }
}

}  // namespace

DeadlineTimer::DeadlineTimer(platform::async::RuntimeHandle runtime)
    : runtime_(std::move(runtime)), state_(std::make_shared<State>()) {}

DeadlineTimer::~DeadlineTimer() { state_->stop.cancel(); }

DeadlineTimer::Armed::~Armed() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->armed.erase(id_);
}

DeadlineTimer::Armed DeadlineTimer::arm(Deadline deadline, std::shared_ptr<Race> race, CancellationToken token) {
  bool start = false;
  bool wake = false;
  bool ended = false;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(state_->mutex);
    ended = state_->ended;
    id = state_->next_id++;
    if (!ended) {
      start = !state_->started;
      state_->started = true;
      // A deadline no earlier than the planned one is seen when the task
      // wakes for that one.
      wake = !start && !deadline.is_never() && (!state_->planned || deadline.when() < *state_->planned);
      state_->armed.emplace(id, State::Entry{deadline, std::move(race), token});
    }
  }
  if (ended) {
    // The runtime shut the timer down: the call goes as it would with it.
    token.cancel();
    return Armed(nullptr, id);
  }
  if (start) {
    auto task = runtime_.spawn("memory.tool_deadlines",
                               [state = state_](const CancellationToken& task) { watch(state, task); });
    if (runtime_.is_shut_down() && task.is_finished() && !task.join(CancellationToken::none())) {
      // Refused: no task will watch, so nothing armed may run unbounded.
      std::vector<CancellationToken> armed;
      {
        const std::lock_guard lock(state_->mutex);
        state_->ended = true;
        for (auto& [key, entry] : state_->armed) armed.push_back(entry.token);
        state_->armed.clear();
      }
      for (const auto& call : armed) call.cancel();
      return Armed(nullptr, id);
    }
  }
  if (wake) state_->wake->notify_one();
  return Armed(state_, id);
}

}  // namespace ostrel_vovi_memory_tools::bounded
