// Parallel import replay: up to 16 lanes each replay one whole queued
// transcript into a conversation of their own, running the observer and
// reflector for it after every turn; one coordinator takes the lanes' results
// in queue order and, per conversation, runs the promoter, splitter and
// gardener under the pipeline lock and marks the item finished.
//
// Tasks of one run: the coordinator (the memory's replay task), a producer
// that starts lanes as permits of the lane semaphore come free, and the
// lanes. Producer and lanes are spawned under the coordinator's token, so
// aborting the coordinator (`Memory::shutdown`) cancels them all; the
// coordinator joins them before it removes what they left unfinished.
#include <algorithm>
#include <chrono>
#include <limits>

#include <memory_domain/dag/payload.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_pipeline/stage.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/select.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>

#include "memory/inner.hpp"
#include "memory_service/chat.hpp"

namespace memory_service::memory {

namespace parallel {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
namespace json = platform::json;
namespace async = platform::async;
using memory_domain::transcript::ImportedMessage;
using memory_domain::transcript::ImportedRole;
using platform::async::CancellationToken;

const platform::log::Logger kLanesLog{"memory_service::memory::parallel"};

constexpr unsigned kMaxLanes = 16;
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// What a lane hands to the coordinator; dropping it gives the lane's permit
// back.
struct Observed {
  QueueItem item;  // the lane's copy, as the work list had it
  std::string conversation_id;
  std::string title;
  async::Permit permit;
};

using LaneResult = Result<Observed>;
using LaneReceiver = async::oneshot::Receiver<LaneResult>;

// The lane tasks started so far by one run.
struct LaneHandles {
  std::mutex mutex;
  std::vector<async::JoinHandle<void>> handles;  // guarded by mutex
};

bool stop_set(const Inner& inner, const std::atomic<bool>& failed) {
  return inner.stop_replay.load(std::memory_order_acquire) || failed.load(std::memory_order_acquire);
}

void set_failed(Inner& inner, std::atomic<bool>& failed) {
  failed.store(true, std::memory_order_release);
  inner.replay_wake.notify_waiters();
}

// Waits for `op` or the stop signal. True when `op` completed; false on a
// stop, a set failed flag or a cancelled token. The wake op is made before
// the flags are read, so a stop set in between still wakes the wait; the
// poll bounds the wait in any case.
template <class Op>
bool wait_or_stopped(Inner& inner, const std::atomic<bool>& failed, const CancellationToken& token, Op* op) {
  for (;;) {
    auto wake = inner.replay_wake.notified_op();
    if (stop_set(inner, failed) || token.is_cancelled()) return false;
    tl::expected<std::size_t, async::WaitError> which =
        op != nullptr ? async::select(token, async::Deadline::after(kStopPoll), *op, wake)
                      : async::select(token, async::Deadline::after(kStopPoll), wake);
    if (!which) {
      if (which.error() == async::WaitError::kCancelled) return false;
      continue;  // the poll: look at the flags again
    }
    if (op != nullptr && *which == 0) return true;
  }
}

models::Speaker speaker_for(ImportedRole role) {
  return role == ImportedRole::kAssistant ? models::Speaker::kAssistant : models::Speaker::kUser;
}

// One lane's work on one item: the conversation begun and bound, every turn
// added with the observer and reflector after it, the conversation ended.
// The conversation's id and title.
Result<std::pair<std::string, std::string>> observe_conversation(const Memory& memory, const QueueItem& item,
                                                                 const std::atomic<bool>& failed,
                                                                 const CancellationToken& token) {
  Inner& inner = memory.inner();
  auto transcript = memory.transcript_of(item.id);
  if (!transcript) return error::fail(std::move(transcript.error()));

  std::optional<memory_domain::ids::Time> created_at;
  for (const ImportedMessage& message : transcript->messages)
    if (message.timestamp) {
      created_at = message.timestamp;
      break;
    }
  auto folded = memory.commit(payload::ConversationStarted{transcript->title, transcript->source, transcript->path,
                                                           created_at});
  if (!folded) return error::fail(std::move(folded.error()));
  auto conversation = chat::parsed<models::Conversation>(folded->value);
  if (!conversation) return error::fail(std::move(conversation.error()));
  memory.emit("conversation.started", folded->value);

  memory.update_item(item.id, conversation->id);
  memory.save_queue();

  const std::vector<std::string> per_turn = {"observer", "reflector"};
  for (const memory_domain::transcript::Turn& turn : transcript->turns()) {
    if (stop_set(inner, failed) || token.is_cancelled()) return error::fail(ServiceError::bad_request("replay stopped"));
    for (std::size_t i = 0; i < turn.size(); ++i) {
      const ImportedMessage& message = turn[i];
      auto added = memory.add_message(conversation->id, speaker_for(message.role), message.content,
                                      message.timestamp, i == 0);
      if (!added) return error::fail(std::move(added.error()));
    }
    if (auto ran = memory.run_stages(per_turn, conversation->id, false, token); !ran)
      return error::fail(std::move(ran.error()));
  }
  if (memory.config().thresholds.consolidate_on_conversation_end) {
    if (auto ran = memory.run_stages(per_turn, conversation->id, true, token); !ran)
      return error::fail(std::move(ran.error()));
  }

  payload::ConversationChanged ended;
  ended.conversation_id = conversation->id;
  ended.status = models::ConversationStatus::kEnded;
  if (auto committed = memory.commit(std::move(ended)); !committed) return error::fail(std::move(committed.error()));
  json::Object event;
  event.insert_or_assign("id", conversation->id);
  event.insert_or_assign("title", conversation->title);
  memory.emit("conversation.ended", std::move(event));
  return std::pair{conversation->id, conversation->title};
}

// Commits one lane's conversation: promoter over it, splitter and gardener
// over the memory, under the pipeline lock; then the item is finished.
Result<void> promote_conversation(const Memory& memory, Observed observed, const CancellationToken& token) {
  Inner& inner = memory.inner();
  {
    auto guard = inner.pipeline_lock.lock(token);
    if (!guard)
      return error::fail(ServiceError::internal("pipeline lock: " + std::string(async::describe(guard.error()))));
    if (auto ran = memory.run_stages({"promoter"}, observed.conversation_id, true, token); !ran)
      return error::fail(std::move(ran.error()));
    if (auto ran = memory.run_stages({"splitter", "gardener"}, std::nullopt, true, token); !ran)
      return error::fail(std::move(ran.error()));
  }
  {
    const std::lock_guard lock(inner.queue_mutex);
    for (QueueItem& queued : inner.queue)
      if (queued.id == observed.item.id) queued.cursor = observed.item.turns;
  }
  memory.snapshot(std::nullopt, "conversation \u00b7 " + observed.title, token);
  memory.save_queue();
  const auto [cursor, total] = memory.replay_progress();
  json::Object progress;
  progress.insert_or_assign("cursor", cursor);
  progress.insert_or_assign("total", total);
  memory.emit("replay.progress", std::move(progress));
  return {};  // `observed` goes here, and with it the lane's permit
}

// The coordinator task.
void coordinate(const Memory& memory, bool prioritised_only, unsigned lanes, const CancellationToken& token) {
  Inner& inner = memory.inner();
  {
    const std::lock_guard lock(inner.status_mutex);
    inner.status.activity = MemoryActivity::kReplaying;
    inner.status.last_error.reset();
  }
  // Each transcript is replayed whole by one lane.
  (void)memory.discard_unfinished(true);
  inner.parallel_running.store(true, std::memory_order_release);
  Result<std::uint64_t> ran = memory.run_lanes(prioritised_only, lanes, token);
  inner.parallel_running.store(false, std::memory_order_release);
  (void)memory.discard_unfinished(false);

  if (!ran) {
    memory.fail_replay(ran.error());
    return;
  }
  if (!inner.stop_replay.load(std::memory_order_acquire)) memory.set_replay_flag(false);
  bool unfinished = false;
  {
    const std::lock_guard lock(inner.queue_mutex);
    for (const QueueItem& item : inner.queue)
      if (!item.skipped && item.cursor < item.turns) unfinished = true;
  }
  if (*ran > 0 && !unfinished) {
    json::Object event;
    event.insert_or_assign("turns", memory.replay_progress().second);
    memory.emit("replay.finished", std::move(event));
  }
  {
    const std::lock_guard lock(inner.status_mutex);
    inner.status.activity = MemoryActivity::kIdle;
  }
  memory.schedule_pipeline(false);
}

}  // namespace parallel

void Memory::start_replay_lanes(bool prioritised_only, unsigned lanes) const {
  Inner& in = *inner_;
  if (config().require_inference()) return;
  const unsigned clamped = std::clamp(lanes, 1u, parallel::kMaxLanes);
  {
    const std::lock_guard lock(in.meta_mutex);
    in.meta.replay_lanes = clamped;
  }
  if (clamped == 1) {
    start_replay(prioritised_only);
    return;
  }
  if (in.stopping.load() || !in.runtime) return;
  const std::lock_guard lock(in.replay_mutex);
  if (in.stopping.load()) return;
  if (in.replay_task && !in.replay_task->is_finished()) return;
  in.stop_replay.store(false);
  {
    const std::lock_guard meta_lock(in.meta_mutex);
    in.meta.replay_running = true;
    in.meta.replay_prioritised_only = prioritised_only;
  }
  save_meta();
  platform::async::RuntimeHandle runtime = *in.runtime;
  in.replay_task = runtime.spawn("memory.replay", [memory = *this, prioritised_only, clamped](
                                                      const platform::async::CancellationToken& token) {
    parallel::coordinate(memory, prioritised_only, clamped, token);
  });
}

Result<std::uint64_t> Memory::run_lanes(bool prioritised_only, unsigned lanes,
                                        const platform::async::CancellationToken& token) const {
  using namespace parallel;
  Inner& in = *inner_;
  std::vector<QueueItem> work;
  {
    const std::lock_guard lock(in.queue_mutex);
    for (const QueueItem& item : in.queue) {
      if (item.cursor >= item.turns || item.skipped) continue;
      if (prioritised_only && item.priority < 1 && !item.conversation_id) continue;
      work.push_back(item);
    }
  }
  if (!in.runtime) return std::uint64_t{0};
  async::RuntimeHandle runtime = *in.runtime;

  auto semaphore = std::make_shared<async::Semaphore>(std::max(lanes, 1u));
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto handles = std::make_shared<LaneHandles>();
  auto [results_tx, results] = async::mpsc::unbounded_channel<LaneReceiver>();

  // The producer: one lane per item as permits come free, each lane's
  // receiving end queued before the lane starts, so results come in order.
  async::JoinHandle<void> producer = runtime.spawn(
      "memory.replay.producer", token,
      [memory = *this, work = std::move(work), semaphore, failed, handles, runtime, coordinator = token,
       sender = std::move(results_tx)](const CancellationToken& own) mutable {
        auto results_out = std::move(sender);  // dropped when producing ends
        Inner& inner = memory.inner();
        for (const QueueItem& item : work) {
          auto permit = semaphore->acquire(own);
          if (!permit) return;
          if (stop_set(inner, *failed)) return;
          auto [tx, rx] = async::oneshot::channel<LaneResult>();
          if (!results_out.send(std::move(rx))) return;
          async::JoinHandle<void> lane = runtime.spawn(
              "memory.replay.lane", coordinator,
              [memory, item, failed, tx = std::move(tx), permit = std::move(*permit)](
                  const CancellationToken& lane_token) mutable {
                auto sending = std::move(tx);
                auto held = std::move(permit);
                auto observed = observe_conversation(memory, item, *failed, lane_token);
                if (!observed) {
                  held.release();
                  (void)sending.send(LaneResult(tl::unexpected(std::move(observed.error()))));
                  return;
                }
                (void)sending.send(
                    Observed{item, std::move(observed->first), std::move(observed->second), std::move(held)});
              });
          const std::lock_guard lock(handles->mutex);
          handles->handles.push_back(std::move(lane));
        }
      });

  std::uint64_t committed = 0;
  std::optional<ServiceError> kept;
  for (;;) {
    auto next_op = results.recv_op();
    if (!wait_or_stopped(in, *failed, token, &next_op)) break;
    tl::expected<LaneReceiver, async::WaitError> next = next_op.take();
    if (!next) break;  // every lane of the work list was taken
    auto value_op = next->recv_op();
    if (!wait_or_stopped(in, *failed, token, &value_op)) break;
    tl::expected<LaneResult, async::WaitError> value = value_op.take();
    if (!value) break;  // the lane ended without sending
    if (!*value) {
      kept = std::move(value->error());
      break;
    }
    if (auto promoted = promote_conversation(*this, std::move(**value), token); !promoted) {
      kept = std::move(promoted.error());
      break;
    }
    ++committed;
  }

  // Wind down. Every lane is joined before the caller removes what the lanes
  // left unfinished, so no lane commits after that.
  set_failed(in, *failed);
  producer.abort();
  (void)producer.join(CancellationToken::none());
  std::vector<async::JoinHandle<void>> started;
  {
    const std::lock_guard lock(handles->mutex);
    started = std::move(handles->handles);
  }
  for (const auto& lane : started) lane.abort();
  for (auto& lane : started) (void)lane.join(CancellationToken::none());
  results.close();
  while (results.try_recv()) {
  }

  if (kept) return error::fail(std::move(*kept));
  return committed;
}

Result<std::vector<platform::json::Value>> Memory::run_stages(const std::vector<std::string>& names,
                                                              std::optional<std::string> scope, bool force,
                                                              const platform::async::CancellationToken& token) const {
  const std::optional<std::string> latest =
      inner_->state.read([&](const MemoryState& state) -> std::optional<std::string> {
        for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it)
          if (!scope || it->conversation_id == *scope) return it->id;
        return std::nullopt;
      });
  auto sink = std::make_shared<event_log::ChargingSink>(latest, inner_->events);
  const memory_pipeline::stage::StageContext context = stage_context(sink, token, std::move(scope));
  std::vector<const memory_pipeline::stage::Stage*> chosen;
  if (inner_->runner)
    for (const auto& stage : inner_->runner->stages())
      if (std::find(names.begin(), names.end(), stage->name()) != names.end()) chosen.push_back(stage.get());
  auto ran = memory_pipeline::runner::PipelineRunner::run_chosen(chosen, context, force);
  apply_charges(sink->take_charges());
  if (!ran) return error::fail(ServiceError::from(ran.error()));
  std::vector<platform::json::Value> values;
  values.reserve(ran->size());
  for (const memory_pipeline::stage::StageOutcome& outcome : *ran) values.push_back(platform::json::write_value(outcome));
  return values;
}

void Memory::stopped(const std::atomic<bool>& failed, const platform::async::CancellationToken& token) const {
  (void)parallel::wait_or_stopped<platform::async::WaitOp<tl::expected<void, platform::async::WaitError>>>(
      *inner_, failed, token, nullptr);
}

std::size_t Memory::discard_unfinished(bool partly_replayed) const {
  std::vector<std::pair<std::string, std::string>> pairs;  // item id, conversation id
  {
    const std::lock_guard lock(inner_->queue_mutex);
    for (const QueueItem& item : inner_->queue) {
      if (!item.conversation_id) continue;
      if (item.cursor == 0 || (partly_replayed && item.cursor < item.turns))
        pairs.emplace_back(item.id, *item.conversation_id);
    }
  }
  for (const auto& [item_id, conversation_id] : pairs) {
    auto removed = commit(memory_domain::dag::payload::ConversationRemoved{conversation_id, true});
    if (!removed) {
      parallel::kLanesLog.error(id() + ": could not remove an unfinished conversation: " + removed.error().message());
      continue;
    }
    const std::lock_guard lock(inner_->queue_mutex);
    for (QueueItem& item : inner_->queue) {
      if (item.id != item_id) continue;
      item.conversation_id.reset();
      item.cursor = 0;
    }
  }
  if (!pairs.empty()) save_queue();
  return pairs.size();
}

void Memory::set_replay_flag(bool value) const {
  {
    const std::lock_guard lock(inner_->meta_mutex);
    inner_->meta.replay_running = value;
  }
  save_meta();
}

void Memory::fail_replay(const ServiceError& failure) const {
  const std::string text = failure.message();
  {
    const std::lock_guard lock(inner_->status_mutex);
    inner_->status.activity = MemoryActivity::kError;
    inner_->status.last_error = text;
  }
  set_replay_flag(false);
  platform::json::Object event;
  event.insert_or_assign("stage", "replay");
  event.insert_or_assign("error", text);
  emit("stage.failed", std::move(event));
}

}  // namespace memory_service::memory
