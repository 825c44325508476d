#pragma once
// What the sync pass needs of the memory runtime: the account-state
// bookkeeping (pending forgets, dropping, the personal memory, absorbs) and
// the whole-memory node operations. The memory runtime implements it; tests
// script it. Every operation blocks, takes a token and fails with a
// user-facing text.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_domain/dag/node.hpp>
#include <platform/async/runtime.hpp>

#include "memory_sync/transport.hpp"

namespace memory_sync {

// A ledger node as (node id, its serialised bytes).
using NodeEntry = std::pair<std::string, std::string>;

class SyncRuntime {
 public:
  virtual ~SyncRuntime() = default;

  // The ids of this device's memories, in the catalogue's order.
  virtual Result<std::vector<std::string>> local_memory_ids(const CancellationToken& token) = 0;
  // Memories this device holds but could not read, left out of
  // `local_memory_ids`: the pass neither syncs them nor brings them in again.
  virtual std::vector<std::string> unreadable_memory_ids() const { return {}; }
  // Memories forgotten here whose deletion the service has not confirmed, oldest first.
  virtual Result<std::vector<std::string>> pending_forgets(const CancellationToken& token) = 0;
  virtual Result<void> forget_sent(std::string_view memory_id, const CancellationToken& token) = 0;
  // Forgets a memory the service deleted; false when it is not on this device.
  virtual Result<bool> drop_forgotten(std::string_view memory_id, const std::optional<std::string>& personal,
                                      const CancellationToken& token) = 0;
  virtual Result<std::optional<std::string>> personal_id(const CancellationToken& token) = 0;
  virtual Result<void> adopt_personal(std::string_view local, std::string_view remote,
                                      const CancellationToken& token) = 0;
  virtual Result<bool> is_blank(std::string_view memory_id, const CancellationToken& token) = 0;
  // Forgets a memory here and records it for deletion on the service.
  virtual Result<void> forget(std::string_view memory_id, const CancellationToken& token) = 0;
  virtual Result<void> set_personal(std::string_view memory_id, const CancellationToken& token) = 0;
  // The number of absorbs finished.
  virtual Result<std::uint64_t> finish_absorbs(const CancellationToken& token) = 0;

  // The memory's nodes in the ledger's stored order.
  virtual Result<std::vector<NodeEntry>> node_blobs(std::string_view memory_id, const CancellationToken& token) = 0;
  // The ids of those nodes. A runtime that knows them without reading the
  // node bytes (from the ledger's summaries) overrides this.
  virtual Result<NodeIds> node_ids(std::string_view memory_id, const CancellationToken& token);
  // The nodes among `wanted`, in the ledger's stored order.
  virtual Result<std::vector<NodeEntry>> node_blobs_for(std::string_view memory_id,
                                                        const std::set<std::string, std::less<>>& wanted,
                                                        const CancellationToken& token);
  // Merges nodes from other devices; true when the memory's nodes changed.
  // The nodes are handed over: the pass has no further use for them.
  virtual Result<bool> ingest_node_blobs(std::string_view memory_id, std::vector<std::string> nodes,
                                         const CancellationToken& token) = 0;
  // Creates the memory here from nodes received for it; true when it was made.
  virtual Result<bool> onboard(std::string_view memory_id, std::vector<std::string> nodes,
                               const CancellationToken& token) = 0;

  // Reading node bytes into nodes can be left to the pass, which then reads
  // many at once on the pool while it opens the rest. A runtime that takes
  // read nodes answers true and overrides the two calls below, with the same
  // outcome as the two above for the nodes' bytes. The pass calls them only
  // when every node read; otherwise it hands over the bytes, whose reading
  // gives the error.
  virtual bool takes_read_nodes() const { return false; }
  virtual Result<bool> ingest_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                                    const CancellationToken& token);
  virtual Result<bool> onboard_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                                     const CancellationToken& token);

  // Where the pass may open many received nodes at once; none: one by one
  // on the calling thread.
  virtual std::optional<platform::async::RuntimeHandle> blocking_pool() { return std::nullopt; }
};

}  // namespace memory_sync
