// Memory creation in two phases around the selection document: the pending
// creation and its reservation are written first, the memory is created
// under the reserved id, and only the write that records the result clears
// the pending creation, so every step may be repeated after a crash.
#include <brenvik_protocol/identity.hpp>
#include <memory_domain/config.hpp>

#include "blocking.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {
namespace {

tl::unexpected<std::string> creation_error(std::string_view text) { return tl::unexpected(std::string(text)); }

// Built the same way for a new creation and for a pending one that has no reservation yet, with a
// configuration that is still unconfigured.
memory_domain::memory::MemoryMeta reservation(const std::string& id, const std::string& name) {
  return memory_domain::memory::MemoryMeta::create(id, name, memory_domain::config::MemoryConfig::unconfigured());
}

}  // namespace

// The name is validated before the lock is taken, so a bad one fails without waiting. One lock
// then covers both phases, and no other holder can change the selection between them. If the
// second phase fails, the creation stays pending and a further call is refused by `begin_creation`
// until `finish_creation` has settled it.
Result<std::string> MemoryRuntime::create_memory(std::string_view name, const CancellationToken& token) {
  auto trimmed = manage::valid_name(name);
  if (!trimmed) return tl::unexpected(std::move(trimmed.error()));
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (auto begun = begin_creation(*lock, std::move(*trimmed), CreationRole::Additional, token); !begun) {
    return tl::unexpected(std::move(begun.error()));
  }
  if (auto finished = finish_creation(*lock, token); !finished) return tl::unexpected(std::move(finished.error()));
  if (!selection_.selected_memory) return creation_error("Selected memory is missing");
  return *selection_.selected_memory;
}

Result<void> MemoryRuntime::begin_creation(const SelectionLock& lock, std::string name, CreationRole role,
                                           const CancellationToken& token) {
  if (selection_.pending) return creation_error("A memory creation is already pending");
  std::string id = brenvik_protocol::identity::Identifier::project();
  // Has to come before the next statements, which move the id and the name away.
  auto meta = reservation(id, name);
  Selection changed = selection_;
  changed.pending = PendingCreation{std::move(id), std::move(name), std::move(meta), role};
  return replace(lock, std::move(changed), token);
}

// Succeeds at once when nothing is pending, so it can be called without asking first, as long as
// the selection lock is held.
Result<void> MemoryRuntime::finish_creation(const SelectionLock& lock, const CancellationToken& token) {
  if (!selection_.pending) return {};
  PendingCreation pending = *selection_.pending;

  // A repeated initial creation may find its own id already recorded as the default, which is
  // accepted; a default with a different id is never replaced.
  if (pending.role == CreationRole::InitialDefault) {
    if (selection_.default_memory && *selection_.default_memory != pending.id) {
      return creation_error("Pending creation cannot replace the existing default");
    }
  } else if (!selection_.default_memory) {
    return creation_error("Additional memory cannot replace a missing default");
  }

  // A missing reservation is written to the selection before the memory is created, so a repeat
  // after a failure starts from the same metadata.
  if (!pending.meta) {
    pending.meta = reservation(pending.id, pending.name);
    Selection changed = selection_;
    changed.pending = pending;
    if (auto replaced = replace(lock, std::move(changed), token); !replaced) return replaced;
  }
  if (!pending.meta) return creation_error("Creation reservation is missing");
  // The memory is created from the reservation while the selection records the pending id, so a
  // mismatch would leave the selection naming a different memory.
  if (pending.meta->id != pending.id || pending.meta->name != pending.name) {
    return creation_error("Creation reservation does not match its identity");
  }

  // The memory under its reserved id; one an earlier try created is kept.
  auto created = detail::on_pool(
      runtime_, "Memory creation task failed", token,
      [service = service_, id = pending.id, meta = *pending.meta]() -> Result<void> {
        auto existing = service->get(id);
        if (existing) return {};
        // Only "not found" leads to creation. Any other error means the memory may exist but could
        // not be fetched, so it is reported and nothing is created.
        if (existing.error().kind() != memory_service::error::ServiceError::Kind::kNotFound) {
          return tl::unexpected(existing.error().message());
        }
        return detail::texted(service->create_reserved(meta).map([](auto&&) {}));
      });
  if (!created) return created;

  Selection settled = selection_;
  if (pending.role == CreationRole::InitialDefault) {
    settled.default_memory = pending.id;
    // Comes before the write that clears the pending creation: if recording fails, the creation is
    // still pending and the next try gets here again.
    if (auto recorded = record_personal(pending.id, token); !recorded) return recorded;
  }
  settled.selected_memory = pending.id;
  settled.pending.reset();
  return replace(lock, std::move(settled), token);
}

}  // namespace vovi_memory_runtime
