#include "memory_sync/sync.hpp"

#include <algorithm>

#include <platform/log/log.hpp>

namespace memory_sync {
namespace {

const platform::log::Logger& sync_log() {
  static const platform::log::Logger logger("memory_sync");
  return logger;
}

void warn(const std::string& text) { sync_log().warn(text); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Opens every sealed node in the order received; the first failure is returned.
Result<std::vector<std::string>> open_all(const std::vector<SealedNode>& sealed, const memory_sync_codec::SyncKey& key) {
  std::vector<std::string> out;
  out.reserve(sealed.size());
  for (const SealedNode& node : sealed) {
    auto opened = memory_sync_codec::open(node.bytes, key);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    out.push_back(std::move(*opened));
  }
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

Result<void> send_forgets(SyncRuntime& runtime, SyncTransport& transport, const CancellationToken& token) {
  auto pending = runtime.pending_forgets(token);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  for (const std::string& id : *pending) {
    if (auto sent = transport.forget(id, token); !sent) return sent;
    if (auto done = runtime.forget_sent(id, token); !done) return done;
  }
  return {};
}

Result<std::uint64_t> onboard_missing(SyncRuntime& runtime, SyncTransport& transport, const AccountMemories& account,
                                      const CancellationToken& token) {
  auto local = runtime.local_memory_ids(token);
  if (!local) return tl::unexpected(std::move(local.error()));
  IdSet known(local->begin(), local->end());
  known.insert(account.forgotten.begin(), account.forgotten.end());
  auto pending = runtime.pending_forgets(token);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  known.insert(pending->begin(), pending->end());

  std::uint64_t count = 0;
  for (const AccountMemory& memory : account.memories) {
    if (known.contains(memory.id) || memory.mode == SyncMode::kEndToEnd) continue;
    auto profile = transport.profile(memory.id, token);
    if (!profile) return tl::unexpected(std::move(profile.error()));
    if (!profile->key) continue;
    auto ids = transport.remote_ids(memory.id, token);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    if (ids->empty()) continue;
    auto sealed = fetch_all(transport, memory.id, *ids, token);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    auto nodes = open_all(*sealed, *profile->key);
    if (!nodes) return tl::unexpected(std::move(nodes.error()));
    auto made = runtime.onboard(memory.id, *nodes, token);
    if (!made) {
      warn("memory sync: could not bring in " + memory.id + ": " + made.error());
      continue;
    }
    if (*made) ++count;
  }
  return count;
}

namespace {

// `sync_memory` from step 2 on, with the profile already fetched.
Result<std::pair<std::uint64_t, std::uint64_t>> sync_with_profile(SyncRuntime& runtime, SyncTransport& transport,
                                                                  std::string_view memory_id, SyncProfile profile,
                                                                  std::optional<std::string_view> passphrase,
                                                                  const memory_sync_codec::DeviceIdentity& device,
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

  auto exported = runtime.node_blobs(memory_id, token);
  if (!exported) return tl::unexpected(std::move(exported.error()));
  IdSet local;
  for (const NodeEntry& node : *exported) local.insert(node.first);
  auto remote_list = transport.remote_ids(memory_id, token);
  if (!remote_list) return tl::unexpected(std::move(remote_list.error()));
  const IdSet remote(remote_list->begin(), remote_list->end());
  const Plan todo = plan(local, remote);

  // A mistyped passphrase gives a key that seals nodes no other device can
  // open, which would spoil the memory on the service for good. Before an
  // end-to-end memory pushes anything, one node the service holds must open
  // with the key.
  if (profile.end_to_end && !todo.push.empty() && !remote.empty()) {
    const std::string probe = *remote.begin();
    auto sample = transport.fetch(memory_id, std::span<const std::string>(&probe, 1), token);
    if (!sample) return tl::unexpected(std::move(sample.error()));
    if (auto checked = open_all(*sample, *key); !checked) return tl::unexpected(std::move(checked.error()));
  }

  if (!todo.push.empty()) {
    const IdSet to_push(todo.push.begin(), todo.push.end());
    // Every node is sealed before the first push, so a sealing failure sends nothing.
    std::vector<SealedNode> sealed;
    sealed.reserve(to_push.size());
    for (const NodeEntry& node : *exported) {
      if (!to_push.contains(node.first)) continue;
      auto bytes = memory_sync_codec::seal(node.second, *key, device);
      if (!bytes) return tl::unexpected(std::move(bytes.error()));
      sealed.push_back(SealedNode{node.first, std::move(*bytes)});
    }
    for (std::span<const SealedNode> batch : batches(std::span<const SealedNode>(sealed))) {
      if (auto pushed = transport.push(memory_id, batch, token); !pushed) return tl::unexpected(pushed.error());
    }
  }

  std::uint64_t pulled = 0;
  if (!todo.fetch.empty()) {
    auto fetched = fetch_all(transport, memory_id, todo.fetch, token);
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    auto nodes = open_all(*fetched, *key);
    if (!nodes) return tl::unexpected(std::move(nodes.error()));
    auto changed = runtime.ingest_node_blobs(memory_id, *nodes, token);
    if (!changed) return tl::unexpected(std::move(changed.error()));
    pulled = *changed ? nodes->size() : 0;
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
  return sync_with_profile(runtime, transport, memory_id, std::move(*profile), passphrase, device, token);
}

Result<int> converge_personal(SyncRuntime& runtime, SyncTransport& transport,
                              const std::optional<std::string>& account_personal, const CancellationToken& token) {
  auto local_id = runtime.personal_id(token);
  if (!local_id) return tl::unexpected(std::move(local_id.error()));
  if (!*local_id) return kPersonalUnchanged;
  const std::string local = **local_id;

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

  auto onboarded = onboard_missing(runtime, transport, *account, token);
  if (!onboarded) return tl::unexpected(std::move(onboarded.error()));
  pass.onboarded = *onboarded;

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
    // The profile just read serves the memory's own sync too.
    auto counts = sync_with_profile(runtime, transport, id, std::move(*profile), std::nullopt, device, token);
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
