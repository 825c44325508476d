#pragma once
// The live refresh of the selected memory's chats: a task that listens to the
// memory's event log and turns "attempt.changed" events into chat refreshes,
// with a whole reload (a resync) at its start and whenever events were lost.
//
// Events are read in batches: one wait for the next event, then what is
// already queued, up to 257 in all. Within a batch the last attempt named per
// conversation wins, so a burst of phase changes of one answer costs one
// refresh of its chat. A batch read while another memory is selected is
// thrown away; one that lost events is not used (the resync covers it).
//
// The task runs in the root scope (the bridge that starts it may go first)
// and ends when the memory's event log closes or its token is cancelled. It
// calls the runtime's blocking operations on its own thread and touches the
// interface only through its link.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <memory_domain/events.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/reactive/scope.hpp>
#include <tl/expected.hpp>

#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::memory_ui::subscription {

// Conversation id → the last attempt id an event named for it.
using Batch = std::map<std::string, std::string>;

// Events taken without waiting after the awaited one.
inline constexpr std::size_t kQueuedPerBatch = 256;

// Refreshes one chat after a change of its attempt; `execution::refresh`
// unless the one who starts the subscription watches it.
using Refresh = std::function<tl::expected<void, std::string>(
    platform::reactive::TaskLink& link, const app::Ui& ui, const std::shared_ptr<const MemoryConnection>& connection,
    const ChatRef& chat, std::string_view attempt_id)>;

// What became of one batch, after it was handled.
struct BatchReport {
  // Events read into the batch, the awaited one included.
  std::size_t events = 0;
  // Events the receiver lost before or within the batch; when any were, a
  // resync replaced the batch and the events queued behind it were skipped
  // (`skipped`), since the resync reads the memory after them.
  std::uint64_t lost = 0;
  std::size_t skipped = 0;
  // The memory was no longer selected: the batch was thrown away.
  bool dropped = false;
};

// What the owner of a subscription may change or watch; both optional.
struct Hooks {
  Refresh refresh;
  // Called on the task's thread after each batch.
  std::function<void(const BatchReport&)> handled;
};

// Adds `event`'s chat to `batch` when it is an "attempt.changed" of
// `memory_id` with text "conversation_id" and "attempt_id".
void invalidation(const memory_domain::events::Event& event, std::string_view memory_id, Batch& batch);

// The state is loaded, has a catalogue, and `memory_id` is its selected memory.
bool selected(const app::Ui& ui, std::string_view memory_id);

// Reloads every chat and the memory's debug records and, while the memory is
// still selected, puts them into the state and projects. Blocking: call it
// from a task of `link`.
tl::expected<void, std::string> resync(platform::reactive::TaskLink& link, const app::Ui& ui,
                                       const std::shared_ptr<const MemoryConnection>& connection,
                                       std::string_view memory_id);

// The subscription task's body: runs until the memory's event log closes or
// `link`'s token or `cancel` is cancelled. Error texts go into the notice.
// Its calls to the interface thread wait on `link`'s own token: a call
// refers to the task's frame, so one already posted is waited for even after
// `cancel` (the scope's end drops it unrun instead). A refresh under way
// when `cancel` comes is finished.
void subscribe(platform::reactive::TaskLink& link, const platform::async::CancellationToken& cancel,
               const app::Ui& ui, const std::shared_ptr<const MemoryConnection>& connection,
               const std::string& memory_id, const Hooks& hooks = {});

// Starts the subscription of `memory_id` over the interface's memory
// connection as a root-scope task; cancelling the token ends it. Without a
// connection nothing starts and the token comes back cancelled.
// Interface thread.
platform::async::CancellationToken start(const app::Ui& ui, std::string memory_id, Hooks hooks = {});

}  // namespace ostrel_vovi::memory_ui::subscription
