/*
 * Opens, creates, fills and removes memories on top of a catalog, keeping one open Memory per id
 * for later requests. Requests go through get, which answers from the map or lets a single caller
 * load while others wait. Synced nodes are instead merged straight into the store, after which the
 * open entry is dropped so that the next get reads the new state. The mutex guards both the open
 * memories and the loads under way, and is not held during catalog work or loading.
 */
#include "memory_service/service.hpp"

#include <memory_domain/dag/payload.hpp>
#include <memory_importers/error.hpp>
#include <memory_importers/simple.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_storage/catalog.hpp>
#include <memory_storage/store.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

namespace memory_service::service {

namespace {

const platform::log::Logger kServiceLog{"memory_service::service"};

// Placeholder name of a memory created by onboarding. As long as a memory carries it, ingest_with
// still tries to take name and configuration from the genesis node.
constexpr std::string_view kSyncedName = "Synced memory";

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  for (const std::string& listed : ids)
    if (listed == id) return true;
  return false;
}

}  // namespace

// One first load of an id, which later requests wait for.
struct MemoryService::Load {
  // Changed only under the service's mutex, which the waiters hold when they test it.
  bool done = false;
  // Stays empty when the load threw; a waiter then starts over and may load the memory itself.
  std::optional<Result<Memory>> result;
  std::condition_variable finished;  // waited on under the map lock
};

// The importer registry is built from the member import_settings_, since the parameter has been
// moved from by then. That member must stay declared before importers_.
MemoryService::MemoryService(std::shared_ptr<memory_storage::MemoryCatalog> catalog,
                             providers::ProviderRegistry providers,
                             memory_importers::registry::ImportSettings import_settings,
                             std::filesystem::path base_folder, platform::async::RuntimeHandle runtime,
                             std::shared_ptr<const void> owner, RunnerFactory runners)
    : providers_(std::move(providers)),
      import_settings_(std::move(import_settings)),
      base_folder_(std::move(base_folder)),
      catalog_(std::move(catalog)),
      importers_(std::make_shared<memory_importers::registry::ImporterRegistry>(import_settings_)),
      owner_(std::move(owner)),
      runtime_(std::move(runtime)),
      runners_(std::move(runners)) {}

MemoryService::~MemoryService() = default;

std::shared_ptr<MemoryService> MemoryService::create(std::shared_ptr<memory_storage::MemoryCatalog> catalog,
                                                     providers::ProviderRegistry providers,
                                                     memory_importers::registry::ImportSettings import_settings,
                                                     std::filesystem::path base_folder,
                                                     platform::async::RuntimeHandle runtime, RunnerFactory runners) {
  return std::shared_ptr<MemoryService>(new MemoryService(std::move(catalog), std::move(providers),
                                                          std::move(import_settings), std::move(base_folder),
                                                          std::move(runtime), nullptr, std::move(runners)));
}

// The owner is attached to the memories this service loads or creates, through
// with_lifetime_owner; create passes none.
std::shared_ptr<MemoryService> MemoryService::create_owned(
    std::shared_ptr<memory_storage::MemoryCatalog> catalog, providers::ProviderRegistry providers,
    memory_importers::registry::ImportSettings import_settings, std::filesystem::path base_folder,
    platform::async::RuntimeHandle runtime, std::shared_ptr<const void> owner, RunnerFactory runners) {
  return std::shared_ptr<MemoryService>(new MemoryService(std::move(catalog), std::move(providers),
                                                          std::move(import_settings), std::move(base_folder),
                                                          std::move(runtime), std::move(owner), std::move(runners)));
}

// Builds a runner on each call, from the factory if one was given and from the default otherwise,
// so memories do not share the default runner.
memory::Assembly MemoryService::assembly() const {
  if (runners_) return memory::Assembly{runners_(), runtime_};
  return memory::Assembly{std::make_shared<const memory_pipeline::runner::PipelineRunner>(
                              memory_pipeline::runner::PipelineRunner::default_runner()),
                          runtime_};
}

// Forgets the open memory without touching its store. Handles already given out stay usable, and
// the next get loads afresh. An id that is not open is ignored.
void MemoryService::drop_open(std::string_view id) {
  const std::lock_guard lock(mutex_);
  if (auto found = memories_.find(id); found != memories_.end()) memories_.erase(found);
}

// Turns a requested path into an absolute one where the settings allow it. With home /h and base
// folder /b, "~/x.json" gives /h/x.json, "x.json" gives /b/x.json, and "/x.json" stays as it is.
// Only "~" alone or before a slash means home, so "~x" counts as a relative name.
std::string MemoryService::resolve(std::string_view path) const {
  std::filesystem::path resolved;
  if (path.size() > 1 && path.starts_with("~/")) resolved = import_settings_.home / std::string(path.substr(2));
  else if (path == "~") resolved = import_settings_.home;
  else resolved = std::filesystem::path(std::string(path));
  if (!resolved.is_absolute()) resolved = base_folder_ / resolved;
  std::string text;
  // Path bytes that are not valid UTF-8 are replaced here, because the rest of the import works
  // with text paths.
  platform::text::append_lossy_utf8(text, resolved.native());
  return text;
}

// Reads the sources in the order given, on a blocking task, and waits for it. The first source
// that fails to load fails the request, and what was read before it is discarded.
Result<LoadedImports> MemoryService::load_requested(const std::vector<SourceRef>& sources) {
  std::vector<SourceRef> resolved;
  resolved.reserve(sources.size());
  for (const SourceRef& source : sources) resolved.push_back({resolve(source.path), source.importer});
  platform::async::RuntimeHandle runtime = runtime_;
  // The task owns the importers handle and the resolved paths, so it uses nothing of the service
  // itself.
  auto job = runtime.spawn_blocking(
      "memory.import", [importers = importers_, resolved = std::move(resolved)]() -> Result<LoadedImports> {
        LoadedImports loaded;
        for (const SourceRef& source : resolved) {
          auto imported = importers->load_transcripts(source.path, source.importer);
          if (!imported) return error::fail(error::ServiceError::from(imported.error()));
          for (auto& transcript : imported->transcripts) loaded.transcripts.push_back(std::move(transcript));
          for (auto& note : imported->notes) loaded.notes.push_back(std::move(note));
        }
        return loaded;
      });
  auto outcome = job.get(platform::async::CancellationToken::none());
  // Two layers of failure: here the task itself gave no result, while an importer's error sits
  // inside the outcome and is returned below with its own kind.
  if (!outcome) return error::fail(error::ServiceError::internal(outcome.error().message()));
  return std::move(*outcome);
}

// Gathers transcripts from files and from inline text, then queues them in one go. A bad source or
// invalid chat returns before enqueue, so a request is never queued in part.
Result<platform::json::Object> MemoryService::import_into(std::string_view id, const ImportRequest& request) {
  auto memory = get(id);
  if (!memory) return error::fail(std::move(memory.error()));
  auto loaded = load_requested(request.sources);
  if (!loaded) return error::fail(std::move(loaded.error()));
  std::vector<memory_domain::transcript::Transcript> transcripts = std::move(loaded->transcripts);
  for (const InlineTranscript& chat : request.inline_transcripts) {
    // Inline chats come after those from files. The title serves as the label in the JSON error
    // and is passed on to the parser.
    auto value = platform::json::parse(chat.text);
    if (!value) return error::fail(error::ServiceError::bad_request(chat.title + ": invalid JSON: " + value.error().message()));
    auto transcript = memory_importers::simple::parse_simple(*value, chat.title);
    if (!transcript) return error::fail(error::ServiceError::from(transcript.error()));
    transcripts.push_back(std::move(*transcript));
  }
  // Applied after both kinds are collected, so the limit holds for files and inline chats alike.
  if (request.turn_limit)
    for (auto& transcript : transcripts) transcript = transcript.truncated(request.turn_limit);
  if (transcripts.empty()) return error::fail(error::ServiceError::bad_request("nothing to import"));
  if (auto queued = memory->enqueue(std::move(transcripts)); !queued) return error::fail(std::move(queued.error()));

  // Read after queueing, so the summary is taken with the new transcripts already handed over.
  platform::json::Object summary = memory->summary();
  platform::json::Array notes;
  // Only the transcripts were moved out of loaded, so its notes are still intact here.
  for (const auto& note : loaded->notes) {
    platform::json::Object entry;
    entry.insert_or_assign("path", note.path);
    entry.insert_or_assign("place", note.place);
    entry.insert_or_assign("reason", note.reason);
    notes.push_back(std::move(entry));
  }
  summary.insert_or_assign("import_notes", std::move(notes));
  return summary;
}

Result<void> MemoryService::forget(std::string_view id) {
  // Shuts the memory down before its store is purged. This may load it first; if it cannot be
  // loaded, the purge goes ahead all the same, so a broken memory can still be removed.
  if (auto memory = get(id)) memory->shutdown();
  // Dropped before the purge, so the map no longer hands out the memory that is being removed.
  drop_open(id);
  if (auto purged = catalog_->purge(id); !purged) return error::fail(error::ServiceError::storage(std::move(purged.error())));
  return {};
}

// Returns the open memory or loads it once. If two requests ask for an id that is not open, the
// first registers a Load and works without the lock; the second finds that entry, waits, and gets
// the same result. The loop repeats only for a waiter whose load ended without a result.
Result<Memory> MemoryService::get(std::string_view id) {
  for (;;) {
    std::shared_ptr<Load> load;
    {
      std::unique_lock lock(mutex_);
      if (auto found = memories_.find(id); found != memories_.end()) return found->second;
      if (auto running = loads_.find(id); running != loads_.end()) {
        // Someone is loading it already: a second load could migrate it twice.
        load = running->second;
        // Waiting releases the mutex, so the loader can finish. The shared pointer keeps the Load
        // alive after its entry has left the map.
        load->finished.wait(lock, [&] { return load->done; });
        if (load->result) return *load->result;
        // That load ended without a result (it threw): load it here.
        continue;
      }
      // Registered under the same lock that found neither a memory nor a load, so two callers
      // cannot both become the loader.
      load = std::make_shared<Load>();
      loads_.emplace(std::string(id), load);
    }

    // However the load ends, even by an exception, its entry goes and its
    // waiters wake; otherwise every later request of the id would wait for ever.
    struct Settle {
      MemoryService& service;
      std::string_view id;
      Load& load;
      ~Settle() {
        const std::lock_guard lock(service.mutex_);
        // On the normal path done is already true and nothing remains to do. The lock taken after
        // the load is declared later than settle and so is released before this destructor locks
        // the same mutex.
        if (!load.done) {
          service.loads_.erase(service.loads_.find(id));
          load.done = true;
          load.finished.notify_all();
        }
      }
    } settle{*this, id, *load};
    Result<Memory> loaded = load_fresh(id);
    const std::lock_guard lock(mutex_);
    // An entry put in the map meanwhile, for instance by create_from_meta, wins over the one just
    // loaded, so callers share one open memory.
    if (loaded) loaded = memories_.try_emplace(std::string(id), *loaded).first->second;
    loads_.erase(loads_.find(id));
    // A failure is stored too, so present waiters get the same error. As the load entry is gone, a
    // later request tries again.
    load->result = loaded;
    load->done = true;
    load->finished.notify_all();
    return loaded;
  }
}

// Loads from the catalog without looking at the map; get makes sure that only one of these runs
// per id.
Result<Memory> MemoryService::load_fresh(std::string_view id) {
  auto ids = catalog_->list_ids();
  if (!ids) return error::fail(error::ServiceError::storage(std::move(ids.error())));
  // The listing is checked first, so an unlisted id is reported as not found without opening a
  // store.
  if (!lists(*ids, id)) return error::fail(error::ServiceError::memory_not_found(id));
  auto store = catalog_->open(id);
  if (!store) return error::fail(error::ServiceError::memory_not_found(id));
  auto meta = (*store)->load_meta();
  if (!meta) return error::fail(error::ServiceError::storage(std::move(meta.error())));
  // The metadata is read ahead of Memory::load because it names the provider the memory must be
  // given.
  auto provider = providers_.get(meta->config.llm);
  if (!provider) return error::fail(std::move(provider.error()));
  auto memory = Memory::load(std::move(*store), std::move(*provider), assembly());
  if (!memory) return error::fail(std::move(memory.error()));
  return Memory::with_lifetime_owner(std::move(*memory), owner_);
}

Result<std::vector<std::string>> MemoryService::memory_ids() const {
  auto ids = catalog_->list_ids();
  if (!ids) return error::fail(error::ServiceError::storage(std::move(ids.error())));
  return std::move(*ids);
}

Result<Memory> MemoryService::create_reserved(memory_domain::memory::MemoryMeta meta) {
  return create_from_meta(std::move(meta), platform::json::Object{}, true);
}

// Creates the store and the memory, makes it available to get and announces it. Configuration and
// provider are checked first, so a request refused for either leaves no store behind.
Result<Memory> MemoryService::create_from_meta(memory_domain::memory::MemoryMeta meta,
                                               const platform::json::Value& extra, bool reserved) {
  if (auto fault = meta.config.validate()) return error::fail(error::ServiceError::bad_request(std::move(*fault)));
  // Copies for the event payload below, because meta is moved into the memory before that.
  const memory_domain::config::MemoryConfig config = meta.config;
  const std::string name = meta.name;
  auto provider = providers_.get(config.llm);
  if (!provider) return error::fail(std::move(provider.error()));

  auto store = reserved ? catalog_->create_reserved(meta.id, meta) : catalog_->create(meta.id, meta);
  if (!store) return error::fail(error::ServiceError::storage(std::move(store.error())));
  const std::string id = meta.id;
  auto created = Memory::create(std::move(*store), std::move(*provider), std::move(meta), assembly());
  if (!created) return error::fail(std::move(created.error()));
  auto memory = Memory::with_lifetime_owner(std::move(*created), owner_);
  if (!memory) return error::fail(std::move(memory.error()));
  {
    const std::lock_guard lock(mutex_);
    // Registered before the event goes out, so a listener that asks for the memory finds it open.
    memories_.insert_or_assign(id, *memory);
  }

  platform::json::Object payload;
  payload.insert_or_assign("name", name);
  payload.insert_or_assign("config", platform::json::write_value(config));
  if (const platform::json::Object* members = extra.if_object()) {
    // Extra members come last and replace those of the same key, so an extra "name" overrides the
    // one set above.
    for (const platform::json::Member& member : *members) payload.insert_or_assign(member.key(), member.value());
  }
  memory->emit("memory.created", std::move(payload));
  return memory;
}

Result<std::vector<std::pair<std::string, NodeBlob>>> MemoryService::node_blobs(std::string_view id) {
  auto memory = get(id);
  if (!memory) return error::fail(std::move(memory.error()));
  return memory->node_blobs();
}

// Returns the node ids as one joined string with an offset and length for each. Ids "ab" and "cde"
// give "abcde" with (0, 2) and (2, 3). An open memory answers itself; otherwise the nodes are read
// from the store, which spares a full load.
Result<std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces>> MemoryService::node_ids(
    std::string_view id) {
  std::optional<Memory> open;
  {
    // The lock covers only the copying of the handle; the ids are gathered without it.
    const std::lock_guard lock(mutex_);
    if (auto found = memories_.find(id); found != memories_.end()) open = found->second;
  }
  if (open) return open->dag_node_ids();
  auto ids = catalog_->list_ids();
  if (!ids) return error::fail(error::ServiceError::storage(std::move(ids.error())));
  if (!lists(*ids, id)) return error::fail(error::ServiceError::memory_not_found(id));
  auto store = catalog_->open(id);
  if (!store) return error::fail(error::ServiceError::memory_not_found(id));
  auto nodes = (*store)->load_nodes();
  if (!nodes) return error::fail(error::ServiceError::storage(std::move(nodes.error())));
  // A memory from before the ledger gets its first nodes when it is loaded.
  if (nodes->empty()) {
    auto memory = get(id);
    if (!memory) return error::fail(std::move(memory.error()));
    return memory->dag_node_ids();
  }
  std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces> out;
  // Summed beforehand so that the joined string is allocated once.
  std::size_t bytes = 0;
  for (const auto& node : *nodes) bytes += node.id.text().size();
  out.first.reserve(bytes);
  out.second.reserve(nodes->size());
  for (const auto& node : *nodes) {
    const std::string& text = node.id.text();
    // The offset is the length before appending, so this must come ahead of the append.
    out.second.emplace_back(static_cast<std::uint32_t>(out.first.size()), static_cast<std::uint32_t>(text.size()));
    out.first += text;
  }
  return out;
}

// The four entry points below differ in two ways: blobs or parsed nodes, and whether the memory
// must exist already. They pass the merge as a function, which ingest_with and onboard_with run on
// the store they opened or created.
Result<bool> MemoryService::ingest_node_blobs(std::string_view id, const std::vector<NodeBlob>& blobs) {
  return ingest_with(id,
                     [&blobs](memory_storage::MemoryStore& store) { return Memory::ingest_node_blobs(store, blobs); });
}

Result<bool> MemoryService::ingest_nodes(std::string_view id, const std::vector<memory::Node>& nodes) {
  return ingest_with(id, [&nodes](memory_storage::MemoryStore& store) { return Memory::ingest_nodes(store, nodes); });
}

Result<bool> MemoryService::onboard(std::string_view id, const std::vector<NodeBlob>& blobs) {
  return onboard_with(id,
                      [&blobs](memory_storage::MemoryStore& store) { return Memory::ingest_node_blobs(store, blobs); });
}

Result<bool> MemoryService::onboard_nodes(std::string_view id, const std::vector<memory::Node>& nodes) {
  return onboard_with(id, [&nodes](memory_storage::MemoryStore& store) { return Memory::ingest_nodes(store, nodes); });
}

// Merges into the store of an existing memory and returns whether anything changed. Without a
// change the open memory stays in the map, as it still matches the store.
Result<bool> MemoryService::ingest_with(std::string_view id, const MergeInto& merge) {
  auto store = catalog_->open(id);
  if (!store) return error::fail(error::ServiceError::memory_not_found(id));
  auto changed = merge(**store);
  if (!changed) return error::fail(std::move(changed.error()));
  if (*changed) {
    auto meta = (*store)->load_meta();
    if (!meta) return error::fail(error::ServiceError::storage(std::move(meta.error())));
    // The placeholder name means the genesis node has not been adopted yet; it may have arrived
    // with this merge. A memory with another name keeps its metadata.
    if (meta->name == kSyncedName) {
      if (auto adopted = adopt_genesis_meta(**store); !adopted) return error::fail(std::move(adopted.error()));
    }
    // Handles given out earlier keep the memory as it was loaded.
    drop_open(id);
  }
  return changed;
}

// Merges into a listed memory through ingest_with, or builds a new one in a staged store: fill,
// adopt the genesis metadata, close, publish.
Result<bool> MemoryService::onboard_with(std::string_view id, const MergeInto& merge) {
  auto ids = catalog_->list_ids();
  if (!ids) return error::fail(error::ServiceError::storage(std::move(ids.error())));
  if (lists(*ids, id)) return ingest_with(id, merge);

  // The memory is filled apart and listed only once it holds its nodes: a
  // crash part way leaves nothing a later load would take for a blank memory
  // to set up with nodes of its own, and the next onboarding starts afresh.
  const auto meta = memory_domain::memory::MemoryMeta::create(id, kSyncedName, memory_domain::config::MemoryConfig{});
  auto store = catalog_->create_staged(id, meta);
  if (!store) return error::fail(error::ServiceError::internal("could not create synced memory " + std::string(id)));
  auto changed = merge(**store);
  if (!changed) {
    // Lets go of the store before its staged files are discarded.
    store->reset();
    drop_open(id);
    if (auto purged = catalog_->discard_staged(id); !purged) {
      // A failed clean-up is only logged, so the caller gets the merge error that caused it.
      kServiceLog.warn("could not remove the failed onboarding of " + std::string(id) + ": " +
                       purged.error().message());
    }
    return error::fail(std::move(changed.error()));
  }
  // The result is kept and returned only after publishing: the merged nodes are listed even if the
  // metadata could not be adopted. A memory left with the placeholder name gets another try at the
  // next ingest that changes it.
  auto adopted = adopt_genesis_meta(**store);
  // This handle is released before publishing, so the store is not held open here while it leaves
  // staging.
  store->reset();
  if (auto published = catalog_->publish_staged(id); !published) {
    if (auto purged = catalog_->discard_staged(id); !purged) {
      kServiceLog.warn("could not remove the failed onboarding of " + std::string(id) + ": " +
                       purged.error().message());
    }
    return error::fail(error::ServiceError::internal("could not create synced memory " + std::string(id)));
  }
  drop_open(id);
  if (!adopted) return error::fail(std::move(adopted.error()));
  return changed;
}

// Copies name and configuration from the first genesis node into the stored metadata; the other
// fields stay as loaded. Without a genesis node it succeeds and changes nothing, since that node
// may come with a later merge.
Result<void> MemoryService::adopt_genesis_meta(memory_storage::MemoryStore& store) {
  namespace payload = memory_domain::dag::payload;
  auto nodes = store.load_nodes();
  if (!nodes) return error::fail(error::ServiceError::storage(std::move(nodes.error())));
  // Points into nodes, which must therefore outlive its use below.
  const payload::Genesis* genesis = nullptr;
  for (const auto& node : *nodes) {
    genesis = std::get_if<payload::Genesis>(&node.payload);
    if (genesis != nullptr) break;
  }
  if (genesis == nullptr) return {};
  auto meta = store.load_meta();
  if (!meta) return error::fail(error::ServiceError::storage(std::move(meta.error())));
  meta->name = genesis->name;
  meta->config = genesis->config;
  if (auto saved = store.save_meta(*meta); !saved) return error::fail(error::ServiceError::storage(std::move(saved.error())));
  return {};
}

}  // namespace memory_service::service
