// The runtime as the host of forgetting, the personal memory and absorbs.
#include "blocking.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {
namespace {

// Runs `fn(memory)` on the blocking pool once the memory is loaded.
template <class F>
auto with_memory(const MemoryRuntime& runtime, std::string_view id, std::string_view failed,
                 const CancellationToken& token, F fn) -> std::invoke_result_t<F&, Memory&> {
  // Fetching happens on the calling thread and only `fn` goes to the pool. Its error is returned
  // as it is, so `fn` must return a result whose error can be made from a string.
  auto memory = runtime.get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return detail::on_pool(runtime.runtime(), failed, token,
                         [memory = std::move(*memory), fn = std::move(fn)]() mutable { return fn(memory); });
}

}  // namespace

// The lock guard can only be moved, so it is put behind a shared pointer; the lock is held until
// the last owner of that pointer is gone.
Result<manage::Guard> MemoryRuntime::lock_selection(const CancellationToken& token) {
  auto guard = lock(token);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  return manage::Guard(std::make_shared<SelectionLock>(std::move(*guard)));
}

// Works like `lock_selection` but on a separate mutex, so holding one does not imply holding the
// other.
Result<manage::Guard> MemoryRuntime::lock_account(const CancellationToken& token) {
  auto guard = account_mutex_.lock(token);
  if (!guard) return tl::unexpected(std::string("Memory account lock was not taken"));
  return manage::Guard(std::make_shared<platform::async::Mutex<>::Guard>(std::move(*guard)));
}

// Returns copies of the two ids and takes no lock, so the pair stays current only while the caller
// holds the selection lock.
manage::SelectionIds MemoryRuntime::selection() const {
  return {selection_.default_memory, selection_.selected_memory};
}

// Starts from a copy of the whole selection, so a pending creation is carried over unchanged. The
// selection in memory is replaced only after the write succeeded; on failure it still holds the
// earlier ids. No lock is taken here, so the caller must already hold it.
Result<void> MemoryRuntime::persist_selection(const manage::SelectionIds& ids, const CancellationToken& token) {
  Selection changed = selection_;
  changed.default_memory = ids.default_memory;
  changed.selected_memory = ids.selected_memory;
  if (auto persisted = persist(changed, token); !persisted) return persisted;
  selection_ = std::move(changed);
  return {};
}

// Only the outcome of the fetch is reported; the handle is dropped on return.
Result<void> MemoryRuntime::load(std::string_view id, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return {};
}

Result<bool> MemoryRuntime::is_blank(std::string_view id, const CancellationToken& token) {
  return with_memory(*this, id, "Memory inspection task failed", token,
                     [](Memory& memory) -> Result<bool> { return detail::texted(memory.is_blank()); });
}

Result<std::string> MemoryRuntime::name_of(std::string_view id, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return memory->meta().name;
}

Result<manage::ReplayState> MemoryRuntime::replay_state(std::string_view id, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  const auto [done, total] = memory->replay_progress();
  // Either kind of replay, sequential or parallel, counts as running. The progress and this flag
  // are read by separate calls, so a replay that ends in between can show as finished work with
  // the flag already false.
  return manage::ReplayState{done, total, memory->is_replaying() || memory->parallel_running()};
}

Result<void> MemoryRuntime::start_replay(std::string_view id, int lanes, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The service clamps the count to its own range; a count below one is the
  // sequential replay rather than a wrapped-around unsigned value.
  memory->start_replay_lanes(false, lanes < 1 ? 1u : static_cast<unsigned>(lanes));
  return {};
}

Result<bool> MemoryRuntime::can_infer(std::string_view id, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // `require_inference` yields a value when something stands in the way of inference, hence the
  // negation.
  return !memory->config().require_inference().has_value();
}

Result<std::vector<memory_domain::transcript::Transcript>> MemoryRuntime::transcripts(std::string_view id,
                                                                                     const CancellationToken& token) {
  using Transcripts = std::vector<memory_domain::transcript::Transcript>;
  // The transcripts are produced on the pool, from a memory handle the task itself owns.
  return with_memory(*this, id, "Absorb task failed", token,
                     [](Memory& memory) -> Result<Transcripts> { return detail::texted(memory.as_transcripts()); });
}

Result<void> MemoryRuntime::enqueue(std::string_view id, std::vector<memory_domain::transcript::Transcript> items,
                                    const CancellationToken& token) {
  // The items are moved into the closure and from there into the queue, so the closure is mutable
  // and can deliver them only once.
  return with_memory(*this, id, "Absorb task failed", token,
                     [items = std::move(items)](Memory& memory) mutable -> Result<void> {
                       return detail::texted(memory.enqueue(std::move(items)));
                     });
}

Result<void> MemoryRuntime::purge(std::string_view id, const CancellationToken& token) {
  // Goes to the service by id without fetching the memory through `get` first. The id is copied
  // into a string because the task must not depend on the caller's view staying valid.
  return detail::on_pool(runtime_, "Memory forget task failed", token,
                         [service = service_, id = std::string(id)]() -> Result<void> {
                           return detail::texted(service->forget(id));
                         });
}

}  // namespace vovi_memory_runtime
