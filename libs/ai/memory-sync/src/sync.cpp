#include "memory_sync/sync.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <platform/async/future.hpp>
#include <platform/async/processors.hpp>
#include <platform/async/semaphore.hpp>

#include <platform/log/log.hpp>

namespace memory_sync {
namespace {

const platform::log::Logger& sync_log() {
  static const platform::log::Logger logger("memory_sync");
  return logger;
}

void warn(const std::string& text) { sync_log().warn(text); }

// What a runtime that does not take read nodes answers when handed them;
// the pass never does so.
constexpr std::string_view kTakesBytesOnly = "This memory runtime takes node bytes only";

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Opens sealed[begin, end) in order; the first failure is returned.
Result<std::vector<std::string>> open_range(const std::vector<SealedNode>& sealed, std::size_t begin, std::size_t end,
                                            const memory_sync_codec::SyncKey& key) {
  std::vector<std::string> out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto opened = memory_sync_codec::open(sealed[i].bytes, key);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    out.push_back(std::move(*opened));
  }
  return out;
}

// Below this many nodes, opening or sealing them here costs less than
// handing them out.
constexpr std::size_t kParallelFrom = 512;

// At most this many slices or batches at once: a signature check per node
// makes the work processor-bound, so every usable processor is given one.
constexpr std::size_t kMostAtOnce = 32;

// `work(begin, end)` over [0, count), its results joined in order; the first
// failure in that order is returned. Long lists run in slices on the
// blocking pool, short ones (or without a pool) here in one call.
template <class T, class Work>
Result<std::vector<T>> in_ordered_slices(SyncRuntime& runtime, std::size_t count, const Work& work) {
  auto pool = count >= kParallelFrom ? runtime.blocking_pool() : std::nullopt;
  if (!pool) return work(std::size_t{0}, count);
  const std::size_t slices = std::clamp<std::size_t>(platform::async::usable_processors(), 2, kMostAtOnce);
  const std::size_t per_slice = (count + slices - 1) / slices;
  std::vector<platform::async::Future<Result<std::vector<T>>>> futures;
  for (std::size_t begin = 0; begin < count; begin += per_slice) {
    const std::size_t end = std::min(count, begin + per_slice);
    futures.push_back(pool->spawn_blocking("memory_sync.slice", [&work, begin, end] { return work(begin, end); }));
  }
  // Every slice is awaited, even after a failure: they read the caller's data.
  std::vector<Result<std::vector<T>>> results;
  for (std::size_t i = 0; i < futures.size(); ++i) {
    auto done = futures[i].get(CancellationToken::none());
    if (done) {
      results.push_back(std::move(*done));
    } else {
      // A slice the pool could not run is done here.
      const std::size_t begin = i * per_slice;
      results.push_back(work(begin, std::min(count, begin + per_slice)));
    }
  }
  std::vector<T> out;
  out.reserve(count);
  for (auto& result : results) {
    if (!result) return tl::unexpected(std::move(result.error()));
    std::move(result->begin(), result->end(), std::back_inserter(out));
  }
  return out;
}

// Opens every sealed node in the order received; the first failure (in that
// order) is returned.
Result<std::vector<std::string>> open_all(SyncRuntime& runtime, const std::vector<SealedNode>& sealed,
                                          const memory_sync_codec::SyncKey& key) {
  return in_ordered_slices<std::string>(runtime, sealed.size(), [&sealed, &key](std::size_t begin, std::size_t end) {
    return open_range(sealed, begin, end, key);
  });
}

// Seals every exported node, in export order; the first failure (in that
// order) is returned.
Result<std::vector<SealedNode>> seal_all(SyncRuntime& runtime, const std::vector<NodeEntry>& nodes,
                                         const memory_sync_codec::SyncKey& key,
                                         const memory_sync_codec::DeviceIdentity& device) {
  return in_ordered_slices<SealedNode>(
      runtime, nodes.size(),
      [&nodes, &key, &device](std::size_t begin, std::size_t end) -> Result<std::vector<SealedNode>> {
        std::vector<SealedNode> out;
        out.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
          auto bytes = memory_sync_codec::seal(nodes[i].second, key, device);
          if (!bytes) return tl::unexpected(std::move(bytes.error()));
          out.push_back(SealedNode{nodes[i].first, std::move(*bytes)});
        }
        return out;
      });
}

}  // namespace

Result<NodeIds> SyncRuntime::node_ids(std::string_view memory_id, const CancellationToken& token) {
  auto nodes = node_blobs(memory_id, token);
  if (!nodes) return tl::unexpected(std::move(nodes.error()));
  NodeIds out;
  for (const NodeEntry& node : *nodes) out.push_back(node.first);
  return out;
}

Result<std::optional<NodeIds>> SyncTransport::remote_ids_unless(std::string_view memory_id, const NodeIds& local,
                                                                const CancellationToken& token) {
  auto ids = remote_ids(memory_id, token);
  if (!ids) return tl::unexpected(std::move(ids.error()));
  if (*ids == local) return std::optional<NodeIds>();
  return std::optional<NodeIds>(std::move(*ids));
}

Result<bool> SyncRuntime::ingest_nodes(std::string_view, std::vector<memory_domain::dag::node::Node>,
                                       const CancellationToken&) {
  return tl::unexpected(std::string(kTakesBytesOnly));
}

Result<bool> SyncRuntime::onboard_nodes(std::string_view, std::vector<memory_domain::dag::node::Node>,
                                        const CancellationToken&) {
  return tl::unexpected(std::string(kTakesBytesOnly));
}

Result<std::vector<NodeEntry>> SyncRuntime::node_blobs_for(std::string_view memory_id, const IdSet& wanted,
                                                           const CancellationToken& token) {
  auto nodes = node_blobs(memory_id, token);
  if (!nodes) return tl::unexpected(std::move(nodes.error()));
  std::erase_if(*nodes, [&](const NodeEntry& node) { return !wanted.contains(node.first); });
  return std::move(*nodes);
}

namespace {

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A set of ids viewed in place (open addressing): the id lists of one
// memory are compared without copying or sorting them.
class IdTable {
 public:
  template <class Ids>
  explicit IdTable(const Ids& ids) {
    std::size_t capacity = 16;
    while (capacity < 2 * ids.size()) capacity <<= 1;
    slots_.resize(capacity);
    for (std::string_view id : ids) {
      std::size_t at = slot_of(id);
      while (slots_[at].data() != nullptr && slots_[at] != id) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = id;
    }
  }
  bool contains(std::string_view id) const {
    for (std::size_t at = slot_of(id); slots_[at].data() != nullptr; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == id) return true;
    }
    return false;
  }

 private:
  std::size_t slot_of(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }
  std::vector<std::string_view> slots_;  // a null data pointer marks a free slot
};

// `plan` over two id lists in any order, repeats allowed.
Plan plan_lists(const NodeIds& local, const NodeIds& remote) {
  Plan out;
  // A device that wrote every node finds them on the service in its own order.
  if (remote == local) return out;
  const IdTable in_remote(remote), in_local(local);
  for (std::string_view id : local)
    if (!in_remote.contains(id)) out.push.emplace_back(id);
  for (std::string_view id : remote)
    if (!in_local.contains(id)) out.fetch.emplace_back(id);
  sort_unique(out.push);
  sort_unique(out.fetch);
  return out;
}

}  // namespace

Plan plan(const IdSet& local, const IdSet& remote) {
  Plan out;
  std::set_difference(local.begin(), local.end(), remote.begin(), remote.end(), std::back_inserter(out.push));
  std::set_difference(remote.begin(), remote.end(), local.begin(), local.end(), std::back_inserter(out.fetch));
  return out;
}

Result<std::vector<SealedNode>> fetch_all(SyncTransport& transport, std::string_view memory_id,
                                          std::span<const std::string> node_ids, const CancellationToken& token) {
  std::vector<SealedNode> out;
  for (std::span<const std::string> batch : batches(node_ids)) {
    auto fetched = transport.fetch(memory_id, batch, token);
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    std::move(fetched->begin(), fetched->end(), std::back_inserter(out));
  }
  return out;
}

namespace {

// How many batches may be opening on the pool while the next is fetched.
std::size_t opening_slots() {
  // The calling thread keeps fetching: one processor is left to it.
  const std::size_t usable = platform::async::usable_processors();
  return std::clamp<std::size_t>(usable > 1 ? usable - 1 : 1, 2, kMostAtOnce);
}

// Nodes received for a memory: their bytes in the order received and, when
// every one of them read as a ledger node, those nodes in the same order.
struct Received {
  std::vector<std::string> texts;
  std::optional<std::vector<memory_domain::dag::node::Node>> nodes;
};

// One fetched batch opened: its node bytes, and their nodes when asked for
// and every one read (else none).
struct OpenedBatch {
  std::vector<std::string> texts;
  std::optional<std::vector<memory_domain::dag::node::Node>> nodes;
};

Result<OpenedBatch> open_batch(const std::vector<SealedNode>& sealed, const memory_sync_codec::SyncKey& key,
                               bool read_nodes) {
  auto texts = open_range(sealed, 0, sealed.size(), key);
  if (!texts) return tl::unexpected(std::move(texts.error()));
  OpenedBatch out{std::move(*texts), std::nullopt};
  if (!read_nodes) return out;
  std::vector<memory_domain::dag::node::Node> nodes;
  nodes.reserve(out.texts.size());
  for (const std::string& text : out.texts) {
    auto node = memory_domain::dag::node::read_line(text);
    // The runtime reads the bytes again and reports this one.
    if (!node) return out;
    nodes.push_back(std::move(*node));
  }
  out.nodes = std::move(nodes);
  return out;
}

// `fetch_all` followed by opening every node in the order received, with the
// same outcome (a fetch failure first, else the first node that does not
// open), but each fetched batch is opened on the pool while the next one is
// fetched, and read into nodes there too when the runtime takes them. Short
// lists are fetched, then opened here.
Result<Received> fetch_and_open(SyncRuntime& runtime, SyncTransport& transport, std::string_view memory_id,
                                std::span<const std::string> ids, const memory_sync_codec::SyncKey& key,
                                const CancellationToken& token) {
  auto pool = ids.size() >= kParallelFrom ? runtime.blocking_pool() : std::nullopt;
  if (!pool) {
    auto fetched = fetch_all(transport, memory_id, ids, token);
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    auto texts = open_all(runtime, *fetched, key);
    if (!texts) return tl::unexpected(std::move(texts.error()));
    return Received{std::move(*texts), std::nullopt};
  }
  const bool read_nodes = runtime.takes_read_nodes();
  using Opened = Result<OpenedBatch>;
  struct Batch {
    std::shared_ptr<const std::vector<SealedNode>> sealed;
    std::optional<platform::async::Future<Opened>> opening;
    std::optional<Opened> opened;
  };
  std::vector<Batch> batches_in_order;
  // A batch waits for any opening to end, not for the oldest: a slow one
  // holds no processor back from the next.
  platform::async::Semaphore opening_slots_free(opening_slots());
  // A node did not open: the batches after it need not be opened. Set by the
  // jobs; the first failure in order is among the batches opened before it.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // Waits for every batch still opening; one the pool could not run is opened here.
  auto settle_all = [&] {
    for (Batch& batch : batches_in_order) {
      if (!batch.opening) continue;
      auto done = batch.opening->get(CancellationToken::none());
      batch.opened = done ? std::move(*done) : open_batch(*batch.sealed, key, read_nodes);
      batch.opening.reset();
    }
  };
  for (std::span<const std::string> ids_batch : batches(ids)) {
    auto fetched = transport.fetch(memory_id, ids_batch, token);
    if (!fetched) {
      // The jobs read the key: every one ends before this returns.
      settle_all();
      return tl::unexpected(std::move(fetched.error()));
    }
    Batch batch;
    batch.sealed = std::make_shared<const std::vector<SealedNode>>(std::move(*fetched));
    if (!failed->load(std::memory_order_acquire)) {
      // The semaphore is never closed: the wait ends with a free slot, which
      // the job gives back when its batch is opened (or, refused by the pool,
      // when it is dropped).
      auto slot = opening_slots_free.acquire(CancellationToken::none());
      batch.opening = pool->spawn_blocking(
          "memory_sync.open", [sealed = batch.sealed, &key, read_nodes, failed, slot = std::move(slot)]() mutable {
            Opened opened = open_batch(*sealed, key, read_nodes);
            if (!opened) failed->store(true, std::memory_order_release);
            if (slot) slot->release();
            return opened;
          });
    }
    batches_in_order.push_back(std::move(batch));
  }
  settle_all();
  std::size_t total = 0;
  for (const Batch& batch : batches_in_order) {
    if (batch.opened && !*batch.opened) return tl::unexpected(batch.opened->error());
    total += batch.sealed->size();
  }
  Received out;
  out.texts.reserve(total);
  bool all_read = read_nodes;
  for (Batch& batch : batches_in_order) {
    std::move((*batch.opened)->texts.begin(), (*batch.opened)->texts.end(), std::back_inserter(out.texts));
    all_read = all_read && (*batch.opened)->nodes.has_value();
  }
  if (all_read) {
    out.nodes.emplace();
    out.nodes->reserve(total);
    for (Batch& batch : batches_in_order) {
      std::move((*batch.opened)->nodes->begin(), (*batch.opened)->nodes->end(), std::back_inserter(*out.nodes));
    }
  }
  return out;
}

}  // namespace

Result<void> send_forgets(SyncRuntime& runtime, SyncTransport& transport, const CancellationToken& token) {
  auto pending = runtime.pending_forgets(token);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  for (const std::string& id : *pending) {
    if (auto sent = transport.forget(id, token); !sent) return sent;
    if (auto done = runtime.forget_sent(id, token); !done) return done;
  }
  return {};
}

namespace {

// The memories one pass brought in, each with the ids it was made from.
using Onboarded = std::vector<std::pair<std::string, NodeIds>>;

Result<Onboarded> bring_in_missing(SyncRuntime& runtime, SyncTransport& transport, const AccountMemories& account,
                                   const CancellationToken& token) {
  auto local = runtime.local_memory_ids(token);
  if (!local) return tl::unexpected(std::move(local.error()));
  IdSet known(local->begin(), local->end());
  // An unreadable memory is still here: bringing it in would write into it.
  for (std::string& id : runtime.unreadable_memory_ids()) known.insert(std::move(id));
  known.insert(account.forgotten.begin(), account.forgotten.end());
  auto pending = runtime.pending_forgets(token);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  known.insert(pending->begin(), pending->end());

  Onboarded made_here;
  for (const AccountMemory& memory : account.memories) {
    if (known.contains(memory.id) || memory.mode == SyncMode::kEndToEnd) continue;
    auto profile = transport.profile(memory.id, token);
    if (!profile) return tl::unexpected(std::move(profile.error()));
    if (!profile->key) continue;
    auto ids = transport.remote_ids(memory.id, token);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    if (ids->empty()) continue;
    auto nodes = fetch_and_open(runtime, transport, memory.id, ids->to_vector(), *profile->key, token);
    if (!nodes) return tl::unexpected(std::move(nodes.error()));
    auto made = nodes->nodes ? runtime.onboard_nodes(memory.id, std::move(*nodes->nodes), token)
                             : runtime.onboard(memory.id, std::move(nodes->texts), token);
    if (!made) {
      warn("memory sync: could not bring in " + memory.id + ": " + made.error());
      continue;
    }
    if (*made) made_here.emplace_back(memory.id, std::move(*ids));
  }
  return made_here;
}

}  // namespace

Result<std::uint64_t> onboard_missing(SyncRuntime& runtime, SyncTransport& transport, const AccountMemories& account,
                                      const CancellationToken& token) {
  auto made = bring_in_missing(runtime, transport, account, token);
  if (!made) return tl::unexpected(std::move(made.error()));
  return made->size();
}

namespace {

// Fetches, opens (all or none) and ingests the nodes `ids` in one call; the
// number taken in, 0 when the ingest changed nothing.
Result<std::uint64_t> take_in(SyncRuntime& runtime, SyncTransport& transport, std::string_view memory_id,
                              const std::vector<std::string>& ids, const memory_sync_codec::SyncKey& key,
                              const CancellationToken& token) {
  auto nodes = fetch_and_open(runtime, transport, memory_id, ids, key, token);
  if (!nodes) return tl::unexpected(std::move(nodes.error()));
  const std::uint64_t count = nodes->texts.size();
  auto changed = nodes->nodes ? runtime.ingest_nodes(memory_id, std::move(*nodes->nodes), token)
                              : runtime.ingest_node_blobs(memory_id, std::move(nodes->texts), token);
  if (!changed) return tl::unexpected(std::move(changed.error()));
  return *changed ? count : 0;
}

// `sync_memory` from step 2 on, with the profile already fetched. `known_local`,
// when given, stands for the memory's local ids (those it was just made from).
Result<std::pair<std::uint64_t, std::uint64_t>> sync_with_profile(SyncRuntime& runtime, SyncTransport& transport,
                                                                  std::string_view memory_id, SyncProfile profile,
                                                                  std::optional<std::string_view> passphrase,
                                                                  const memory_sync_codec::DeviceIdentity& device,
                                                                  const NodeIds* known_local,
                                                                  const CancellationToken& token) {
  std::optional<memory_sync_codec::SyncKey> key;
  if (profile.end_to_end) {
    if (!passphrase) return tl::unexpected(std::string(kNeedPassphrase));
    auto derived = memory_sync_codec::SyncKey::from_passphrase(*passphrase, memory_id);
    if (!derived) return tl::unexpected(std::move(derived.error()));
    key = std::move(*derived);
  } else if (profile.key) {
    key = std::move(profile.key);
  } else {
    return tl::unexpected(std::string(kKeyUnavailable));
  }

  // The local set comes from the ids alone; node bytes are read only for
  // the nodes that will be pushed.
  std::optional<NodeIds> read_ids;
  if (known_local == nullptr) {
    auto ids = runtime.node_ids(memory_id, token);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    read_ids = std::move(*ids);
  }
  const NodeIds& local_ids = known_local != nullptr ? *known_local : *read_ids;
  auto remote_list = transport.remote_ids_unless(memory_id, local_ids, token);
  if (!remote_list) return tl::unexpected(std::move(remote_list.error()));
  // The service holds this device's ids in its order: nothing to send or take.
  if (!*remote_list) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  const NodeIds remote = std::move(**remote_list);
  const Plan todo = plan_lists(local_ids, remote);

  // A mistyped passphrase gives a key that seals nodes no other device can
  // open, which would spoil the memory on the service for good. Before an
  // end-to-end memory pushes anything, one node the service holds must open
  // with the key.
  if (profile.end_to_end && !todo.push.empty() && !remote.empty()) {
    const std::string probe(remote.front());
    auto sample = transport.fetch(memory_id, std::span<const std::string>(&probe, 1), token);
    if (!sample) return tl::unexpected(std::move(sample.error()));
    if (auto checked = open_all(runtime, *sample, *key); !checked) return tl::unexpected(std::move(checked.error()));
  }

  if (!todo.push.empty()) {
    const IdSet to_push(todo.push.begin(), todo.push.end());
    auto exported = runtime.node_blobs_for(memory_id, to_push, token);
    if (!exported) return tl::unexpected(std::move(exported.error()));
    // Every node is sealed before the first push, so a sealing failure sends
    // nothing; they go in export order.
    auto sealed = seal_all(runtime, *exported, *key, device);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    for (std::span<const SealedNode> batch : batches(std::span<const SealedNode>(*sealed))) {
      if (auto pushed = transport.push(memory_id, batch, token); !pushed) return tl::unexpected(pushed.error());
    }
  }

  std::uint64_t pulled = 0;
  if (!todo.fetch.empty()) {
    auto taken = take_in(runtime, transport, memory_id, todo.fetch, *key, token);
    if (!taken) return tl::unexpected(std::move(taken.error()));
    pulled = *taken;
  }
  return std::pair<std::uint64_t, std::uint64_t>{todo.push.size(), pulled};
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> sync_memory(SyncRuntime& runtime, SyncTransport& transport,
                                                            std::string_view memory_id,
                                                            std::optional<std::string_view> passphrase,
                                                            const memory_sync_codec::DeviceIdentity& device,
                                                            const CancellationToken& token) {
  auto profile = transport.profile(memory_id, token);
  if (!profile) return tl::unexpected(std::move(profile.error()));
  return sync_with_profile(runtime, transport, memory_id, std::move(*profile), passphrase, device, nullptr, token);
}

Result<int> converge_personal(SyncRuntime& runtime, SyncTransport& transport,
                              const std::optional<std::string>& account_personal, const CancellationToken& token) {
  auto local_id = runtime.personal_id(token);
  if (!local_id) return tl::unexpected(std::move(local_id.error()));
  if (!*local_id) return kPersonalUnchanged;
  const std::string local = **local_id;
  // A personal memory this device could not read is left as it is.
  const std::vector<std::string> unreadable = runtime.unreadable_memory_ids();
  if (contains(unreadable, local)) return kPersonalUnchanged;

  std::string remote;
  if (account_personal) {
    remote = *account_personal;
  } else {
    auto claimed = transport.claim_personal(local, token);
    if (!claimed) return tl::unexpected(std::move(claimed.error()));
    remote = std::move(*claimed);
  }
  if (remote == local) return kPersonalUnchanged;

  auto ids = runtime.local_memory_ids(token);
  if (!ids) return tl::unexpected(std::move(ids.error()));
  // An account personal memory not here yet may arrive with a later pass's onboarding.
  if (!contains(*ids, remote)) return kPersonalUnchanged;

  auto local_blank = runtime.is_blank(local, token);
  if (!local_blank) return tl::unexpected(std::move(local_blank.error()));
  if (*local_blank) {
    if (auto adopted = runtime.adopt_personal(local, remote, token); !adopted) return tl::unexpected(adopted.error());
    if (auto sent = send_forgets(runtime, transport, token); !sent) return tl::unexpected(sent.error());
    return kPersonalAdopted;
  }

  auto remote_blank = runtime.is_blank(remote, token);
  if (!remote_blank) return tl::unexpected(std::move(remote_blank.error()));
  if (*remote_blank) {
    if (auto forgot = runtime.forget(remote, token); !forgot) return tl::unexpected(forgot.error());
    if (auto sent = send_forgets(runtime, transport, token); !sent) return tl::unexpected(sent.error());
    auto claimed = transport.claim_personal(local, token);
    if (!claimed) return tl::unexpected(std::move(claimed.error()));
    if (*claimed == local) {
      if (auto set = runtime.set_personal(local, token); !set) return tl::unexpected(set.error());
    }
    return kPersonalClaimed;
  }
  return kPersonalUnchanged;
}

Result<SyncPass> sync_all(SyncRuntime& runtime, SyncTransport& transport, const memory_sync_codec::DeviceIdentity& device,
                          const CancellationToken& token) {
  SyncPass pass;
  if (auto sent = send_forgets(runtime, transport, token); !sent) return tl::unexpected(sent.error());
  auto account = transport.list_memories(token);
  if (!account) return tl::unexpected(std::move(account.error()));

  auto onboarded = bring_in_missing(runtime, transport, *account, token);
  if (!onboarded) return tl::unexpected(std::move(onboarded.error()));
  pass.onboarded = onboarded->size();

  for (const std::string& id : account->forgotten) {
    auto dropped = runtime.drop_forgotten(id, account->personal, token);
    if (!dropped) {
      warn("memory sync: could not drop " + id + ": " + dropped.error());
    } else if (*dropped) {
      ++pass.dropped;
    }
  }

  auto personal = converge_personal(runtime, transport, account->personal, token);
  if (!personal) return tl::unexpected(std::move(personal.error()));
  pass.personal = *personal;

  if (auto absorbed = runtime.finish_absorbs(token)) {
    pass.absorbed = *absorbed;
  } else {
    warn("memory sync: could not finish an absorb: " + absorbed.error());
    pass.absorbed = 0;
  }

  auto local = runtime.local_memory_ids(token);
  if (!local) return tl::unexpected(std::move(local.error()));
  std::optional<std::string> first_failure;
  for (const std::string& id : *local) {
    if (contains(account->forgotten, id)) continue;
    // A profile failure ends the pass at once, without a warning.
    auto profile = transport.profile(id, token);
    if (!profile) return tl::unexpected(std::move(profile.error()));
    if (profile->end_to_end) continue;
    // A memory this pass brought in holds the nodes it was made from: its
    // ledger, just written whole, is not read back. Whatever lands here
    // between the two steps is sent with the next pass.
    const auto made_here =
        std::find_if(onboarded->begin(), onboarded->end(), [&id](const auto& memory) { return memory.first == id; });
    const NodeIds* known_local = made_here != onboarded->end() ? &made_here->second : nullptr;
    // The profile just read serves the memory's own sync too.
    auto counts =
        sync_with_profile(runtime, transport, id, std::move(*profile), std::nullopt, device, known_local, token);
    if (!counts) {
      warn("memory sync: " + id + " did not sync: " + counts.error());
      if (!first_failure) first_failure = counts.error();
      continue;
    }
    pass.pushed += counts->first;
    pass.pulled += counts->second;
  }
  if (first_failure) return tl::unexpected(std::move(*first_failure));
  return pass;
}

}  // namespace memory_sync
