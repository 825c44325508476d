#pragma once
// The registry of a profile's open memories: one shared `Memory` handle per
// memory id once it has been opened or created. It lists the catalog, loads a
// memory on its first request (concurrent first requests share one load),
// creates memories with "memory.created", and carries device sync's whole-
// memory operations: exporting a memory's nodes and merging nodes from other
// devices, onboarding memories seen first elsewhere.
//
// Blocking calls that do file work on the calling thread (the memory runtime
// calls them from blocking-pool threads); any thread. The map lock is held
// only for one lookup, insertion or removal, never across file work.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_domain/memory.hpp>
#include <memory_domain/transcript.hpp>
#include <memory_importers/importer.hpp>
#include <memory_importers/registry.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

#include "memory_service/error.hpp"
#include "memory_service/memory.hpp"
#include "memory_service/providers.hpp"

namespace memory_storage {
class MemoryCatalog;
}

namespace memory_service::service {

using error::Result;
using memory::Memory;
using memory::NodeBlob;

// One file to import and the importer that reads it ("auto" detects it).
struct SourceRef {
  std::string path;
  std::string importer;
};

// A chat given inline in the simple JSON chat format, with its title.
struct InlineTranscript {
  std::string title;
  std::string text;
};

// What an import request asks for: files, inline chats and, when set, the
// number of turns kept of each transcript.
struct ImportRequest {
  std::vector<SourceRef> sources;
  std::vector<InlineTranscript> inline_transcripts;
  std::optional<std::uint64_t> turn_limit;
};

// The transcripts of the requested files with the importers' notes on what
// they could not read, in request order.
struct LoadedImports {
  std::vector<memory_domain::transcript::Transcript> transcripts;
  std::vector<memory_importers::ImportNote> notes;
};

// Makes the consolidation stage list of each memory the registry opens.
using RunnerFactory = std::function<std::shared_ptr<const memory_pipeline::runner::PipelineRunner>()>;

class MemoryService {
 public:
  // `runtime` is where the memories' background tasks run; `runners`, when
  // given, makes each memory's stage list (else the default five stages).
  static std::shared_ptr<MemoryService> create(std::shared_ptr<memory_storage::MemoryCatalog> catalog,
                                               providers::ProviderRegistry providers,
                                               memory_importers::registry::ImportSettings import_settings,
                                               std::filesystem::path base_folder,
                                               platform::async::RuntimeHandle runtime, RunnerFactory runners = {});
  // The same, with an owner every memory keeps alive.
  static std::shared_ptr<MemoryService> create_owned(std::shared_ptr<memory_storage::MemoryCatalog> catalog,
                                                     providers::ProviderRegistry providers,
                                                     memory_importers::registry::ImportSettings import_settings,
                                                     std::filesystem::path base_folder,
                                                     platform::async::RuntimeHandle runtime,
                                                     std::shared_ptr<const void> owner, RunnerFactory runners = {});
  ~MemoryService();
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  // The memory's handle, loaded on the first request.
  Result<Memory> get(std::string_view id);
  // The ids the catalog lists, in its order.
  Result<std::vector<std::string>> memory_ids() const;
  // Creates a memory in a store reserved for it; "memory.created" {"name","config"}.
  Result<Memory> create_reserved(memory_domain::memory::MemoryMeta meta);
  // Creates a memory; the members of an `extra` object join the event's payload.
  Result<Memory> create_from_meta(memory_domain::memory::MemoryMeta meta, const platform::json::Value& extra,
                                  bool reserved);

  Result<std::vector<std::pair<std::string, NodeBlob>>> node_blobs(std::string_view id);
  // The ids of `node_blobs`, in the same order, without the bytes: the open
  // memory's ledger ids, or those of its stored nodes when it is not open
  // (loading it, as `get` does, only when it has none yet). One text and the
  // (offset, length) of each id in it, as `Memory::dag_node_ids`.
  Result<std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces>> node_ids(std::string_view id);
  // Merges synced nodes into the memory's store; true when its nodes changed,
  // and the open copy is then dropped so the next `get` loads the merge.
  Result<bool> ingest_node_blobs(std::string_view id, const std::vector<NodeBlob>& blobs);
  // `ingest_node_blobs`, creating a "Synced memory" first for an unknown id;
  // such a memory is filled before the catalog lists it.
  Result<bool> onboard(std::string_view id, const std::vector<NodeBlob>& blobs);
  // The two above for nodes already read from their JSON lines (a caller that
  // reads many at once, in parallel), with the same outcome.
  Result<bool> ingest_nodes(std::string_view id, const std::vector<memory::Node>& nodes);
  Result<bool> onboard_nodes(std::string_view id, const std::vector<memory::Node>& nodes);
  // ---- imports ----------------------------------------------------------------
  // "~/x" and "~" against the import home folder ("~name" unchanged), then a
  // relative path against the base folder; invalid UTF-8 becomes U+FFFD.
  std::string resolve(std::string_view path) const;
  // Loads every requested file on the blocking pool; the first import error
  // (`BadRequest`) drops what was loaded.
  Result<LoadedImports> load_requested(const std::vector<SourceRef>& sources);
  // Queues the requested transcripts for replay in the memory; its status
  // summary with "import_notes" [{"path", "place", "reason"}] at the end.
  Result<platform::json::Object> import_into(std::string_view id, const ImportRequest& request);

  // Deletes a memory for good: shuts its open copy down (a failure to load it
  // is ignored), removes it from the map and deletes its folder; the purge's
  // error, if any.
  Result<void> forget(std::string_view id);

  // Copies the first genesis change's name and configuration into `meta.json`.
  static Result<void> adopt_genesis_meta(memory_storage::MemoryStore& store);

  const providers::ProviderRegistry& providers() const { return providers_; }
  const memory_importers::registry::ImportSettings& import_settings() const { return import_settings_; }
  const std::filesystem::path& base_folder() const { return base_folder_; }
  const std::shared_ptr<memory_storage::MemoryCatalog>& catalog() const { return catalog_; }
  const std::shared_ptr<memory_importers::registry::ImporterRegistry>& importers() const { return importers_; }
  const platform::async::RuntimeHandle& runtime() const { return runtime_; }

 private:
  struct Load;

  MemoryService(std::shared_ptr<memory_storage::MemoryCatalog> catalog, providers::ProviderRegistry providers,
                memory_importers::registry::ImportSettings import_settings, std::filesystem::path base_folder,
                platform::async::RuntimeHandle runtime, std::shared_ptr<const void> owner, RunnerFactory runners);

  Result<Memory> load_fresh(std::string_view id);
  memory::Assembly assembly() const;
  // Removes an open copy from the map (handles given out keep it).
  void drop_open(std::string_view id);
  // `ingest_node_blobs` and `onboard` around a merge into a store.
  using MergeInto = std::function<Result<bool>(memory_storage::MemoryStore&)>;
  Result<bool> ingest_with(std::string_view id, const MergeInto& merge);
  Result<bool> onboard_with(std::string_view id, const MergeInto& merge);

  // Constant after construction.
  const providers::ProviderRegistry providers_;
  const memory_importers::registry::ImportSettings import_settings_;
  const std::filesystem::path base_folder_;
  const std::shared_ptr<memory_storage::MemoryCatalog> catalog_;
  const std::shared_ptr<memory_importers::registry::ImporterRegistry> importers_;
  const std::shared_ptr<const void> owner_;
  const platform::async::RuntimeHandle runtime_;
  const RunnerFactory runners_;

  // The map lock: guards memories_ and loads_.
  std::mutex mutex_;
  std::map<std::string, Memory, std::less<>> memories_;
  // First loads under way, shared by every request for the id meanwhile.
  std::map<std::string, std::shared_ptr<Load>, std::less<>> loads_;
};

}  // namespace memory_service::service
