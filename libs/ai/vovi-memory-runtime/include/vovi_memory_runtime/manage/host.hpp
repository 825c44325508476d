#pragma once
// What the forgetting, personal-memory and absorb operations need of the
// memory runtime: its selection and its mutex, the account-state document,
// the local memory list and a few operations on one memory. The runtime is
// the host; tests script one.
//
// Locks: the selection mutex is always taken before the account mutex, and
// no operation here waits for the selection mutex while it holds the account
// mutex. Every account-state read-modify-write holds the account mutex, so
// the sync pass, a forget and an absorb never lose each other's changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/transcript.hpp>

namespace platform::async {
class CancellationToken;
}

namespace vovi_memory_runtime::manage {

template <class T>
using Result = tl::expected<T, std::string>;

using platform::async::CancellationToken;

// How this device's memories stand towards the account service.
struct AccountState {
  std::optional<std::string> personal{};
  bool personal_set = false;
  std::vector<std::string> forgotten{};                       // oldest first, at most 64
  std::vector<std::pair<std::string, std::string>> absorbing{};  // (source, target)

  std::vector<std::pair<std::string, std::string>> absorbs_in_progress() const { return absorbing; }
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

inline constexpr std::size_t kMaxForgotten = 64;

// The two memory ids of the selection document that these operations change.
struct SelectionIds {
  std::optional<std::string> default_memory;
  std::optional<std::string> selected_memory;
  friend bool operator==(const SelectionIds&, const SelectionIds&) = default;
};

struct ReplayState {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool running = false;
};

// Holds a lock until it is dropped.
using Guard = std::shared_ptr<void>;

class ManageHost {
 public:
  virtual ~ManageHost() = default;

  // "Vovi" in the desktop application.
  virtual std::string app_label() const = 0;

  virtual Result<Guard> lock_selection(const CancellationToken& token) = 0;
  virtual Result<Guard> lock_account(const CancellationToken& token) = 0;

  // With the selection mutex held: the current selection, and persisting a
  // copy with these ids (the pending creation kept), installed only once
  // written ("Could not persist memory selection" otherwise).
  virtual SelectionIds selection() const = 0;
  virtual Result<void> persist_selection(const SelectionIds& ids, const CancellationToken& token) = 0;

  virtual Result<std::vector<std::string>> local_memory_ids(const CancellationToken& token) = 0;
  // "Memory account state is unreadable" / "Could not persist memory account state".
  virtual Result<AccountState> account(const CancellationToken& token) = 0;
  virtual Result<void> save_account(const AccountState& state, const CancellationToken& token) = 0;

  // Operations on one memory, each loading it first (the load's text passes through).
  virtual Result<void> load(std::string_view id, const CancellationToken& token) = 0;
  virtual Result<bool> is_blank(std::string_view id, const CancellationToken& token) = 0;
  virtual Result<std::string> name_of(std::string_view id, const CancellationToken& token) = 0;
  virtual Result<ReplayState> replay_state(std::string_view id, const CancellationToken& token) = 0;
  virtual Result<void> start_replay(std::string_view id, int lanes, const CancellationToken& token) = 0;
  // Whether the memory's configuration lets its model stages run.
  virtual Result<bool> can_infer(std::string_view id, const CancellationToken& token) = 0;
  // Its conversations as transcripts ("Absorb task failed" when the hand-off fails).
  virtual Result<std::vector<memory_domain::transcript::Transcript>> transcripts(std::string_view id,
                                                                                const CancellationToken& token) = 0;
  virtual Result<void> enqueue(std::string_view id, std::vector<memory_domain::transcript::Transcript> transcripts,
                               const CancellationToken& token) = 0;
  // Shuts the memory down when it loads, drops it from the open memories and
  // deletes its folder (a missing folder is no error).
  virtual Result<void> purge(std::string_view id, const CancellationToken& token) = 0;
};

}  // namespace vovi_memory_runtime::manage
