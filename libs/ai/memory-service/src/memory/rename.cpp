/*
 * Renames a memory by committing a rename record first, then swapping the name in the metadata,
 * saving it and announcing the old and new names.
 */
#include <memory_domain/dag/payload.hpp>

#include <utility>

#include "inner.hpp"
#include "memory_service/memory.hpp"

namespace memory_service::memory {

Result<void> Memory::rename(std::string name) const {
  auto committed = commit(memory_domain::dag::payload::Renamed{name});
  // A failed commit returns here, before the metadata changes or an event goes out.
  if (!committed) return error::fail(std::move(committed.error()));
  std::string before;
  {
    const std::lock_guard lock(inner_->meta_mutex);
    before = std::exchange(inner_->meta.name, name);
  }
  save_meta();
  platform::json::Object event;
  event.insert_or_assign("before", platform::json::Value(std::move(before)));
  event.insert_or_assign("after", platform::json::Value(std::move(name)));
  emit("memory.renamed", platform::json::Value(std::move(event)));
  return {};
}

}  // namespace memory_service::memory
