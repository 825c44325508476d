#pragma once
// The record every handle of one memory shares. Fields marked constant never
// change after assembly; every other field names its guard. The plain mutexes
// are held only to copy or update their value, never two at once, and never
// while the store, the ledger or the event log is called (the configuration
// change alone writes `meta.json` under the meta mutex).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory_domain/memory.hpp>
#include <memory_domain/shared.hpp>
#include <memory_domain/transcript.hpp>
#include <memory_pipeline/responder.hpp>
#include <platform/async/future.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/semaphore.hpp>

#include "memory_service/memory.hpp"

namespace memory_service::memory {

// The single consolidation task of a memory.
struct Background {
  std::optional<std::string> trigger;  // the message that asked for the run
  std::optional<platform::async::JoinHandle<void>> task;
  bool pending = false;
  bool flush = false;
  // Whether the task is still serving requests. The task clears it in the
  // same hold in which it finds nothing pending, so a request that comes
  // later always spawns a new task instead of waiting for the next one.
  bool running = false;
};

// The turn-summary task and the conversations waiting for it.
struct Summaries {
  std::vector<std::string> waiting;
  std::optional<platform::async::JoinHandle<void>> task;
  bool running = false;  // as `Background::running`
};

// One running attempt's entry in `active_attempts`.
struct ActiveAttempt {
  std::uint64_t number = 0;
  platform::async::CancellationToken token;
};

struct Inner {
  Inner(std::shared_ptr<const memory_pipeline::runner::PipelineRunner> runner,
        std::shared_ptr<memory_storage::MemoryStore> store, memory_domain::shared::SharedState state,
        std::shared_ptr<memory_domain::dag::ledger::Ledger> ledger, std::shared_ptr<event_log::EventLog> events,
        memory_llm::LlmProviderHandle provider, memory_pipeline::responder::Responder responder, MemoryMeta meta,
        std::vector<QueueItem> queue, std::vector<SnapshotRecord> snapshots,
        std::optional<platform::async::RuntimeHandle> runtime)
      : runner(std::move(runner)),
        store(std::move(store)),
        state(std::move(state)),
        ledger(std::move(ledger)),
        events(std::move(events)),
        provider(std::move(provider)),
        responder(std::move(responder)),
        runtime(std::move(runtime)),
        meta(std::move(meta)),
        queue(std::move(queue)),
        snapshots(std::move(snapshots)),
        stage_work_permit(1) {}

  // Constant.
  const std::shared_ptr<const memory_pipeline::runner::PipelineRunner> runner;
  const std::shared_ptr<memory_storage::MemoryStore> store;
  const memory_domain::shared::SharedState state;  // its own reader-writer lock
  const std::shared_ptr<memory_domain::dag::ledger::Ledger> ledger;  // its own commit lock
  const std::shared_ptr<event_log::EventLog> events;                 // its own log lock
  const memory_llm::LlmProviderHandle provider;
  const memory_pipeline::responder::Responder responder;
  const std::optional<platform::async::RuntimeHandle> runtime;  // where background tasks run

  // Set only while the memory is unshared (`with_lifetime_owner`).
  std::shared_ptr<const void> lifetime_owner;

  mutable std::mutex meta_mutex;
  MemoryMeta meta;

  // The attempt gate: admissions and stops of this memory, one at a time.
  platform::async::Mutex<> attempt_lock;
  mutable std::mutex active_attempts_mutex;
  // Guarded by active_attempts_mutex: the stop token of each attempt running
  // in this process, under its registration number.
  std::map<std::string, ActiveAttempt, std::less<>> active_attempts;
  std::uint64_t next_attempt_registration = 1;

  mutable std::mutex queue_mutex;
  std::vector<QueueItem> queue;
  // Held by one queue write from its copy to the file, so writes land in
  // the order their copies were taken.
  std::mutex queue_save_lock;

  mutable std::mutex snapshots_mutex;
  std::vector<SnapshotRecord> snapshots;
  // Held by one snapshot from its statistics to pushing its record, so two
  // snapshots never take the same index.
  std::mutex snapshot_lock;

  platform::async::Mutex<> pipeline_lock;
  platform::async::Semaphore stage_work_permit;

  mutable std::mutex status_mutex;
  MemoryStatus status;

  mutable std::mutex background_mutex;
  Background background;

  mutable std::mutex summaries_mutex;
  Summaries summaries;

  mutable std::mutex replay_mutex;
  std::optional<platform::async::JoinHandle<void>> replay_task;

  mutable std::mutex transcripts_mutex;
  std::map<std::string, memory_domain::transcript::Transcript, std::less<>> transcripts;

  // Serialises configuration changes.
  platform::async::Mutex<> config_lock;

  // Held across one state write, so saves of this memory never overlap;
  // `saved_folded` is the folded-node count of the last state written.
  std::mutex save_lock;
  std::optional<std::uint64_t> saved_folded;

  std::atomic<bool> stop_replay{false};
  // Woken (notify_waiters) when `stop_replay` or a parallel run's failed
  // flag is set.
  platform::async::Notify replay_wake;
  std::atomic<bool> parallel_running{false};

  // Queue items whose bound conversation was compared with their transcript
  // since the replay started (guarded by queue_mutex).
  std::vector<std::string> replay_checked;

  // Set by `shutdown`: no background task is spawned after it.
  std::atomic<bool> stopping{false};
};

}  // namespace memory_service::memory
