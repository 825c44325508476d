// Replacing a memory's configuration.
#include <memory_domain/dag/payload.hpp>
#include <memory_storage/store.hpp>
#include <platform/json/codec.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

// Replaces the configuration under the lock that serialises such changes: the new value is
// validated, committed to the ledger and then written to the metadata in memory and on disk, and
// an event reports both values. The ledger comes first and Memory::load takes the configuration
// from it, so a metadata save that failed is made good at the next load.
Result<void> Memory::update_config(MemoryConfig config, const platform::async::CancellationToken& token,
                                   platform::async::Deadline deadline) const {
  if (auto fault = config.validate()) return error::fail(ServiceError::bad_request(std::move(*fault)));

  auto changing = inner_->config_lock.lock(token, deadline);
  if (!changing) {
    const bool cancelled = changing.error() == platform::async::WaitError::kCancelled;
    return error::fail(ServiceError::internal(cancelled ? "configuration change cancelled"
                                                        : "configuration change timed out"));
  }
  // Compared under the lock, so the current provider cannot change between this check and the
  // commit.
  if (this->config().llm != config.llm)
    return error::fail(ServiceError::bad_request("A memory's provider cannot change"));

  if (auto committed = commit(memory_domain::dag::payload::Config{config}); !committed)
    return error::fail(std::move(committed.error()));

  MemoryConfig previous;
  {
    // Readers of the metadata wait while the file is written.
    const std::lock_guard lock(inner_->meta_mutex);
    // One hold takes the old value and installs the new one, so the event describes exactly this
    // change.
    previous = std::exchange(inner_->meta.config, config);
    if (auto saved = inner_->store->save_meta(inner_->meta); !saved)
      return error::fail(ServiceError::storage(std::move(saved.error())));
  }

  platform::json::Object payload;
  payload.insert_or_assign("before", platform::json::write_value(previous));
  payload.insert_or_assign("after", platform::json::write_value(config));
  emit("config.changed", std::move(payload));
  return {};
}

}  // namespace memory_service::memory
