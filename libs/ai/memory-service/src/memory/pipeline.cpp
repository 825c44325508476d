// Background consolidation: scheduling and the task, runs under the pipeline
// lock, the pass over the stage list, the stage context, ending the active
// conversations, and shutting a memory down.
#include <memory_domain/dag/payload.hpp>
#include <memory_llm/traced.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_pipeline/stage.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>

#include "memory/inner.hpp"
#include "memory_service/stage_work.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;
namespace json = platform::json;
using platform::async::CancellationToken;
using platform::log::Level;
using platform::log::Span;

// Runs the consolidation stages over a memory, either in a background task or directly for a
// caller. Scheduling merges requests into one pending entry and starts a task if none is running;
// the task then loops until no request is left. Each run takes the pipeline lock, makes one pass
// over the stages, commits the token charges and takes a snapshot if a stage ran. Ending
// conversations feeds into the same path as a forced run. Shutdown first sets the stopping flag,
// then cancels and joins the background tasks, and scheduling checks that flag again under the
// mutex.
constexpr std::string_view kPipelineTarget = "memory_service::memory";
constexpr std::string_view kConsolidation = "consolidation";

ServiceError wait_failed(std::string_view what, platform::async::WaitError error) {
  return ServiceError::internal(std::string(what) + ": " + std::string(platform::async::describe(error)));
}

// Clears `running` when the task's body leaves other than through its own
// exit (an exception), so a later request spawns a new task.
struct RunningReset {
  std::mutex& mutex;
  bool& running;
  bool armed = true;
  ~RunningReset() {
    if (!armed) return;
    const std::lock_guard lock(mutex);
    running = false;
  }
};

// The background consolidation task: runs while requests are pending.
void pipeline_loop(const Memory& memory, const CancellationToken& token) {
  Inner& inner = memory.inner();
  RunningReset reset{inner.background_mutex, inner.background.running};
  for (;;) {
    std::optional<std::string> trigger;
    bool force = false;
    {
      const std::lock_guard lock(inner.background_mutex);
      // Finding no request and clearing the running flag happen in one hold of the mutex. A
      // concurrent request is therefore either seen here or finds the flag cleared and spawns a
      // new task; split in two, a request could land in between and stay waiting.
      if (!inner.background.pending || token.is_cancelled()) {
        inner.background.running = false;
        // Disarmed because the flag is already cleared. A second clear after the mutex is released
        // could hit a task spawned in the meantime and allow two to run side by side.
        reset.armed = false;
        return;
      }
      force = inner.background.flush;
      // Taking the request empties the slot before the run starts. Requests that arrive during the
      // run fill it again, and three of them lead to one further pass, not three.
      trigger = std::exchange(inner.background.trigger, std::nullopt);
      inner.background.pending = false;
      inner.background.flush = false;
    }
    std::optional<std::string> label;
    // Forced runs get a fixed snapshot label; for the others the label stays empty and the run
    // picks its own.
    if (force) label = std::string(kConsolidation);
    auto run = memory.run_pipeline(std::move(trigger), std::move(label), force, token);
    // After a cancel the error is not reported; going round again reaches the check at the top,
    // which ends the task.
    if (run || token.is_cancelled()) continue;
    const std::string text = run.error().message();
    {
      const std::lock_guard lock(inner.status_mutex);
      // A failed run does not end the loop. The error is kept in the status and emitted as an
      // event, and the next pass happens only if another request is pending.
      inner.status.last_error = text;
    }
    json::Object failed;
    failed.insert_or_assign("stage", "pipeline");
    failed.insert_or_assign("error", text);
    memory.emit("stage.failed", std::move(failed));
  }
}

}  // namespace

// ---- scheduling ----------------------------------------------------------------

void Memory::schedule_pipeline(bool flush) const {
  Inner& in = *inner_;
  if (in.stopping.load() || !in.runtime) return;
  // A value here is the refusal itself, so the early return is the case where inference is not
  // possible.
  if (config().require_inference()) return;
  const std::optional<std::string> latest = latest_message_id();

  const std::lock_guard lock(in.background_mutex);
  // Checked again under the mutex because shutdown sets the flag before taking the same mutex.
  // Either the flag is seen here, or the task handle is already stored when shutdown comes to
  // collect it.
  if (in.stopping.load()) return;
  Background& background = in.background;
  background.pending = true;
  // A plain request must not weaken a pending flush. If a flush is waiting with trigger m7 and a
  // plain request comes in at m9, both the flush and m7 stay; a second flush would move the
  // trigger to m9.
  if (flush || !background.flush) {
    background.trigger = latest;
    background.flush = background.flush || flush;
  }
  // The running task will find the pending request when it next checks, so a second task is not
  // needed.
  if (background.running) return;
  background.running = true;
  platform::async::RuntimeHandle runtime = *in.runtime;
  background.task = runtime.spawn(
      "memory.pipeline", [memory = *this](const CancellationToken& token) { pipeline_loop(memory, token); });
  // The task cannot end while this mutex is held, so a finished handle here
  // means the runtime refused it.
  if (background.task->is_finished()) background.running = false;
}

// ---- runs ----------------------------------------------------------------------

Result<std::vector<json::Value>> Memory::run_pipeline(std::optional<std::string> trigger,
                                                       std::optional<std::string> label, bool force,
                                                       const CancellationToken& token) const {
  const Span span = Span::open(Level::kInfo, kPipelineTarget, "pipeline.run", {"force", "label", "memory.id"},
                               {{"force", force}, {"memory.id", id()}});
  if (label) span.record("label", *label);
  const Span::Entered entered = span.enter();

  std::optional<platform::async::Mutex<>::Guard> guard;
  {
    const Span wait = Span::open(Level::kDebug, kPipelineTarget, "pipeline.lock_wait", {});
    const Span::Entered waiting = wait.enter();
    auto locked = inner_->pipeline_lock.lock(token);
    if (!locked) return error::fail(wait_failed("pipeline lock", locked.error()));
    guard.emplace(std::move(*locked));
  }

  auto outcomes = tick(std::move(trigger), force, token);
  if (!outcomes) return outcomes;
  for (const json::Value& outcome : *outcomes) {
    const json::Value* ran = outcome.find("ran");
    // One stage that really ran is enough for a snapshot, and the break keeps it to one per pass.
    // If no stage ran, none is taken.
    if (ran == nullptr || !ran->is_bool() || !ran->boolean()) continue;
    std::string name = label ? *label : (force ? "pipeline (flush)" : "pipeline");
    snapshot(std::nullopt, std::move(name), token);
    break;
  }
  return outcomes;
}

// Runs the stage list once; the caller is expected to hold the pipeline lock, as it is not taken
// here. It returns an empty list when parallel work is running, and a bad request error when
// inference is refused.
Result<std::vector<json::Value>> Memory::tick(std::optional<std::string> trigger, bool force,
                                               const CancellationToken& token) const {
  const Span span = Span::open(
      Level::kInfo, kPipelineTarget, "pipeline.tick",
      {"force", "memory.id", "trigger", "stages_ran", "otel.status_code", "otel.status_description"},
      {{"force", force}, {"memory.id", id()}});
  const Span::Entered entered = span.enter();

  if (auto refusal = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refusal)));
  if (parallel_running()) return std::vector<json::Value>{};

  // Without a given trigger the newest message is used, and the sink below is built with it. In a
  // memory with no messages it stays empty.
  if (!trigger) trigger = latest_message_id();
  if (trigger) span.record("trigger", *trigger);

  auto sink = std::make_shared<event_log::ChargingSink>(trigger, inner_->events);
  const memory_pipeline::stage::StageContext context = stage_context(sink, token);
  tl::expected<std::vector<memory_pipeline::stage::StageOutcome>, memory_pipeline::error::PipelineError> ran =
      std::vector<memory_pipeline::stage::StageOutcome>{};
  if (inner_->runner) ran = inner_->runner->run_stages(context, force);
  // Done before the result is checked, so tokens spent by a pass that then failed are still
  // recorded.
  apply_charges(sink->take_charges());

  if (!ran) {
    memory_llm::traced::record_error(span, ran.error());
    return error::fail(ServiceError::from(ran.error()));
  }

  std::string stages_ran;
  bool marked = false;
  std::vector<json::Value> values;
  values.reserve(ran->size());
  for (const memory_pipeline::stage::StageOutcome& outcome : *ran) {
    if (outcome.ran) {
      if (!stages_ran.empty()) stages_ran += ",";
      // The span gets the names of the stages that ran, and the first failed summary as its error.
      // If A runs, B fails and C runs, it reads "A,C" and carries B's error; all three outcomes
      // are still returned.
      stages_ran += outcome.stage;
    } else if (!marked && outcome.summary.starts_with("failed")) {
      memory_llm::traced::record_error(span, std::string_view(outcome.summary));
      marked = true;
    }
    values.push_back(json::write_value(outcome));
  }
  span.record("stages_ran", stages_ran);
  return values;
}

memory_pipeline::stage::StageContext Memory::stage_context(std::shared_ptr<memory_domain::shared::EventSink> sink,
                                                           const CancellationToken& token,
                                                           std::optional<std::string> scope) const {
  const std::string memory_id = id();
  auto binding = inner_->state.read([](const MemoryState& state) { return state.memory_binding; });
  MemoryConfig copy = config();
  memory_llm::LlmProviderHandle provider = inner_->provider;
  // A provider made for this memory is wrapped in the journal; if there is none, the shared
  // provider is used as it is. The configuration copy has to be used here first, since it is moved
  // into the context afterwards.
  if (auto scoped = inner_->provider->for_memory(memory_llm::MemoryScope{memory_id, binding}))
    provider = stage_work::journal(*this, std::move(scoped), copy, memory_id, binding);
  return memory_pipeline::stage::StageContext(std::move(copy), std::move(scope), inner_->state, inner_->ledger,
                                              std::move(provider), std::move(sink), token);
}

std::optional<std::string> Memory::latest_message_id() const {
  return inner_->state.read([](const MemoryState& state) -> std::optional<std::string> {
    // Calling back() on an empty list is undefined, so a memory without messages gives nullopt.
    if (state.messages.empty()) return std::nullopt;
    return state.messages.back().id;
  });
}

bool Memory::parallel_running() const { return inner_->parallel_running.load(); }

// ---- ending conversations ------------------------------------------------------

Result<void> Memory::end_active(std::optional<std::string> keep, bool consolidate_now,
                                const CancellationToken& token) const {
  using Ended = std::pair<std::string, std::string>;  // id, title
  // Ids and titles are copied out first, so the commits below do not change a list that is still
  // being walked.
  const std::vector<Ended> ended = inner_->state.read([&](const MemoryState& state) {
    std::vector<Ended> found;
    for (const auto& conversation : state.conversations) {
      if (conversation.status != memory_domain::models::ConversationStatus::kActive) continue;
      if (keep && conversation.id == *keep) continue;
      found.emplace_back(conversation.id, conversation.title);
    }
    return found;
  });

  for (const Ended& conversation : ended) {
    payload::ConversationChanged change;
    change.conversation_id = conversation.first;
    change.status = memory_domain::models::ConversationStatus::kEnded;
    // All commits come before the first event. A failed commit returns at once, before a listener
    // is told of an ended conversation.
    if (auto committed = commit(std::move(change)); !committed) return error::fail(std::move(committed.error()));
  }
  for (const Ended& conversation : ended) {
    json::Object event;
    event.insert_or_assign("id", conversation.first);
    event.insert_or_assign("title", conversation.second);
    emit("conversation.ended", std::move(event));
  }
  if (ended.empty()) return {};

  if (!config().thresholds.consolidate_on_conversation_end) return {};
  // The background path returns at once and reports a failed run through status and event. The
  // direct path makes the caller wait and hands the error back.
  if (!consolidate_now) {
    schedule_pipeline(true);
    return {};
  }
  auto run = run_pipeline(std::nullopt, std::string(kConsolidation), true, token);
  if (!run) return error::fail(std::move(run.error()));
  return {};
}

// ---- lifecycle -----------------------------------------------------------------

void Memory::shutdown() const {
  Inner& in = *inner_;
  in.stopping.store(true);
  in.ledger->close(id());
  request_stop_replay();
  {
    const std::lock_guard lock(in.active_attempts_mutex);
    for (const auto& [attempt, stop] : in.active_attempts) stop.token.cancel();
  }

  std::optional<platform::async::JoinHandle<void>> pipeline;
  std::optional<platform::async::JoinHandle<void>> summaries;
  std::optional<platform::async::JoinHandle<void>> replay;
  {
    const std::lock_guard lock(in.background_mutex);
    // The handles are moved out so that joining happens without the mutexes. The pipeline task
    // needs this mutex to finish, and waiting for it while holding the mutex would deadlock.
    pipeline = std::exchange(in.background.task, std::nullopt);
  }
  {
    const std::lock_guard lock(in.summaries_mutex);
    summaries = std::exchange(in.summaries.task, std::nullopt);
  }
  {
    const std::lock_guard lock(in.replay_mutex);
    replay = std::exchange(in.replay_task, std::nullopt);
  }
  for (auto* handle : {&pipeline, &summaries, &replay}) {
    if (!*handle) continue;
    (*handle)->abort();
    (void)(*handle)->join(CancellationToken::none());
  }
}

bool Memory::is_shut_down() const { return inner_->stopping.load(); }

void Memory::request_stop_replay() const {
  // The flag is set before the wake-up, so a waiter that wakes and checks it sees the stop
  // request.
  inner_->stop_replay.store(true);
  inner_->replay_wake.notify_waiters();
}

}  // namespace memory_service::memory
