// Turn summaries: the conversations waiting for them, the task that works
// through them (the most recently queued first), and one conversation's run
// of the summariser.
#include <memory_llm/traced.hpp>
#include <memory_pipeline/stage.hpp>
#include <memory_pipeline/summariser.hpp>
#include <platform/json/value.hpp>
#include <platform/log/span.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace {

namespace json = platform::json;
using platform::async::CancellationToken;

// The summary task: one conversation at a time until none waits.
void summary_loop(const Memory& memory, const CancellationToken& token) {
  Inner& inner = memory.inner();
  // Clears the running flag if an exception leaves the loop; otherwise schedule_turn_summaries
  // would take the task for alive and never start another. The loop's lock sits in an inner scope,
  // so it is released before this destructor takes the mutex.
  struct Reset {
    Inner& inner;
    bool armed = true;
    ~Reset() {
      if (!armed) return;
      const std::lock_guard lock(inner.summaries_mutex);
      inner.summaries.running = false;
    }
  } reset{inner};
  for (;;) {
    std::string conversation;
    {
      const std::lock_guard lock(inner.summaries_mutex);
      // The empty check and the clearing of the flag share one lock with the queueing side. A
      // conversation is therefore either seen here or finds running false and starts a new task.
      if (inner.summaries.waiting.empty() || token.is_cancelled()) {
        inner.summaries.running = false;
        // Disarmed because, once the lock is gone, a new task may have set running again, and the
        // destructor must not clear that task's flag.
        reset.armed = false;
        return;
      }
      conversation = std::move(inner.summaries.waiting.back());
      // Removed before the run, so a conversation queued again while it is being summarised gets
      // another run.
      inner.summaries.waiting.pop_back();
    }
    auto summarised = memory.summarise_turns(conversation, token);
    // After a cancellation the next pass finds the token set and ends the task; no failure is
    // reported for it.
    if (summarised || token.is_cancelled()) continue;
    // A failed conversation is reported and not put back; the loop goes on with the next one.
    json::Object failed;
    failed.insert_or_assign("stage", "summariser");
    failed.insert_or_assign("error", summarised.error().message());
    memory.emit("stage.failed", std::move(failed));
  }
}

}  // namespace

void Memory::schedule_turn_summaries(std::string conversation_id) const {
  Inner& in = *inner_;
  if (in.stopping.load() || !in.runtime) return;
  if (config().require_inference()) return;
  // Taken before the summaries mutex: the id is read under the meta mutex,
  // which a configuration write holds across its file write.
  const std::string task_name = "memory.summaries" + id();

  // Guards the waiting list and the running flag together. Stopping is checked again because it
  // may have been set while this call waited for the mutex.
  const std::lock_guard lock(in.summaries_mutex);
  if (in.stopping.load()) return;
  Summaries& summaries = in.summaries;
  if (std::find(summaries.waiting.begin(), summaries.waiting.end(), conversation_id) == summaries.waiting.end())
    summaries.waiting.push_back(conversation_id);
  // The running task will pick the conversation up from the list, so a second task is not needed.
  if (summaries.running) return;
  summaries.running = true;
  platform::async::RuntimeHandle runtime = *in.runtime;
  // The task captures its own Memory handle, so it does not depend on the caller's staying alive.
  summaries.task = runtime.spawn(task_name, [memory = *this](const CancellationToken& token) {
    summary_loop(memory, token);
  });
  // The task cannot end while this mutex is held: finished means refused.
  if (summaries.task->is_finished()) summaries.running = false;
}

Result<std::vector<std::uint64_t>> Memory::summarise_turns(std::string_view conversation_id,
                                                           const CancellationToken& token) const {
  const platform::log::Span span = platform::log::Span::open(
      platform::log::Level::kInfo, "memory_service::memory", "summariser.run", {"conversation_id", "memory.id", "turns"},
      {{"conversation_id", std::string(conversation_id)}, {"memory.id", id()}});
  const platform::log::Span::Entered entered = span.enter();

  if (auto refusal = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refusal)));
  // Searches from the newest message backwards for the latest one of this conversation; the sink
  // is given its id, or nothing if the conversation has no messages.
  std::optional<std::string> last = inner_->state.read([&](const MemoryState& state) -> std::optional<std::string> {
    for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it)
      if (it->conversation_id == conversation_id) return it->id;
    return std::nullopt;
  });
  auto sink = std::make_shared<event_log::ChargingSink>(std::move(last), inner_->events);
  const memory_pipeline::stage::StageContext context = stage_context(sink, token);
  auto turns = memory_pipeline::summariser::summarise_turns(context, conversation_id);
  // Applied before the error check, so charges gathered by a run that then failed are still
  // counted.
  apply_charges(sink->take_charges());
  if (!turns) return error::fail(ServiceError::from(turns.error()));

  span.record("turns", static_cast<std::uint64_t>(turns->size()));
  // Nothing was summarised, so there is neither a save nor an event.
  if (turns->empty()) return std::move(*turns);
  (void)save_state(token);
  json::Array listed;
  for (std::uint64_t turn : *turns) listed.push_back(turn);
  json::Object event;
  event.insert_or_assign("conversation_id", std::string(conversation_id));
  event.insert_or_assign("turns", std::move(listed));
  emit("turn.summarised", std::move(event));
  return std::move(*turns);
}

}  // namespace memory_service::memory
