#include "ostrel_vovi/memory_sync/device_identity.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <sodium.h>

#include <brenvik_storage/json.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_sync {

namespace {

using memory_sync_codec::DeviceIdentity;
using brenvik_storage::json::JsonStorage;
using platform::async::CancellationToken;

const platform::log::Logger kDeviceLog{"ostrel_vovi::memory_sync"};
const brenvik_storage::Key kDeviceKey{"device_key"};
constexpr std::chrono::seconds kDeviceLeaseTimeout{5};

using Identity = tl::expected<DeviceIdentity, std::string>;
using Saved = SavedIdentity;

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// The seed a document holds: a list of 32 bytes; none for a list of another
// length; an error for anything else.
tl::expected<std::optional<DeviceIdentity::Bytes>, bool> seed_of(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_array()) return tl::unexpected(false);
  const platform::json::Array& items = parsed->array();
  DeviceIdentity::Bytes seed{};
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto byte = items[i].as_u64();
    if (!byte || *byte > 255) return tl::unexpected(false);
    if (i < seed.size()) seed[i] = static_cast<std::uint8_t>(*byte);
  }
  if (items.size() != seed.size()) {
    sodium_memzero(seed.data(), seed.size());
    return std::optional<DeviceIdentity::Bytes>();
  }
  return std::optional<DeviceIdentity::Bytes>(seed);
}

// The public key is a function of the seed alone, and deriving it (an
// Ed25519 scalar multiplication) is most of a call's work: the identity of
// the last seed is kept for the process and given again for the same seed.
// The document is still read under the lease at every call, so a changed or
// removed seed is used at once. Any thread.
class LastIdentity {
 public:
  DeviceIdentity of(const DeviceIdentity::Bytes& seed) {
    const std::lock_guard lock(mutex_);
    if (!last_ || sodium_memcmp(last_->secret().data(), seed.data(), seed.size()) != 0) {
      last_ = DeviceIdentity::from_secret(seed);
    }
    return *last_;
  }

 private:
  std::mutex mutex_;
  std::optional<DeviceIdentity> last_;  // guarded by mutex_
};

LastIdentity& last_identity() {
  static LastIdentity memo;
  return memo;
}

// The identity the document holds, read while its lease is held: none when
// there is no document or it holds a list of another length.
Saved saved_under_lease(const JsonStorage& store) {
  // Already on the blocking pool: the store's blocking read, not another job.
  auto bytes = store.read_bounded_with_policy_blocking(kDeviceKey, native_access::kSmallDocumentBytes,
                                                       JsonStorage::DocumentPolicy::Private);
  if (!bytes) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  if (!*bytes) return std::optional<DeviceIdentity>();
  auto seed = seed_of(**bytes);
  wipe(**bytes);
  if (!seed) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  if (!*seed) return std::optional<DeviceIdentity>();
  DeviceIdentity identity = last_identity().of(**seed);
  sodium_memzero(seed->value().data(), seed->value().size());
  return std::optional<DeviceIdentity>(std::move(identity));
}

Saved read_saved(const JsonStorage& store, const CancellationToken& token) {
  auto lease = store.wait_private_json_lease_blocking(kDeviceKey, kDeviceLeaseTimeout, token);
  if (!lease) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  return saved_under_lease(store);
}

Identity under_lease(const JsonStorage& store, const CancellationToken& token) {
  auto lease = store.wait_private_json_lease_blocking(kDeviceKey, kDeviceLeaseTimeout, token);
  if (!lease) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  auto saved = saved_under_lease(store);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  if (*saved) return std::move(**saved);
  const DeviceIdentity made = DeviceIdentity::generate();
  platform::json::Value list = platform::json::Array();
  for (std::uint8_t byte : made.secret()) list.array().push_back(platform::json::Value(std::uint64_t{byte}));
  std::string text = platform::json::to_text(list, {.layout = platform::json::Layout::kIndented});
  list = platform::json::Value();
  if (text.size() > native_access::kSmallDocumentBytes) {
    wipe(text);
    return tl::unexpected(std::string(kDeviceKeyUnsaved));
  }
  auto installed = store.install_document_with_policy(kDeviceKey, text, JsonStorage::DocumentPolicy::Private).get();
  wipe(text);
  if (!installed) {
    kDeviceLog.warn("The device key was not saved", {{"error", installed.error().message()}});
    return tl::unexpected(std::string(kDeviceKeyUnsaved));
  }
  kDeviceLog.info("Device identity created");
  return last_identity().of(made.secret());
}

}  // namespace

Identity device_identity(const std::shared_ptr<const native_access::AccessProfile>& profile,
                         const CancellationToken& token) {
  const JsonStorage store = profile->documents();
  auto pool = profile->runtime();
  auto job = pool.spawn_blocking("device identity", [store, token]() { return under_lease(store, token); });
  auto got = job.get(token);
  if (!got) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  return std::move(*got);
}

Identity device_identity_blocking(const std::shared_ptr<const native_access::AccessProfile>& profile,
                                  const CancellationToken& token) {
  return under_lease(profile->documents(), token);
}

platform::async::Future<Saved> start_device_identity(const std::shared_ptr<const native_access::AccessProfile>& profile,
                                                     const CancellationToken& token) {
  const JsonStorage store = profile->documents();
  auto pool = profile->runtime();
  return pool.spawn_blocking("device identity", [store, token]() { return read_saved(store, token); });
}

Identity finish_device_identity(platform::async::Future<Saved> started,
                                const std::shared_ptr<const native_access::AccessProfile>& profile,
                                const CancellationToken& token) {
  auto got = started.get(token);
  if (!got) return tl::unexpected(std::string(kDeviceKeyUnreadable));
  if (!*got) return tl::unexpected(std::move(got->error()));
  if (**got) return std::move(***got);
  // Nothing usable was saved: made under the lease, where a caller that got
  // there first may have saved one meanwhile.
  return device_identity(profile, token);
}

}  // namespace ostrel_vovi::memory_sync
