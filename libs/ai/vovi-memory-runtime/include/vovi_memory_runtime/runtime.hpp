#pragma once
// `MemoryRuntime`: the application's one handle on the memory engine of a
// profile. Opening makes this process the profile's single writer (the
// coordination store's operation lease), builds the memory service over the
// profile's memory store, loads or creates the selection of memories
// (finishing a creation a previous run left half done) and marks answers a
// previous run left unfinished as interrupted.
//
// Every operation is a blocking call that takes a token and returns its
// value or a user-facing text; call it from any thread but the interface's.
// File, lock and memory-service work runs on the runtime's blocking pool, and
// a job that does not complete gives the operation's own hand-off text
// ("Memory load task failed", ...).
//
// Locks: the selection mutex serialises every change of the selection (each
// change is made on a copy, persisted, then installed); the account mutex is
// held by every read-modify-write of the account-state document. The
// selection mutex is taken first, and nothing waits for it while holding the
// account mutex. Reads of the account state take no lock: the document is
// replaced whole.

#include <array>
#include <cstdint>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brenvik_storage/json.hpp>
#include <brenvik_storage/key.hpp>
#include <brenvik_storage/transaction.hpp>
#include <memory_domain/models.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempts.hpp>
#include <memory_service/service.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/runtime.hpp>
#include <tl/expected.hpp>

#include "vovi_memory_runtime/commands.hpp"
#include "vovi_memory_runtime/manage/host.hpp"
#include "vovi_memory_runtime/porting.hpp"
#include "vovi_memory_runtime/selection.hpp"

namespace vovi_memory_runtime {

template <class T>
using Result = tl::expected<T, std::string>;

using brenvik_storage::Key;
using memory_service::memory::Memory;
using memory_service::memory::attempts::AttemptView;
using platform::async::CancellationToken;

// Proof that the caller holds the selection mutex.
using SelectionLock = platform::async::Mutex<>::Guard;

// A memory the opening could not load (its meta.json or its ledger is
// damaged). It is left on disk as it is, and no listing, selection, sync or
// chat reaches it while this runtime lives.
struct SetAside {
  std::string id;
  // From its meta.json, when that file still reads.
  std::optional<std::string> name;
  // Why it did not load, as loading it said.
  std::string reason;

  friend bool operator==(const SetAside&, const SetAside&) = default;
};

class MemoryRuntime final : public manage::ManageHost, public std::enable_shared_from_this<MemoryRuntime> {
 public:
  // What `open_with` is given besides the profile and the model provider.
  struct Names {
    std::string label = "Vovi";
    std::array<std::string, 2> writer_scope{"vovi-memory", "profile"};
    Key selection_key{"vovi_memory", "selection"};
    Key account_key{"vovi_memory", "account"};
  };

  // Opens the profile. `runtime` runs the blocking work and the memories'
  // background tasks. `held`, when given, is the profile's writer lease
  // already taken by the caller: it is kept and no second lease is taken.
  static Result<std::shared_ptr<MemoryRuntime>> open_with(
      const std::filesystem::path& profile, memory_llm::LlmProviderHandle provider, Names names,
      platform::async::RuntimeHandle runtime, std::optional<brenvik_storage::transaction::OperationLease> held,
      const CancellationToken& token, memory_service::service::RunnerFactory runners = {});
  // `open_with` with the application's names ("Vovi", its writer scope and keys).
  static Result<std::shared_ptr<MemoryRuntime>> open(
      const std::filesystem::path& profile, memory_llm::LlmProviderHandle provider,
      platform::async::RuntimeHandle runtime, std::optional<brenvik_storage::transaction::OperationLease> held,
      const CancellationToken& token);

  // The lease file of a writer scope below a coordination folder.
  static Result<std::filesystem::path> writer_lock_path(const std::filesystem::path& coordination,
                                                        const std::array<std::string, 2>& writer_scope);

  ~MemoryRuntime() override;
  MemoryRuntime(const MemoryRuntime&) = delete;
  MemoryRuntime& operator=(const MemoryRuntime&) = delete;

  const std::filesystem::path& profile() const { return profile_; }
  const std::shared_ptr<memory_service::service::MemoryService>& service() const { return service_; }
  const platform::async::RuntimeHandle& runtime() const { return runtime_; }
  const brenvik_storage::json::JsonStorage& coordination() const { return store_; }
  std::string app_label() const override { return names_.label; }

  // The memories set aside when the profile opened, in id order. Fixed once
  // `open_with` has returned.
  const std::vector<SetAside>& set_aside() const { return set_aside_; }
  // The set-aside memory `id`, if it is one.
  const SetAside* set_aside(std::string_view id) const;

  // ---- the service's operations on the blocking pool -------------------------
  // A set-aside memory is refused with the reason it did not load, and never
  // handed to the service again.
  Result<Memory> get(std::string_view id, const CancellationToken& token) const;
  // The ids of the memories in the store, without the set-aside ones.
  Result<std::vector<std::string>> local_memory_ids(const CancellationToken& token) override;
  Result<std::vector<std::pair<std::string, memory_service::memory::NodeBlob>>> node_blobs(
      std::string_view id, const CancellationToken& token) const;
  Result<bool> ingest_node_blobs(std::string_view id, std::vector<memory_service::memory::NodeBlob> blobs,
                                 const CancellationToken& token) const;
  Result<bool> onboard(std::string_view id, std::vector<memory_service::memory::NodeBlob> blobs,
                       const CancellationToken& token) const;
  // The two above for nodes already read from their bytes.
  Result<bool> ingest_nodes(std::string_view id, std::vector<memory_service::memory::Node> nodes,
                            const CancellationToken& token) const;
  Result<bool> onboard_nodes(std::string_view id, std::vector<memory_service::memory::Node> nodes,
                             const CancellationToken& token) const;

  // ---- the selection ------------------------------------------------------------
  Result<SelectionLock> lock(const CancellationToken& token) const;
  // A copy of the current selection.
  Selection current(const SelectionLock& lock) const;
  // Writes the selection document ("Could not persist memory selection");
  // the selection held in memory is left alone.
  Result<void> persist(const Selection& selection, const CancellationToken& token) const;
  // Persists the selection, then installs it.
  Result<void> replace(const SelectionLock& lock, Selection selection, const CancellationToken& token);

  // Creates a memory with the trimmed name and selects it; its id.
  Result<std::string> create_memory(std::string_view name, const CancellationToken& token);
  // Records a pending creation with its reservation.
  Result<void> begin_creation(const SelectionLock& lock, std::string name, CreationRole role,
                              const CancellationToken& token);
  // Finishes the pending creation, if any; safe to repeat after a crash.
  Result<void> finish_creation(const SelectionLock& lock, const CancellationToken& token);

  Result<std::string> default_id(const CancellationToken& token) const;
  Result<std::string> selected_id(const CancellationToken& token) const;
  Result<void> make_default(std::string_view id, const CancellationToken& token);
  Result<void> select(std::string_view id, const CancellationToken& token);

  // ---- the account state ----------------------------------------------------------
  Result<manage::AccountState> account(const CancellationToken& token) override;
  Result<void> save_account(const manage::AccountState& state, const CancellationToken& token) override;
  // Sets the personal memory and marks it decided, under the account mutex.
  Result<void> record_personal(std::string_view id, const CancellationToken& token);

  // ---- one memory -------------------------------------------------------------------
  // Renames a memory: the "renamed" change, the metadata, "memory.renamed".
  Result<void> rename(std::string_view id, std::string_view name, const CancellationToken& token);
  // Deletes one active wiki claim with a `garden` change.
  Result<void> forget_fact(std::string_view id, std::string_view claim_id, const CancellationToken& token);

  // ---- chats -----------------------------------------------------------------------
  Result<commands::ChatView> chat(const commands::ChatRef& ref, const CancellationToken& token) const;
  // The memory's live conversations, in state order. Imported conversations
  // are left out: their messages carry no session record.
  Result<std::vector<commands::ChatView>> chats(std::string_view memory_id, const CancellationToken& token) const;
  Result<std::vector<commands::ChatView>> all_chats(const CancellationToken& token) const;
  Result<AttemptView> attempt(const commands::ChatRef& ref, std::string_view attempt_id,
                              const CancellationToken& token) const;
  Result<AttemptView> stop(const commands::ChatRef& ref, std::string_view attempt_id,
                           const CancellationToken& token) const;
  Result<memory_domain::models::Conversation> rename_chat(const commands::ChatRef& ref, std::string title,
                                                          const CancellationToken& token) const;
  Result<memory_domain::models::Conversation> pin_chat(const commands::ChatRef& ref, bool pinned,
                                                       const CancellationToken& token) const;
  Result<memory_domain::models::Conversation> archive_chat(const commands::ChatRef& ref, bool archived,
                                                           const CancellationToken& token) const;
  Result<void> delete_chat(const commands::ChatRef& ref, const CancellationToken& token) const;
  // Starts a new live conversation (ending the open ones); its reference.
  Result<commands::ChatRef> create_chat(std::string_view memory_id, const CancellationToken& token) const;
  // Asks the memory's model for a title and renames the chat to its cleaned
  // answer, else to `fallback`; the title stored, none when both are empty.
  Result<std::optional<std::string>> title_if_untitled(const commands::ChatRef& ref, std::string prompt,
                                                       std::string fallback, const CancellationToken& token) const;

  // ---- catalogue, configuration and views ----------------------------------------
  // Every memory's metadata with the default and selected ids, listed under
  // the selection mutex.
  Result<commands::MemoryCatalogue> catalogue(const CancellationToken& token) const;
  // Replaces a memory's configuration; only the runtime's own provider.
  Result<void> configure(std::string_view id, memory_domain::config::MemoryConfig config,
                         const CancellationToken& token) const;
  // Message id → its usage, over every conversation's messages.
  Result<std::map<std::string, commands::MessageDebug>> message_debug(std::string_view id,
                                                                     const CancellationToken& token) const;
  // What the memory has learned, copied under one hold of its read lock.
  Result<commands::MemoryContent> content(std::string_view id, const CancellationToken& token) const;
  // Where a claim came from; "Fact not found" when the state has no trace.
  Result<commands::TraceView> trace(std::string_view id, std::string_view claim_id,
                                    const CancellationToken& token) const;

  // ---- export, restore and import --------------------------------------------------
  // `memory_engine/exports` and `memory_engine/import_sources` of the profile.
  std::filesystem::path export_dir() const;
  std::filesystem::path import_dir() const;
  // Writes the memory's conversations to `export_dir`/<slug>.json; its path.
  Result<std::filesystem::path> export_memory(std::string_view id, std::string_view name,
                                              const CancellationToken& token);
  // A new memory from an export's bytes, selected, configured, its
  // conversations queued and replaying; its id.
  Result<std::string> restore_memory(std::string_view bytes, memory_domain::config::MemoryConfig config,
                                     const CancellationToken& token);
  // `restore_memory` of a file, refused over 1 GiB before it is read.
  Result<std::string> restore_memory_file(const std::filesystem::path& file,
                                          memory_domain::config::MemoryConfig config, const CancellationToken& token);
  // (turns replayed, turns in all) of the memory's import replay.
  Result<std::pair<std::uint64_t, std::uint64_t>> replay_progress(std::string_view id,
                                                                  const CancellationToken& token) const;
  // Keeps the files in `import_dir`, imports their conversations into the
  // memory and starts its replay; what the importers left out.
  Result<std::vector<porting::ImportNote>> import_files(std::string_view id, std::vector<porting::ImportFile> files,
                                                        const CancellationToken& token);

  // ---- the rest of the host of forgetting, personal memory and absorbs ----------
  Result<manage::Guard> lock_selection(const CancellationToken& token) override;
  Result<manage::Guard> lock_account(const CancellationToken& token) override;
  manage::SelectionIds selection() const override;
  Result<void> persist_selection(const manage::SelectionIds& ids, const CancellationToken& token) override;
  Result<void> load(std::string_view id, const CancellationToken& token) override;
  Result<bool> is_blank(std::string_view id, const CancellationToken& token) override;
  Result<std::string> name_of(std::string_view id, const CancellationToken& token) override;
  Result<manage::ReplayState> replay_state(std::string_view id, const CancellationToken& token) override;
  Result<void> start_replay(std::string_view id, int lanes, const CancellationToken& token) override;
  Result<bool> can_infer(std::string_view id, const CancellationToken& token) override;
  Result<std::vector<memory_domain::transcript::Transcript>> transcripts(std::string_view id,
                                                                        const CancellationToken& token) override;
  Result<void> enqueue(std::string_view id, std::vector<memory_domain::transcript::Transcript> transcripts,
                       const CancellationToken& token) override;
  Result<void> purge(std::string_view id, const CancellationToken& token) override;

 private:
  struct Parts;
  explicit MemoryRuntime(Parts parts);

  Result<void> bootstrap(const CancellationToken& token);
  // Loads every memory and interrupts the answers a previous run left open;
  // a memory that does not load is set aside.
  Result<void> recover_attempts(const CancellationToken& token);
  // Loads the default and the selected memory, putting an intact memory in
  // the place of a set-aside one.
  Result<void> settle_selection(const CancellationToken& token);
  // The store's ids without the set-aside memories, on the blocking pool.
  Result<std::vector<std::string>> intact_ids(std::string_view failed, const CancellationToken& token) const;
  // Starts the replay of a restore or an import.
  void replay_in_lanes(const Memory& memory, int lanes) const;
  Result<void> change_selection(std::string_view id, bool as_default, const CancellationToken& token);

  Names names_;
  std::filesystem::path profile_;
  brenvik_storage::json::JsonStorage store_;
  platform::async::RuntimeHandle runtime_;
  std::shared_ptr<brenvik_storage::transaction::OperationLease> lease_;
  std::shared_ptr<memory_service::service::MemoryService> service_;

  // Written while the profile opens, then only read.
  std::vector<SetAside> set_aside_;

  mutable platform::async::Mutex<> selection_mutex_;
  // Read and written only with selection_mutex_ held.
  Selection selection_;
  mutable platform::async::Mutex<> account_mutex_;
};

}  // namespace vovi_memory_runtime
