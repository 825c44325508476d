/*
 * Opens one profile's memory store under a writer lease, then serves its memories by id and keeps
 * the document that names the default and selected ones. `open_with` gathers the lease, the
 * service and the selection, then runs `bootstrap`, `recover_attempts` and `settle_selection`, in
 * that order because each relies on what the earlier ones left. Recovery fills `set_aside_`, which
 * the per-memory operations consult before they send the service call to the blocking pool. Later
 * selection changes are made under `selection_mutex_` and reach the disk before memory.
 */
#include "vovi_memory_runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <memory_importers/registry.hpp>
#include <memory_storage/catalog.hpp>
#include <memory_storage/store.hpp>
#include <platform/async/processors.hpp>
#include <platform/error/disk_full.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>

#include "blocking.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/manage/forgetting.hpp"

namespace vovi_memory_runtime {
namespace {

namespace fs = std::filesystem;
using brenvik_storage::json::JsonStorage;
using detail::on_pool;
using detail::texted;
using DocumentPolicy = JsonStorage::DocumentPolicy;

const platform::log::Logger kOpenLog{"vovi_memory_runtime"};

constexpr std::string_view kSelectionUnreadable = "Memory selection is unreadable";
constexpr std::string_view kSelectionNotSaved = "Could not persist memory selection";
constexpr std::string_view kInventoryFailed = "Memory inventory task failed";

tl::unexpected<std::string> fail_with(std::string_view text) { return tl::unexpected(std::string(text)); }

// The coordination folder of a profile.
fs::path coordination_of(const fs::path& profile) { return profile / "memory_engine" / "coordination"; }

// The catalog's ids on the blocking pool.
Result<std::vector<std::string>> inventory(const platform::async::RuntimeHandle& runtime,
                                           const std::shared_ptr<memory_service::service::MemoryService>& service,
                                           std::string_view failed, const CancellationToken& token) {
  // The job holds its own reference to the service, so it stays valid even if the caller stops
  // waiting.
  return on_pool(runtime, failed, token, [service]() -> Result<std::vector<std::string>> {
    return texted(service->memory_ids());
  });
}

// The name in a memory's meta.json, when that file reads; touches nothing.
std::optional<std::string> name_on_disk(memory_service::service::MemoryService& service, const std::string& id) {
  // Goes through the catalog and not `service.get`, so a memory whose load failed can still be
  // named in the log and in its `SetAside` entry.
  auto store = service.catalog()->open(id);
  if (!store) return std::nullopt;
  auto meta = (*store)->load_meta();
  if (!meta) return std::nullopt;
  return std::move(meta->name);
}

}  // namespace

// What `open_with` has gathered, handed to the constructor as one argument; by then the lease is
// held and the selection is decoded and of a known schema.
struct MemoryRuntime::Parts {
  Names names;
  fs::path profile;
  JsonStorage store;
  platform::async::RuntimeHandle runtime;
  // The service is created with a copy of this pointer, so the lease object lives until the last
  // of its holders is gone.
  std::shared_ptr<brenvik_storage::transaction::OperationLease> lease;
  std::shared_ptr<memory_service::service::MemoryService> service;
  Selection selection;
};

MemoryRuntime::MemoryRuntime(Parts parts)
    : names_(std::move(parts.names)),
      profile_(std::move(parts.profile)),
      store_(std::move(parts.store)),
      runtime_(std::move(parts.runtime)),
      lease_(std::move(parts.lease)),
      service_(std::move(parts.service)),
      selection_(std::move(parts.selection)) {}

MemoryRuntime::~MemoryRuntime() = default;

Result<fs::path> MemoryRuntime::writer_lock_path(const fs::path& coordination,
                                                 const std::array<std::string, 2>& writer_scope) {
  // Built from the same three key parts as the lease in `open_with`, so the two must change
  // together. The extension is replaced, not just added: a last segment `x` or `x.json` gives
  // `x.running.lock` either way.
  auto path = brenvik_storage::key::key_to_path(coordination, {"session_writer", writer_scope[0], writer_scope[1]});
  if (!path) return tl::unexpected(path.error().message());
  path->replace_extension("running.lock");
  return *path;
}

Result<std::shared_ptr<MemoryRuntime>> MemoryRuntime::open(
    const fs::path& profile, memory_llm::LlmProviderHandle provider, platform::async::RuntimeHandle runtime,
    std::optional<brenvik_storage::transaction::OperationLease> held, const CancellationToken& token) {
  return open_with(profile, std::move(provider), Names{}, std::move(runtime), std::move(held), token);
}

Result<std::shared_ptr<MemoryRuntime>> MemoryRuntime::open_with(
    const fs::path& profile, memory_llm::LlmProviderHandle provider, Names names,
    platform::async::RuntimeHandle runtime, std::optional<brenvik_storage::transaction::OperationLease> held,
    const CancellationToken& token, memory_service::service::RunnerFactory runners) {
  // A reference into `names`, so it may be used only until `names` is moved into `Parts` below.
  const std::string& label = names.label;
  if (!profile.is_absolute()) return tl::unexpected("Choose an absolute " + label + " profile");

  JsonStorage store(coordination_of(profile), brenvik_storage::json::StoreKind::Private, runtime);

  // The writer lease: the caller's, or taken here without waiting.
  std::shared_ptr<brenvik_storage::transaction::OperationLease> lease;
  // A lease handed in is moved into shared ownership and no second one is tried for.
  if (held) {
    lease = std::make_shared<brenvik_storage::transaction::OperationLease>(std::move(*held));
  } else {
    const Key key{"session_writer", names.writer_scope[0], names.writer_scope[1]};
    // The outer result tells whether the wait completed, the inner one whether the store granted
    // the lease. Either failure leaves `lease` null and its text in `cause`, which goes to the
    // log; the caller gets one message for both.
    auto taken = store.try_operation_lease(key).wait(token);
    std::string cause;
    if (!taken) {
      cause = std::string(platform::async::describe(taken.error()));
    } else if (!*taken) {
      cause = taken->error().message();
    } else {
      lease = std::make_shared<brenvik_storage::transaction::OperationLease>(std::move(**taken));
    }
    if (!lease) {
      auto path = writer_lock_path(store.root(), names.writer_scope);
      kOpenLog.warn("memory profile writer lease not taken",
                    {{"path", path ? path->string() : std::string("(invalid key)")}, {"error", cause}});
      return tl::unexpected("This " + label + " memory profile already has a writer");
    }
  }

  // The memory service over the profile's store.
  using Built = Result<std::shared_ptr<memory_service::service::MemoryService>>;
  // `lease` is copied into the job, not moved, because the runtime needs it again for `Parts`.
  auto service = on_pool(
      runtime, "Memory initialization task failed", token,
      [profile, provider = std::move(provider), runtime, lease, runners = std::move(runners)]() mutable -> Built {
        auto catalog = memory_storage::catalog::FsCatalog::create(profile / "memory_engine" / "store");
        if (!catalog) return tl::unexpected(catalog.error().message());
        auto registry = memory_service::providers::ProviderRegistry::empty("ostrel").with("ostrel", std::move(provider));
        memory_importers::registry::ImportSettings settings;
        settings.home = profile / "memory_engine" / "import_sources";
        return memory_service::service::MemoryService::create_owned(
            std::shared_ptr<memory_storage::MemoryCatalog>(std::move(*catalog)), std::move(registry),
            std::move(settings), profile, runtime, lease, std::move(runners));
      });
  if (!service) return tl::unexpected(std::move(service.error()));

  // The selection document.
  auto read = store.read_bounded_with_policy(names.selection_key, kDocumentBound, DocumentPolicy::Private).wait(token);
  // Three layers are peeled in turn: the wait, the read, and whether the document exists at all.
  // The first two are refused here, so a document that cannot be read is not mistaken for one that
  // is absent.
  if (!read || !*read) return fail_with(kSelectionUnreadable);
  Selection selection;
  if (**read) {
    auto decoded = platform::json::read_text<Selection>(***read);
    if (!decoded) return fail_with(kSelectionUnreadable);
    selection = std::move(*decoded);
  } else {
    // No document is accepted only while the store has no memories. With even one id present,
    // opening fails, since a fresh selection would lose track of which memory was the default.
    auto ids = inventory(runtime, *service, kInventoryFailed, token);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    if (!ids->empty()) return fail_with("Memory selection is missing for an existing store");
  }
  // Checked for the fresh selection as well as a decoded one, and before `bootstrap` could write
  // anything back.
  if (selection.schema != 1) return tl::unexpected("Unsupported " + label + " memory profile schema");

  std::shared_ptr<MemoryRuntime> opened(new MemoryRuntime(Parts{std::move(names), profile, std::move(store), runtime,
                                                                std::move(lease), std::move(*service),
                                                                std::move(selection)}));
  // From here `names`, `store` and `selection` live in the runtime. Pending creation is finished
  // first, recovery then tries every memory in the inventory, and settling comes last because it
  // judges the selection by what recovery set aside.
  if (auto booted = opened->bootstrap(token); !booted) return tl::unexpected(std::move(booted.error()));
  if (auto recovered = opened->recover_attempts(token); !recovered) {
    return tl::unexpected(std::move(recovered.error()));
  }
  if (auto settled = opened->settle_selection(token); !settled) return tl::unexpected(std::move(settled.error()));
  return opened;
}

Result<void> MemoryRuntime::bootstrap(const CancellationToken& token) {
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // Having neither a default nor a pending creation counts as a first run only if the store is
  // empty and nothing is selected; otherwise part of the selection was lost and opening stops.
  if (!selection_.default_memory && !selection_.pending) {
    auto ids = inventory(runtime_, service_, kInventoryFailed, token);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    if (!ids->empty() || selection_.selected_memory) {
      return fail_with("Default memory selection is missing for an existing profile");
    }
    if (auto begun = begin_creation(*lock, "Personal", CreationRole::InitialDefault, token); !begun) return begun;
  }
  // Tested apart from the case above, so a creation that an earlier run recorded but did not
  // finish is completed too.
  if (selection_.pending) {
    if (auto finished = finish_creation(*lock, token); !finished) return finished;
  }
  // `settle_selection` dereferences both ids without a check and relies on these two refusals.
  if (!selection_.default_memory) return fail_with(manage::kDefaultMissing);
  if (!selection_.selected_memory) return fail_with("Selected memory is missing");
  // Both are loaded once every memory has been tried (`settle_selection`).
  return {};
}

Result<void> MemoryRuntime::settle_selection(const CancellationToken& token) {
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // Works on a copy, so that an early return leaves `selection_` as it was.
  Selection settled = selection_;
  if (set_aside(*settled.default_memory) || set_aside(*settled.selected_memory)) {
    auto intact = intact_ids(kInventoryFailed, token);
    if (!intact) return tl::unexpected(std::move(intact.error()));
    // Nothing loads: the first memory's reason is the opening's.
    if (intact->empty()) return tl::unexpected(set_aside_.front().reason);
    const auto held = [&](const std::optional<std::string>& id) {
      return id && std::find(intact->begin(), intact->end(), *id) != intact->end();
    };
    // The default is settled first, since the selected id falls back to it. With only B intact,
    // default A and selected B become B and B; with only A intact, they become A and A. If neither
    // is intact, both become the first id of the inventory that is.
    if (!held(settled.default_memory)) {
      settled.default_memory = held(settled.selected_memory) ? *settled.selected_memory : intact->front();
    }
    if (!held(settled.selected_memory)) settled.selected_memory = settled.default_memory;
  }
  // Loading both also catches an id that was never set aside but that the store does not hold; the
  // opening then fails with that error.
  for (const std::optional<std::string>* id : {&settled.default_memory, &settled.selected_memory}) {
    if (auto loaded = get(**id, token); !loaded) return tl::unexpected(std::move(loaded.error()));
  }
  if (settled == selection_) return {};
  // The replacement is saved when it can be; when it cannot, it still holds
  // for this run and the next opening makes the same choice.
  if (auto persisted = persist(settled, token); !persisted) {
    kOpenLog.warn("memory selection kept unsaved", {{"error", persisted.error()}});
  }
  selection_ = std::move(settled);
  return {};
}

// The pointer leads into `set_aside_` and holds until `recover_attempts` replaces that list. Null
// means the id was not set aside, not that the store holds it.
const SetAside* MemoryRuntime::set_aside(std::string_view id) const {
  for (const SetAside& memory : set_aside_) {
    if (memory.id == id) return &memory;
  }
  return nullptr;
}

Result<std::vector<std::string>> MemoryRuntime::intact_ids(std::string_view failed,
                                                           const CancellationToken& token) const {
  auto ids = inventory(runtime_, service_, failed, token);
  if (!ids) return ids;
  // The remaining ids keep the inventory's order, on which the choice of a replacement default
  // depends.
  std::erase_if(*ids, [this](const std::string& id) { return set_aside(id) != nullptr; });
  return ids;
}

Result<void> MemoryRuntime::recover_attempts(const CancellationToken& token) {
  auto ids = inventory(runtime_, service_, "Memory recovery inventory task failed", token);
  if (!ids) return tl::unexpected(std::move(ids.error()));
  if (ids->empty()) return {};

  // Each memory is loaded and its unfinished attempts interrupted on the
  // blocking pool, as many memories at once as processors this thread may
  // use (up to 8): a load parses its ledger on one thread, so one memory at
  // a time left the others idle. A memory that does not load is set aside
  // and the others go on; an interruption that cannot be written ends the
  // opening: ids are then taken in order and none after it, and the outcome
  // is the first such failure in id order, as when they went one by one.
  enum class Step : std::uint8_t { kWaiting, kLoading, kInterrupting, kDone };
  // The atomic makes a slot neither copyable nor movable, so the vector is built at its full size
  // and never grows.
  struct Slot {
    std::atomic<Step> step{Step::kWaiting};
    // Written by the job that took the slot, before kDone.
    Result<void> outcome;
    // Filled only when the load failed; `outcome` then keeps its default, success.
    std::optional<SetAside> unloaded;
  };
  struct Recovery {
    // `slots` is sized from the member `ids`, not from the emptied `taken`, which works only
    // because `ids` is declared before it.
    explicit Recovery(std::vector<std::string> taken) : ids(std::move(taken)), slots(ids.size()) {}
    const std::vector<std::string> ids;
    std::vector<Slot> slots;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
  };
  // Shared with the jobs, which may outlive a cancelled wait.
  auto recovery = std::make_shared<Recovery>(std::move(*ids));
  const auto recover_next = [recovery, service = service_]() {
    Recovery& r = *recovery;
    while (!r.failed.load(std::memory_order_acquire)) {
      // Each index goes to exactly one job. With three ids and two jobs, 0 and 1 are taken first,
      // the job that is done sooner takes 2, and the next draws, 3 and 4, end the jobs. Relaxed
      // order is enough because the slot's contents are published by the store of kDone.
      const std::size_t at = r.next.fetch_add(1, std::memory_order_relaxed);
      if (at >= r.ids.size()) return;
      Slot& slot = r.slots[at];
      slot.step.store(Step::kLoading, std::memory_order_relaxed);
      auto memory = texted(service->get(r.ids[at]));
      if (memory) {
        slot.step.store(Step::kInterrupting, std::memory_order_relaxed);
        slot.outcome = texted(memory->interrupt_unfinished_attempts());
        // This stops further slots from being taken; jobs already at work on another memory finish
        // it.
        if (!slot.outcome) r.failed.store(true, std::memory_order_release);
      } else {
        slot.unloaded = SetAside{r.ids[at], name_on_disk(*service, r.ids[at]), std::move(memory.error())};
      }
      // The release pairs with the acquire load in the reading loop, which is what makes `outcome`
      // and `unloaded` visible there.
      slot.step.store(Step::kDone, std::memory_order_release);
    }
  };
  // At most 8 at once: each load holds its whole ledger in memory while it runs.
  constexpr std::size_t kMostAtOnce = 8;
  // The smallest of the three wins: 3 ids on 16 processors give 3 jobs, 20 ids on 4 give 4, and 20
  // ids on 16 give 8.
  const std::size_t lanes = std::min({recovery->ids.size(), platform::async::usable_processors(), kMostAtOnce});
  platform::async::RuntimeHandle pool = runtime_;
  std::vector<platform::async::Future<void>> jobs;
  jobs.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) jobs.push_back(pool.spawn_blocking("Memory recovery", recover_next));
  bool all_ran = true;
  // Every job is asked for its result even after one has failed; a wait that was cut short counts
  // as not having run.
  for (auto& job : jobs)
    if (!job.get(token)) all_ran = false;

  std::vector<SetAside> unloaded;
  for (Slot& slot : recovery->slots) {
    const Step step = slot.step.load(std::memory_order_acquire);
    if (step == Step::kDone) {
      if (slot.unloaded) {
        unloaded.push_back(std::move(*slot.unloaded));
        continue;
      }
      if (!slot.outcome) return slot.outcome;
      continue;
    }
    // Indices are handed out in order, so a failed slot always comes before any slot left waiting.
    // When all jobs ran, the loop has returned that failure before it gets here.
    if (all_ran && step == Step::kWaiting) break;  // not taken after a failure
    // The step a slot stopped at picks the message: one caught while interrupting reports
    // persistence, one still loading or never taken reports the load.
    return fail_with(step == Step::kInterrupting ? "Attempt persistence task failed" : "Memory load task failed");
  }
  // Covers the case where every slot is done and yet a job's own result could not be had, for
  // example because the wait was cancelled just then.
  if (!all_ran) return fail_with("Memory load task failed");
  for (const SetAside& memory : unloaded) {
    kOpenLog.warn("memory set aside: it did not load",
                  {{"memory", memory.id}, {"name", memory.name.value_or("")}, {"error", memory.reason}});
  }
  // Replaced only once recovery has succeeded as a whole; each earlier return leaves the list
  // untouched.
  set_aside_ = std::move(unloaded);
  return {};
}

// ---- the service's operations ----------------------------------------------------

Result<Memory> MemoryRuntime::get(std::string_view id, const CancellationToken& token) const {
  // Answers with the reason kept from opening and does not try the load again, so a memory set
  // aside stays refused for the whole run.
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  return on_pool(runtime_, "Memory load task failed", token,
                 [service = service_, id = std::string(id)]() -> Result<Memory> { return texted(service->get(id)); });
}

Result<std::vector<std::string>> MemoryRuntime::local_memory_ids(const CancellationToken& token) {
  // Memories set aside are left out, so each id listed here is one that `get` does not turn away
  // by that list.
  return intact_ids(kInventoryFailed, token);
}

Result<std::vector<std::pair<std::string, memory_service::memory::NodeBlob>>> MemoryRuntime::node_blobs(
    std::string_view id, const CancellationToken& token) const {
  using Blobs = std::vector<std::pair<std::string, memory_service::memory::NodeBlob>>;
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  // The id is copied into a string because the caller's view need not last as long as the job.
  return on_pool(runtime_, "Memory node export task failed", token,
                 [service = service_, id = std::string(id)]() -> Result<Blobs> { return texted(service->node_blobs(id)); });
}

Result<bool> MemoryRuntime::ingest_node_blobs(std::string_view id, std::vector<memory_service::memory::NodeBlob> blobs,
                                              const CancellationToken& token) const {
  // Writes are refused like reads, so nothing is added to a memory that did not load.
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  return on_pool(runtime_, "Memory ingest task failed", token,
                 [service = service_, id = std::string(id), blobs = std::move(blobs)]() -> Result<bool> {
                   // The lambda is not mutable, so `blobs` reaches the service as a const lvalue
                   // and stays owned by the job for the length of the call.
                   return texted(service->ingest_node_blobs(id, blobs));
                 });
}

Result<bool> MemoryRuntime::onboard(std::string_view id, std::vector<memory_service::memory::NodeBlob> blobs,
                                    const CancellationToken& token) const {
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  return on_pool(runtime_, "Memory onboarding task failed", token,
                 [service = service_, id = std::string(id), blobs = std::move(blobs)]() -> Result<bool> {
                   return texted(service->onboard(id, blobs));
                 });
}

Result<bool> MemoryRuntime::ingest_nodes(std::string_view id, std::vector<memory_service::memory::Node> nodes,
                                         const CancellationToken& token) const {
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  return on_pool(runtime_, "Memory ingest task failed", token,
                 [service = service_, id = std::string(id), nodes = std::move(nodes)]() -> Result<bool> {
                   return texted(service->ingest_nodes(id, nodes));
                 });
}

Result<bool> MemoryRuntime::onboard_nodes(std::string_view id, std::vector<memory_service::memory::Node> nodes,
                                          const CancellationToken& token) const {
  if (const SetAside* unloaded = set_aside(id)) return tl::unexpected(unloaded->reason);
  return on_pool(runtime_, "Memory onboarding task failed", token,
                 [service = service_, id = std::string(id), nodes = std::move(nodes)]() -> Result<bool> {
                   return texted(service->onboard_nodes(id, nodes));
                 });
}

// ---- the selection ------------------------------------------------------------------

Result<SelectionLock> MemoryRuntime::lock(const CancellationToken& token) const {
  // The guard returned is also the token that `current` and `replace` ask for, so they cannot be
  // called without one.
  auto guard = selection_mutex_.lock(token);
  if (!guard) return tl::unexpected("Memory selection lock was not taken: " + std::string(platform::async::describe(guard.error())));
  return std::move(*guard);
}

// A copy, usable after the lock is released, though by then another caller may have changed the
// selection.
Selection MemoryRuntime::current(const SelectionLock&) const { return selection_; }

// Writes the document and leaves `selection_` alone. It takes no guard, so the caller must already
// hold the selection lock, as `settle_selection` and the callers of `replace` do.
Result<void> MemoryRuntime::persist(const Selection& selection, const CancellationToken& token) const {
  auto written = store_.write_private_json(names_.selection_key, selection, kDocumentBound).wait(token);
  // Only an error from the write itself carries an OS code, so the inner result is looked at once
  // the wait is known to have completed.
  if (written && !*written && platform::is_disk_full(written->error().os_error())) {
    return tl::unexpected(platform::with_disk_full_advice(std::string(kSelectionNotSaved)));
  }
  if (!written || !*written) return fail_with(kSelectionNotSaved);
  return {};
}

Result<void> MemoryRuntime::replace(const SelectionLock&, Selection selection, const CancellationToken& token) {
  // Disk first, memory second: if the write fails, `selection_` still matches the document.
  if (auto persisted = persist(selection, token); !persisted) return persisted;
  selection_ = std::move(selection);
  return {};
}

Result<std::string> MemoryRuntime::default_id(const CancellationToken& token) const {
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (!selection_.default_memory) return fail_with(manage::kDefaultMissing);
  return *selection_.default_memory;
}

Result<std::string> MemoryRuntime::selected_id(const CancellationToken& token) const {
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (!selection_.selected_memory) return fail_with("Selected memory is missing");
  return *selection_.selected_memory;
}

Result<void> MemoryRuntime::change_selection(std::string_view id, bool as_default, const CancellationToken& token) {
  // Loaded only so that an id the store does not hold is refused.
  if (auto loaded = get(id, token); !loaded) return tl::unexpected(std::move(loaded.error()));
  // The lock is taken after the load, so a slow load does not hold up other users of the
  // selection. The copy is made under the lock, so a change made during the load is kept: if
  // another caller sets the default meanwhile, choosing the selected memory here does not undo it.
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  Selection changed = selection_;
  (as_default ? changed.default_memory : changed.selected_memory) = std::string(id);
  // The document already holds `selection_` (it changes only once written):
  // choosing the memory it names again writes nothing.
  if (changed == selection_) return {};
  return replace(*lock, std::move(changed), token);
}

Result<void> MemoryRuntime::make_default(std::string_view id, const CancellationToken& token) {
  return change_selection(id, true, token);
}

Result<void> MemoryRuntime::select(std::string_view id, const CancellationToken& token) {
  return change_selection(id, false, token);
}

// ---- the account state -------------------------------------------------------------

Result<manage::AccountState> MemoryRuntime::account(const CancellationToken& token) {
  auto read = store_.read_bounded_with_policy(names_.account_key, kDocumentBound, DocumentPolicy::Private).wait(token);
  if (!read || !*read) return fail_with(manage::kAccountUnreadable);
  // No document yet means an empty state, while one that cannot be read or decoded is an error, so
  // a caller does not save over it as if it were new.
  if (!**read) return manage::AccountState{};
  auto decoded = manage::decode_account(***read);
  if (!decoded) return fail_with(manage::kAccountUnreadable);
  return std::move(*decoded);
}

Result<void> MemoryRuntime::save_account(const manage::AccountState& state, const CancellationToken& token) {
  std::string text = manage::encode_account(state);
  // Refused at the same bound the read uses, so that a document too large for `account` to load is
  // never written.
  if (text.size() > kDocumentBound) return fail_with(manage::kAccountNotSaved);
  auto written = store_.install_document_with_policy(names_.account_key, std::move(text), DocumentPolicy::Private)
                     .wait(token);
  if (!written || !*written) return fail_with(manage::kAccountNotSaved);
  return {};
}

Result<void> MemoryRuntime::record_personal(std::string_view id, const CancellationToken& token) {
  // The lock spans the read, the change and the write, so two calls cannot lose each other's
  // update. `account` and `save_account` take no lock themselves, which is why they can be called
  // while it is held.
  auto guard = account_mutex_.lock(token);
  if (!guard) return fail_with(manage::kAccountNotSaved);
  auto state = account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  state->personal = std::string(id);
  state->personal_set = true;
  return save_account(*state, token);
}

}  // namespace vovi_memory_runtime
