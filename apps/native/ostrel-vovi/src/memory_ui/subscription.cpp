/*
 * Keeps the chats on screen in step with the live events of one memory. `start` spawns a task that
 * runs `subscribe`, which reads the memory once in full and then works in rounds: it gathers
 * queued events into a batch of conversation and attempt ids, then refreshes each pair. When the
 * receiver reports lost events, the round rereads all chats through `resync_on` instead. Runtime
 * reads happen in the task, while UI state is checked and written in closures handed to `link`.
 */
#include "ostrel_vovi/memory_ui/subscription.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <memory_service/event_log.hpp>
#include <platform/async/broadcast.hpp>
#include <platform/log/log.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"

namespace ostrel_vovi::memory_ui::subscription {

namespace {

const platform::log::Logger kSubscriptionLog{"ostrel_vovi::memory_ui::subscription"};

constexpr std::string_view kSubscribeFailed = "Memory subscription task failed";
constexpr std::string_view kResyncFailed = "Memory reload task failed";

using platform::async::broadcast::RecvError;
using platform::reactive::TaskLink;
using Receiver = platform::async::broadcast::Receiver<memory_domain::events::Event>;

// A runtime call; one that throws gives `failure`.
template <class F>
auto guarded(std::string_view failure, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    kSubscriptionLog.warn("memory subscription call failed", {{"error", e.what()}});
    // The exception's own text goes to the log; the caller gets the fixed `failure` text. `fn`
    // must therefore return a type that can be built from an unexpected string.
    return tl::unexpected(std::string(failure));
  }
}

// The closure owns its text and its copy of `ui`, so it needs nothing from the task's stack when
// it runs.
void notify(const TaskLink& link, const app::Ui& ui, std::string text) {
  link.post([ui, text = std::move(text)]() mutable { ui.notice.set(std::move(text)); });
}

// Null both for a missing key and for a value that is not a string, so callers need one check for
// either.
const std::string* text_field(const memory_domain::events::Payload& payload, std::string_view key) {
  const platform::json::Value* value = payload.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// After a loss the resync that follows reads the memory after every event
// still queued, so those are skipped rather than refreshed one batch at a
// time. Bounded by the log's capacity so a steady stream cannot hold it.
std::size_t skip_queued(Receiver& receiver) {
  std::size_t skipped = 0;
  while (skipped < memory_service::event_log::kLiveCapacity) {
    auto next = receiver.try_recv();
    if (next) {
      ++skipped;
      continue;
    }
    // A further lag report is passed over uncounted, since the resync makes up for that loss too;
    // any other error ends the skipping.
    if (next.error().kind != RecvError::Kind::kLagged) break;
  }
  return skipped;
}

// The resync with the runtime's calls on `token`.
tl::expected<void, std::string> resync_on(TaskLink& link, const platform::async::CancellationToken& token,
                                          const app::Ui& ui, const std::shared_ptr<const MemoryConnection>& connection,
                                          std::string_view memory_id) {
  const auto& runtime = *connection->runtime;
  auto chats = guarded(kResyncFailed, [&] { return runtime.all_chats(token); });
  if (!chats) return tl::unexpected(std::move(chats.error()));
  auto debug = guarded(kResyncFailed, [&] { return runtime.message_debug(memory_id, token); });
  // Debug records are optional: if reading them fails, an empty map replaces the earlier one. A
  // failed read of the chats has already returned above, leaving the shown state as it was.
  auto debug_map = std::make_shared<const DebugMap>(debug ? std::move(*debug) : DebugMap());
  std::vector<std::shared_ptr<const ChatView>> views;
  views.reserve(chats->size());
  for (auto& view : *chats) views.push_back(std::make_shared<const ChatView>(std::move(view)));
  (void)link.call([&] {
    // The selection may have changed during the reads, so it is checked again right before the
    // write. Results for a memory no longer selected are dropped, and the resync still counts as a
    // success.
    if (!selected(ui, memory_id)) return;
    ui.memory_state.update([&](MemoryUiState& s) {
      s.chats = std::move(views);
      s.debug = std::move(debug_map);
    });
    // All views were just rebuilt as new objects, so `project` finds none unchanged and reuses a
    // message only where the stored record behind it is the same object.
    project(ui);
  });
  return {};
}

}  // namespace

void invalidation(const memory_domain::events::Event& event, std::string_view memory_id, Batch& batch) {
  if (event.type != "attempt.changed") return;
  const std::string* memory = text_field(event.payload, "memory_id");
  if (memory == nullptr || *memory != memory_id) return;
  const std::string* conversation = text_field(event.payload, "conversation_id");
  const std::string* attempt = text_field(event.payload, "attempt_id");
  if (conversation == nullptr || attempt == nullptr) return;
  // One entry per conversation, the latest attempt winning: events (c1, a1), (c1, a2), (c2, a3)
  // leave c1 with a2 and c2 with a3, so two refreshes instead of three.
  batch.insert_or_assign(*conversation, *attempt);
}

bool selected(const app::Ui& ui, std::string_view memory_id) { return execution::selected_memory(ui, memory_id); }

tl::expected<void, std::string> resync(TaskLink& link, const app::Ui& ui,
                                       const std::shared_ptr<const MemoryConnection>& connection,
                                       std::string_view memory_id) {
  return resync_on(link, link.token(), ui, connection, memory_id);
}

void subscribe(TaskLink& link, const platform::async::CancellationToken& cancel, const app::Ui& ui,
               const std::shared_ptr<const MemoryConnection>& connection, const std::string& memory_id,
               const Hooks& hooks) {
  const Refresh refresh = hooks.refresh ? hooks.refresh : Refresh(&execution::refresh);
  const platform::async::CancellationToken stop = platform::async::child_of_both(link.token(), cancel);
  auto memory = guarded(kSubscribeFailed, [&] { return connection->runtime->get(memory_id, stop); });
  // Checked before the error, so that a cancelled call does not show up as a notice.
  if (stop.is_cancelled()) return;
  if (!memory) {
    notify(link, ui, std::move(memory.error()));
    return;
  }
  // Subscribed before the resync, so nothing published after it is missed.
  Receiver receiver = memory->events()->subscribe_live();
  // A resync cut short by the cancellation has nothing to tell the user.
  if (auto synced = resync_on(link, stop, ui, connection, memory_id); !synced && !stop.is_cancelled()) {
    notify(link, ui, std::move(synced.error()));
  }

  for (;;) {
    Batch batch;
    BatchReport report;
    // Waits for one event, then the loop below takes up to `kQueuedPerBatch` more without waiting.
    // With three more queued, the round handles four events in one batch.
    auto first = receiver.recv(stop);
    if (first) {
      invalidation(*first, memory_id, batch);
      ++report.events;
    } else if (first.error().kind == RecvError::Kind::kLagged) {
      report.lost += first.error().missed;
    } else {
      return;  // closed or cancelled
    }
    for (std::size_t i = 0; i < kQueuedPerBatch; ++i) {
      auto next = receiver.try_recv();
      if (!next) {
        // A lag met here turns the whole round into a resync: after one event and a lag of 5,
        // `lost` is 5 and the batch gathered so far goes unused.
        if (next.error().kind == RecvError::Kind::kLagged) report.lost += next.error().missed;
        break;
      }
      invalidation(*next, memory_id, batch);
      ++report.events;
    }
    if (report.lost > 0) report.skipped = skip_queued(receiver);

    auto concerned = link.call([&] { return selected(ui, memory_id); });
    if (!concerned || stop.is_cancelled()) return;
    if (!*concerned) {
      // Nothing is kept for later: `load` reads all chats afresh when it selects a memory.
      report.dropped = true;
    } else if (report.lost > 0) {
      if (auto synced = resync_on(link, stop, ui, connection, memory_id); !synced && !stop.is_cancelled()) {
        notify(link, ui, std::move(synced.error()));
      }
    } else {
      for (const auto& [conversation, attempt] : batch) {
        // `refresh` is given `link` but not `stop`, so a cancellation through `cancel` takes
        // effect here, between two refreshes.
        if (stop.is_cancelled()) return;
        if (auto refreshed = refresh(link, ui, connection, ChatRef{memory_id, conversation}, attempt); !refreshed) {
          // One failed refresh gives a notice and the remaining conversations are still refreshed.
          notify(link, ui, std::move(refreshed.error()));
        }
      }
    }
    // Reached by dropped rounds and failed resyncs too, but not by a round cut short by
    // cancellation.
    if (hooks.handled) hooks.handled(report);
  }
}

platform::async::CancellationToken start(const app::Ui& ui, std::string memory_id, Hooks hooks) {
  platform::async::CancellationToken token;
  std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  if (!connection || ui.reactor == nullptr) {
    // With nothing to subscribe to, the caller gets a token that is already cancelled, so it can
    // tell that no task was started.
    token.cancel();
    return token;
  }
  ui.reactor->root().spawn("memory subscription", [ui, connection = std::move(connection),
                                                   memory_id = std::move(memory_id), token,
                                                   hooks = std::move(hooks)](TaskLink& link) {
    subscribe(link, token, ui, connection, memory_id, hooks);
  });
  return token;
}

}  // namespace ostrel_vovi::memory_ui::subscription
