#pragma once
// The sync pass's view of the account service: seven blocking operations,
// each taking a cancellation token and failing with a user-facing text, and
// one comparison made of them. Node blobs travel already sealed and node ids
// are opaque texts.
//
// Implementations are shared by reference and may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_sync_codec/codec.hpp>

#include "memory_sync/node_ids.hpp"

namespace platform::async {
class CancellationToken;
}

namespace memory_sync {

template <class T>
using Result = tl::expected<T, std::string>;

using platform::async::CancellationToken;

enum class SyncMode { kAccountKeyed, kEndToEnd };

struct AccountMemory {
  std::string id;
  SyncMode mode = SyncMode::kAccountKeyed;
  friend bool operator==(const AccountMemory&, const AccountMemory&) = default;
};

struct AccountMemories {
  std::vector<AccountMemory> memories;
  std::vector<std::string> forgotten;
  std::optional<std::string> personal;
};

// How the service syncs one memory: end to end (the key comes from the
// user's passphrase) or with the key the service hands out.
struct SyncProfile {
  bool end_to_end = false;
  std::optional<memory_sync_codec::SyncKey> key;
};

// A node id and its sealed bytes.
struct SealedNode {
  std::string id;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SealedNode&, const SealedNode&) = default;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  virtual Result<AccountMemories> list_memories(const CancellationToken& token) = 0;
  // The service has deleted the memory.
  virtual Result<void> forget(std::string_view memory_id, const CancellationToken& token) = 0;
  // The id the service now holds as the account's personal memory.
  virtual Result<std::string> claim_personal(std::string_view memory_id, const CancellationToken& token) = 0;
  virtual Result<SyncProfile> profile(std::string_view memory_id, const CancellationToken& token) = 0;
  virtual Result<NodeIds> remote_ids(std::string_view memory_id, const CancellationToken& token) = 0;
  // `remote_ids`, or none when they are `local`'s ids in the same order. A
  // transport that can tell so from the reply's text without making the
  // list overrides it.
  virtual Result<std::optional<NodeIds>> remote_ids_unless(std::string_view memory_id, const NodeIds& local,
                                                           const CancellationToken& token);
  virtual Result<void> push(std::string_view memory_id, std::span<const SealedNode> nodes,
                            const CancellationToken& token) = 0;
  virtual Result<std::vector<SealedNode>> fetch(std::string_view memory_id, std::span<const std::string> node_ids,
                                                const CancellationToken& token) = 0;
};

}  // namespace memory_sync
