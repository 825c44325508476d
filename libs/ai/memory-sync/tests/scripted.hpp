/*
 * Keeps the account side and the device side of a sync in plain maps and vectors, with no network
 * or disk. A test fills the public fields, runs sync code through the two interfaces, then reads
 * the same fields and the call logs back. Operations that can fail ask the shared `Failures` type
 * before they change stored state, so a failed call leaves the memories as they were. Service
 * calls are logged before that check, so a failed request still shows in the log. Each side has
 * its own log and its own planned failures.
 */
#pragma once
// In-memory stand-ins for the sync pass's two seams: a scripted account
// service behind `SyncTransport` and a scripted memory runtime behind
// `SyncRuntime`. Both log their calls as short texts ("push m 256") and fail
// an operation on request. A fake node's bytes are its id.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <memory_sync_codec/codec.hpp>
#include <platform/crypto/random.hpp>

#include "memory_sync/runtime.hpp"
#include "memory_sync/transport.hpp"

namespace memory_sync::scripted {

// Failures queued per operation name: the n-th later call (0 = the next) fails.
class Failures {
 public:
  // The count starts once the failures queued before it for the same operation have been returned.
  // Queued with 0 and then 1, the next call fails, the one after passes and the third fails.
  void fail(const std::string& op, std::string text, int after_calls = 0) {
    planned_[op].push_back({after_calls, std::move(text)});
  }
  // Must run once per operation call, because a check that passes also uses up one step of the
  // front entry's countdown.
  std::optional<std::string> check(const std::string& op) {
    auto& queue = planned_[op];
    if (queue.empty()) return std::nullopt;
    if (queue.front().first > 0) {
      --queue.front().first;
      return std::nullopt;
    }
    // The text is moved out first, since `pop_front` destroys the entry that holds it.
    std::string text = std::move(queue.front().second);
    queue.pop_front();
    return text;
  }

 private:
  // Operation name to a queue of (calls still to let through, error text). The names are those
  // passed to `check`, such as "ids" or "export"; a failure planned under another name has no
  // effect.
  std::map<std::string, std::deque<std::pair<int, std::string>>> planned_;
};

inline memory_sync_codec::SyncKey random_key() {
  std::array<std::uint8_t, 32> bytes{};
  platform::crypto::random_fill(bytes);
  return memory_sync_codec::SyncKey::from_bytes(bytes);
}

class Service final : public SyncTransport {
 public:
  struct Memory {
    bool end_to_end = false;
    // Left empty, it stands for an account-keyed memory whose key cannot be had.
    std::optional<memory_sync_codec::SyncKey> key;
    std::vector<SealedNode> nodes;
  };

  // A sorted map, so listing gives memories in id order whatever order a test adds them in.
  // Expected call lists rely on that.
  std::map<std::string, Memory> memories;
  std::vector<std::string> forgotten;
  std::optional<std::string> personal;
  std::vector<std::string> calls;
  Failures failures;

  // An account-keyed memory holding these node ids, sealed by `device`.
  Memory& add(const std::string& id, const std::vector<std::string>& node_ids,
              const memory_sync_codec::DeviceIdentity& device) {
    // Adding to an id already held gives it a new key and appends the nodes. The returned
    // reference stays valid until that memory is erased, as map entries do not move.
    Memory& memory = memories[id];
    memory.key = random_key();
    for (const std::string& node : node_ids) {
      memory.nodes.push_back({node, memory_sync_codec::seal(node, *memory.key, device).value()});
    }
    return memory;
  }
  std::vector<std::string> ids_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& node : memories.at(id).nodes) out.push_back(node.id);
    return out;
  }

  Result<AccountMemories> list_memories(const CancellationToken&) override {
    calls.push_back("list");
    if (auto f = failures.check("list")) return tl::unexpected(*f);
    AccountMemories out;
    for (const auto& [id, memory] : memories) {
      out.memories.push_back({id, memory.end_to_end ? SyncMode::kEndToEnd : SyncMode::kAccountKeyed});
    }
    out.forgotten = forgotten;
    out.personal = personal;
    return out;
  }
  Result<void> forget(std::string_view id, const CancellationToken&) override {
    calls.push_back("forget " + std::string(id));
    if (auto f = failures.check("forget")) return tl::unexpected(*f);
    // Only a memory that was held is recorded as forgotten, so sending the same forget twice does
    // not list the id twice.
    if (memories.erase(std::string(id)) > 0) forgotten.push_back(std::string(id));
    // Frees the personal slot, so that a later claim can take it.
    if (personal == id) personal.reset();
    return {};
  }
  Result<std::string> claim_personal(std::string_view id, const CancellationToken&) override {
    calls.push_back("claim " + std::string(id));
    if (auto f = failures.check("claim")) return tl::unexpected(*f);
    // The first claim wins. With "a" already personal, claiming "b" changes nothing and answers
    // "a".
    if (!personal) personal = std::string(id);
    return *personal;
  }
  Result<SyncProfile> profile(std::string_view id, const CancellationToken&) override {
    calls.push_back("profile " + std::string(id));
    if (auto f = failures.check("profile")) return tl::unexpected(*f);
    // Asking for a profile creates an unknown memory with a fresh key. A memory that exists
    // without a key stays without one, which lets tests play out a missing key.
    auto [found, added] = memories.try_emplace(std::string(id));
    if (added) found->second.key = random_key();
    SyncProfile out;
    out.end_to_end = found->second.end_to_end;
    // An end-to-end memory gives out no key even if one is stored; the caller has to derive it
    // from the passphrase.
    if (!out.end_to_end) out.key = found->second.key;
    return out;
  }
  Result<NodeIds> remote_ids(std::string_view id, const CancellationToken&) override {
    calls.push_back("ids " + std::string(id));
    if (auto f = failures.check("ids")) return tl::unexpected(*f);
    // Throws for an unknown id, so the memory must have been added or had its profile asked first.
    return ids_of(std::string(id));
  }
  Result<void> push(std::string_view id, std::span<const SealedNode> nodes, const CancellationToken&) override {
    calls.push_back("push " + std::string(id) + " " + std::to_string(nodes.size()));
    if (auto f = failures.check("push")) return tl::unexpected(*f);
    auto& held = memories[std::string(id)].nodes;
    for (const SealedNode& node : nodes) {
      // The first bytes stored under an id stay; a second push of that id is skipped without an
      // error.
      if (std::none_of(held.begin(), held.end(), [&](const SealedNode& h) { return h.id == node.id; })) {
        held.push_back(node);
      }
    }
    return {};
  }
  Result<std::vector<SealedNode>> fetch(std::string_view id, std::span<const std::string> node_ids,
                                        const CancellationToken&) override {
    calls.push_back("fetch " + std::string(id) + " " + std::to_string(node_ids.size()));
    // Noted before the failure check, so the ids of a failed fetch are recorded too.
    fetched.push_back(std::vector<std::string>(node_ids.begin(), node_ids.end()));
    if (auto f = failures.check("fetch")) return tl::unexpected(*f);
    std::vector<SealedNode> out;
    // The answer follows the order asked for, not the stored order, and ids that are not held are
    // left out silently.
    for (const std::string& wanted : node_ids) {
      for (const SealedNode& node : memories[std::string(id)].nodes) {
        if (node.id == wanted) out.push_back(node);
      }
    }
    return out;
  }

  // The id lists of each fetch call, in order.
  std::vector<std::vector<std::string>> fetched;
  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
};

class Runtime final : public SyncRuntime {
 public:
  struct Memory {
    std::vector<NodeEntry> nodes;
    // Set by the test and not worked out from `nodes`, so taking in nodes does not clear it.
    bool blank = false;
  };

  std::vector<std::string> order;  // local memory ids in catalogue order
  std::map<std::string, Memory> memories;
  // Forgets made on this device that the service has not been told of yet.
  std::vector<std::string> pending;
  std::optional<std::string> personal;
  std::uint64_t absorbs_to_finish = 0;
  std::optional<bool> ingest_answer;  // overrides "the nodes changed"
  std::optional<platform::async::RuntimeHandle> pool;
  std::vector<std::string> calls;
  Failures failures;

  void add(const std::string& id, const std::vector<std::string>& node_ids, bool blank = false) {
    order.push_back(id);
    Memory& memory = memories[id];
    memory.blank = blank;
    for (const std::string& node : node_ids) memory.nodes.emplace_back(node, node);
  }
  std::vector<std::string> ids_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& node : memories.at(id).nodes) out.push_back(node.first);
    return out;
  }
  void remove(std::string_view id) {
    // `order` and `memories` must change together; an id left in `order` alone would be listed and
    // then throw when its nodes are read.
    std::erase(order, std::string(id));
    memories.erase(std::string(id));
  }

  Result<std::vector<std::string>> local_memory_ids(const CancellationToken&) override {
    // Pure reads such as this one are not logged, so `calls` shows just the operations that act on
    // the runtime.
    if (auto f = failures.check("local")) return tl::unexpected(*f);
    return order;
  }
  Result<std::vector<std::string>> pending_forgets(const CancellationToken&) override {
    if (auto f = failures.check("pending")) return tl::unexpected(*f);
    return pending;
  }
  Result<void> forget_sent(std::string_view id, const CancellationToken&) override {
    calls.push_back("forget_sent " + std::string(id));
    std::erase(pending, std::string(id));
    return {};
  }
  Result<bool> drop_forgotten(std::string_view id, const std::optional<std::string>&, const CancellationToken&) override {
    calls.push_back("drop " + std::string(id));
    if (auto f = failures.check("drop")) return tl::unexpected(*f);
    // False means there was nothing to drop, which a pass does not count.
    if (!memories.contains(std::string(id))) return false;
    remove(id);
    return true;
  }
  Result<std::optional<std::string>> personal_id(const CancellationToken&) override {
    if (auto f = failures.check("personal_id")) return tl::unexpected(*f);
    return personal;
  }
  Result<void> adopt_personal(std::string_view local, std::string_view remote, const CancellationToken&) override {
    calls.push_back("adopt " + std::string(local) + " " + std::string(remote));
    personal = std::string(remote);
    remove(local);
    // The replaced memory is queued as a forget, which the caller still has to send to the
    // service.
    pending.push_back(std::string(local));
    return {};
  }
  Result<bool> is_blank(std::string_view id, const CancellationToken&) override {
    // Throws for a memory that is not here, so callers must check that it is local first.
    return memories.at(std::string(id)).blank;
  }
  Result<void> forget(std::string_view id, const CancellationToken&) override {
    calls.push_back("forget " + std::string(id));
    remove(id);
    pending.push_back(std::string(id));
    return {};
  }
  Result<void> set_personal(std::string_view id, const CancellationToken&) override {
    calls.push_back("set_personal " + std::string(id));
    personal = std::string(id);
    return {};
  }
  Result<std::uint64_t> finish_absorbs(const CancellationToken&) override {
    if (auto f = failures.check("absorbs")) return tl::unexpected(*f);
    return absorbs_to_finish;
  }
  Result<std::vector<NodeEntry>> node_blobs(std::string_view id, const CancellationToken&) override {
    if (auto f = failures.check("export")) return tl::unexpected(*f);
    return memories.at(std::string(id)).nodes;
  }
  Result<bool> ingest_node_blobs(std::string_view id, std::vector<std::string> nodes,
                                 const CancellationToken&) override {
    calls.push_back("ingest " + std::string(id) + " " + std::to_string(nodes.size()));
    if (auto f = failures.check("ingest")) return tl::unexpected(*f);
    // Answers before touching the nodes, so a scripted answer also means nothing was stored.
    if (ingest_answer) return *ingest_answer;
    auto& held = memories.at(std::string(id)).nodes;
    bool changed = false;
    for (const std::string& node : nodes) {
      // A blob is its own id here, so comparing it with the held ids finds duplicates, including
      // repeats within `nodes`.
      if (std::none_of(held.begin(), held.end(), [&](const NodeEntry& h) { return h.first == node; })) {
        held.emplace_back(node, node);
        changed = true;
      }
    }
    return changed;
  }
  std::optional<platform::async::RuntimeHandle> blocking_pool() override { return pool; }
  Result<bool> onboard(std::string_view id, std::vector<std::string> nodes, const CancellationToken&) override {
    calls.push_back("onboard " + std::string(id) + " " + std::to_string(nodes.size()));
    if (auto f = failures.check("onboard")) return tl::unexpected(*f);
    // Appends the id to `order`, so a memory brought in is listed after those already here.
    add(std::string(id), {});
    for (const std::string& node : nodes) memories[std::string(id)].nodes.emplace_back(node, node);
    return true;
  }
};

}  // namespace memory_sync::scripted
