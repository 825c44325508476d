/*
 * Gives each memory its approval control and each conversation its read record, and checks an
 * attempt before its tools are set up. The factory looks both up in the host's maps when it is
 * called, so later attempts of the same memory or conversation get the same objects, and then
 * calls the approved factory at once. Each map has its own lock, and the two are taken one after
 * the other, never nested.
 */
#include "ostrel_vovi_native_memory_tools/memory_host.hpp"

#include <brenvik_util/file_time.hpp>
#include <memory_service/memory/attempt_tools.hpp>

namespace ostrel_vovi_native_memory_tools::host {

namespace {

using memory_service::error::Result;
using memory_service::error::ServiceError;
using memory_service::memory::attempt_observer::AttemptObserver;
using memory_service::memory::attempt_tools::AttemptToolOwner;

// A refusal still has to be a future of the owner type, so the error is made in a task on the
// runtime.
platform::async::Future<Result<AttemptToolOwner>> refused_owner(platform::async::RuntimeHandle runtime,
                                                                std::string text) {
  return runtime.spawn_blocking("memory tool setup", [text = std::move(text)]() -> Result<AttemptToolOwner> {
    return tl::unexpected(ServiceError::bad_request(text));
  });
}

}  // namespace

std::shared_ptr<NativeMemoryHost> NativeMemoryHost::create(std::shared_ptr<const factory::NativeToolConfig> config) {
  return std::make_shared<NativeMemoryHost>(std::move(config));
}

std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> NativeMemoryHost::approvals(std::string_view memory_id) {
  const std::lock_guard lock(approvals_mutex_);
  // The map's transparent comparison searches by string_view; a string is built only for a new
  // entry.
  auto found = approvals_.find(memory_id);
  if (found == approvals_.end())
    found = approvals_.emplace(std::string(memory_id), std::make_shared<ostrel_vovi_approval_control::ApprovalControl>())
                .first;
  return found->second;
}

std::shared_ptr<brenvik_util::file_time::FileTimeState> NativeMemoryHost::file_times(std::string_view memory_id,
                                                                                    std::string_view conversation_id) {
  const std::lock_guard lock(file_times_mutex_);
  // The subscript inserts a null pointer for a new pair, and it is filled under the same lock, so
  // no caller sees it empty. Conversations c1 and c2 of one memory get separate records.
  auto& slot = file_times_[{std::string(memory_id), std::string(conversation_id)}];
  if (!slot) slot = std::make_shared<brenvik_util::file_time::FileTimeState>();
  return slot;
}

factory::ToolFactory NativeMemoryHost::factory(std::shared_ptr<NativeMemoryHost> host,
                                               memory_service::memory::Memory memory) {
  return [host = std::move(host), memory = std::move(memory)](AttemptObserver observer,
                                                              platform::async::CancellationToken token) mutable {
    platform::async::RuntimeHandle runtime = host->config_->runtime();
    const auto captured = observer.captured_attempt();
    if (!captured) return refused_owner(runtime, "Missing captured execution");
    // The checks come before the lookups, so a refused attempt adds no entry to the maps.
    if (auto scoped = captured->validate_scope(); !scoped) return refused_owner(runtime, scoped.error().message());
    if (captured->scope.memory_id != memory.id()) return refused_owner(runtime, "Tool owner belongs to another memory");
    auto file_times = host->file_times(captured->scope.memory_id, captured->scope.conversation_id);
    auto control = host->approvals(memory.id());
    auto approved = factory::approved_native_factory(std::move(control), memory, host->config_, std::move(file_times));
    return approved(std::move(observer), std::move(token));
  };
}

}  // namespace ostrel_vovi_native_memory_tools::host
