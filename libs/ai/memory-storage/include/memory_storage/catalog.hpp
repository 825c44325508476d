#pragma once
// The catalog of a profile's memories under one store root:
//   memories/<id>/   one folder per memory (it counts when it holds meta.json)
//   trash/<id>-<%Y%m%d-%H%M%S>[-N]/   trashed memories
//   staging/<id>/    a memory being filled before it is listed (onboarding)
//   uploads/         files waiting for import (only named here)
//   experiments      the older name of memories; a link to it once moved
// Each memory's store is opened at most once per process and shared. One
// mutex covers every open, create, trash and purge, for the whole operation.
// Blocking; any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory_storage/error.hpp"

namespace memory_domain::memory {
struct MemoryMeta;
}

namespace memory_storage {

class MemoryStore;

class MemoryCatalog {
 public:
  virtual ~MemoryCatalog() = default;

  // Memory ids in byte order.
  virtual Result<std::vector<std::string>> list_ids() const = 0;
  virtual Result<std::shared_ptr<MemoryStore>> open(std::string_view id) = 0;
  virtual Result<std::shared_ptr<MemoryStore>> create(std::string_view id,
                                                      const memory_domain::memory::MemoryMeta& meta) = 0;
  virtual Result<std::shared_ptr<MemoryStore>> create_reserved(std::string_view id,
                                                               const memory_domain::memory::MemoryMeta& meta) = 0;
  // Moves the memory's folder into `trash`; the new folder's path as text.
  virtual Result<std::string> trash(std::string_view id) = 0;
  // Deletes the memory's folder and everything in it; a missing one is fine.
  virtual Result<void> purge(std::string_view id) = 0;
  // A memory filled before anyone can see it: `create_staged` makes its store
  // apart from the listed memories (replacing what an earlier, interrupted
  // staging of the id left), `publish_staged` moves it into place whole
  // (refused when the id's folder exists) and `discard_staged` deletes it.
  // The staged store handle must not be used after either.
  virtual Result<std::shared_ptr<MemoryStore>> create_staged(std::string_view id,
                                                             const memory_domain::memory::MemoryMeta& meta) = 0;
  virtual Result<void> publish_staged(std::string_view id) = 0;
  virtual Result<void> discard_staged(std::string_view id) = 0;
  virtual std::filesystem::path uploads_dir() const = 0;
};

}  // namespace memory_storage

namespace memory_storage::catalog {

namespace fs = std::filesystem;

// The wall clock the trash stamps are taken from (local time).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class FsCatalog final : public MemoryCatalog {
 public:
  // Moves an older `experiments` folder to `memories` (leaving a relative link
  // behind), then makes sure `memories` exists.
  static Result<std::unique_ptr<FsCatalog>> create(fs::path root, WallClock clock = {});

  // `memories`/<id>, after checking the id; touches nothing.
  Result<fs::path> memory_dir(std::string_view id) const;

  Result<std::vector<std::string>> list_ids() const override;
  Result<std::shared_ptr<MemoryStore>> open(std::string_view id) override;
  Result<std::shared_ptr<MemoryStore>> create(std::string_view id,
                                              const memory_domain::memory::MemoryMeta& meta) override;
  Result<std::shared_ptr<MemoryStore>> create_reserved(std::string_view id,
                                                       const memory_domain::memory::MemoryMeta& meta) override;
  Result<std::string> trash(std::string_view id) override;
  Result<void> purge(std::string_view id) override;
  Result<std::shared_ptr<MemoryStore>> create_staged(std::string_view id,
                                                     const memory_domain::memory::MemoryMeta& meta) override;
  Result<void> publish_staged(std::string_view id) override;
  Result<void> discard_staged(std::string_view id) override;
  fs::path uploads_dir() const override;

 private:
  FsCatalog(fs::path root, WallClock clock);

  // Constant after construction.
  const fs::path root_;
  const fs::path memories_;
  const fs::path staging_;
  const WallClock clock_;

  // Guarded by mutex_, which is held for each whole change.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemoryStore>, std::less<>> open_;
};

}  // namespace memory_storage::catalog
