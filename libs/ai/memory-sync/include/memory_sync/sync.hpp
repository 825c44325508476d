#pragma once
// One sync pass: send the deletions recorded here, list the account's
// memories, bring in the account-keyed ones this device lacks, drop those the
// service deleted, settle the personal memory, finish absorbs, then exchange
// the missing nodes of every local memory that is not end-to-end encrypted.
// Nodes leave sealed (signed by this device, encrypted with the memory's
// key) and are opened on arrival; only the set differences travel, in
// batches of at most 256.
//
// Per-memory problems are logged as warnings (target "memory_sync") whose
// texts begin "memory sync: "; the account-wide steps end the pass with
// their text. Transport calls run one after another. The caller runs one
// pass at a time.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_sync_codec/codec.hpp>

#include "memory_sync/runtime.hpp"
#include "memory_sync/transport.hpp"

namespace memory_sync {

inline constexpr std::size_t kBatchSize = 256;
inline constexpr std::string_view kNeedPassphrase = "Enter this memory's sync passphrase";
inline constexpr std::string_view kKeyUnavailable = "The account sync key is unavailable";

// What settling the personal memory did.
enum PersonalOutcome : int {
  kPersonalUnchanged = 0,
  kPersonalAdopted = 1,   // this device took the account's personal memory
  kPersonalClaimed = 2,   // this device's personal memory became the account's
};

struct SyncPass {
  std::uint64_t onboarded = 0;
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  std::uint64_t dropped = 0;
  std::uint64_t absorbed = 0;
  int personal = kPersonalUnchanged;
  friend bool operator==(const SyncPass&, const SyncPass&) = default;
};

using IdSet = std::set<std::string, std::less<>>;

struct Plan {
  std::vector<std::string> push;   // local minus remote, ascending
  std::vector<std::string> fetch;  // remote minus local, ascending
};

Plan plan(const IdSet& local, const IdSet& remote);

// Consecutive slices of at most 256 elements, order kept; none for an empty list.
template <class T>
std::vector<std::span<const T>> batches(std::span<const T> items) {
  std::vector<std::span<const T>> out;
  for (std::size_t at = 0; at < items.size(); at += kBatchSize) {
    out.push_back(items.subspan(at, std::min(kBatchSize, items.size() - at)));
  }
  return out;
}

Result<SyncPass> sync_all(SyncRuntime& runtime, SyncTransport& transport, const memory_sync_codec::DeviceIdentity& device,
                          const CancellationToken& token);

// (nodes pushed, nodes pulled) for one memory; an end-to-end memory needs its
// passphrase.
Result<std::pair<std::uint64_t, std::uint64_t>> sync_memory(SyncRuntime& runtime, SyncTransport& transport,
                                                            std::string_view memory_id,
                                                            std::optional<std::string_view> passphrase,
                                                            const memory_sync_codec::DeviceIdentity& device,
                                                            const CancellationToken& token);

Result<void> send_forgets(SyncRuntime& runtime, SyncTransport& transport, const CancellationToken& token);

// The number of memories brought in.
Result<std::uint64_t> onboard_missing(SyncRuntime& runtime, SyncTransport& transport, const AccountMemories& account,
                                      const CancellationToken& token);

// Every sealed node for `node_ids`, fetched 256 ids at a time; nothing on failure.
Result<std::vector<SealedNode>> fetch_all(SyncTransport& transport, std::string_view memory_id,
                                          std::span<const std::string> node_ids, const CancellationToken& token);

Result<int> converge_personal(SyncRuntime& runtime, SyncTransport& transport,
                              const std::optional<std::string>& account_personal, const CancellationToken& token);

}  // namespace memory_sync
