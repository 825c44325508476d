/*
 * Opens a profile folder: takes the writer lease, selects credentials and the access profile over
 * them, then connects the memory and, last, the tools. The order matters, because each callback of
 * the connector is given what the steps before it produced. The profile's identity is a small JSON
 * document, created on first use, whose id selects the entry in the Secret Service; the file vault
 * does without it. The first failure ends open with a text, and the partly filled OpenProfile is
 * destroyed along with its share of the lease.
 */
#include "ostrel_vovi/native_access/profile.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <brenvik_auth/secret_service_vault.hpp>
#include <brenvik_protocol/identity.hpp>
#include <brenvik_storage/json.hpp>
#include <brenvik_storage/transaction.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/log/log.hpp>

#include "ostrel_vovi/native_access/file_vault.hpp"

namespace ostrel_vovi::native_access::profile {

namespace {

namespace fs = std::filesystem;
using brenvik_storage::Refusal;
using brenvik_storage::json::JsonStorage;
using brenvik_storage::json::StoreKind;
using platform::async::CancellationToken;
using platform::async::RuntimeHandle;

const platform::log::Logger kLog{"ostrel_vovi::native_access::profile"};

// Names both the identity document and the lease that guards it.
const brenvik_storage::Key kIdentityKey{"profile"};
const brenvik_storage::Key kWriterKey{"session_writer", "vovi-memory", "profile"};

std::string text(std::string_view s) { return std::string(s); }

// The identity of a document's bytes; none when they are not a valid identity
// object (any schema and id pass here: `valid` judges them).
std::optional<Identity> decode(std::string_view bytes) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const platform::json::Value* schema = parsed->find("schema");
  const platform::json::Value* id = parsed->find("id");
  // Further members of the object are ignored, but a missing schema or id, or an id that is not a
  // string, makes the whole document undecodable.
  if (schema == nullptr || id == nullptr || !id->is_string()) return std::nullopt;
  auto number = schema->as_i64();
  if (!number) return std::nullopt;
  return Identity{*number, id->string()};
}

platform::json::Value encode(const Identity& identity) {
  platform::json::Value value = platform::json::Object();
  value.object().insert_or_assign("schema", identity.schema);
  value.object().insert_or_assign("id", identity.id);
  return value;
}

// Steps 1.3 to 1.7, on one blocking-pool thread: the lease belongs to the
// thread that took it, and it is released before the thread returns.
tl::expected<Identity, std::string> identity_under_lease(const JsonStorage& store, const CancellationToken& token) {
  // The lease covers reading and creating as one step. Without it, two processes opening a new
  // profile at once could each write an id of their own; with it the second one waits and then
  // reads the first one's.
  auto lease = store.wait_private_json_lease_blocking(kIdentityKey, kIdentityLeaseTimeout, token);
  if (!lease) {
    if (lease.error().is_refusal(Refusal::kLeaseTimeout)) return tl::unexpected(text(kLeaseTimeoutInvalid));
    // Every lease failure other than the timeout is reported as a busy profile.
    return tl::unexpected(text(kProfileBusy));
  }
  auto bytes =
      store.read_bounded_with_policy(kIdentityKey, kIdentityBytes, JsonStorage::DocumentPolicy::Private).get();
  if (!bytes) return tl::unexpected(text(kIdentityUnreadable));
  Identity identity;
  if (bytes->has_value()) {
    auto decoded = decode(**bytes);
    // A damaged document is reported and left in place. Replacing it with a new identity would cut
    // the profile off from the credentials kept under the old id.
    if (!decoded) return tl::unexpected(text(kIdentityUnreadable));
    identity = std::move(*decoded);
  } else {
    identity = new_identity();
    // The id is stored before it is returned, so no credentials can be filed under an id that the
    // next start would not find.
    if (auto written = store.write_private_json(kIdentityKey, encode(identity), kIdentityBytes).get(); !written) {
      return tl::unexpected(text(kIdentityUnsaved));
    }
    kLog.info("Profile identity created");
  }
  // Applies to stored and new identities alike, so what new_identity makes must also meet the
  // rules of valid.
  if (!valid(identity)) return tl::unexpected(text(kIdentityInvalid));
  return identity;
}

bool id_char(char c) {
  // Plain ranges instead of std::isalnum, so the locale has no influence and bytes outside ASCII
  // are rejected.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool valid(const Identity& identity) {
  if (identity.schema != 1) return false;
  const std::string& id = identity.id;
  // rfind from position 0 can match only at the start, which makes it a prefix test. The five
  // characters of the prefix count towards the length: "vovi_abcdef" has 11 and fails,
  // "vovi_abcdefg" has 12 and passes.
  if (id.size() < 12 || id.size() > 128 || id.rfind("vovi_", 0) != 0) return false;
  for (char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

Identity new_identity() { return Identity{1, "vovi_" + brenvik_protocol::identity::Identifier::project()}; }

tl::expected<Identity, std::string> load_or_create_identity(const fs::path& folder, const RuntimeHandle& runtime,
                                                            const CancellationToken& token) {
  // A relative folder would depend on the working directory, so it is refused before the store is
  // set up.
  if (!folder.is_absolute()) return tl::unexpected(text(kRelativeFolder));
  JsonStorage store(folder / "access", StoreKind::Private, runtime);
  auto pool = runtime;
  auto job = pool.spawn_blocking("profile identity",
                                    [store, token]() { return identity_under_lease(store, token); });
  // This wait is not cancelled itself; the caller's token is inside the job, where it applies to
  // the wait for the lease. The result has two layers: got tells whether the job finished, *got
  // holds the identity or its error text.
  auto got = job.get(CancellationToken::none());
  if (!got) return tl::unexpected(text(kProfileBusy));
  return std::move(*got);
}

tl::expected<WriterLease, std::string> take_writer_lease(const fs::path& folder, const RuntimeHandle& runtime) {
  JsonStorage coordination(folder / "memory_engine" / "coordination", StoreKind::Private, runtime);
  // Tries once instead of waiting, so a second writer is turned away at once.
  auto lease = coordination.try_operation_lease(kWriterKey).get();
  if (!lease) {
    // This kind means that someone else holds the lease, which gets its own text; other failures
    // keep the storage message.
    if (lease.error().kind() == brenvik_storage::StorageError::Kind::ConcurrentModification) {
      return tl::unexpected(text(kWriterHeld));
    }
    return tl::unexpected(lease.error().message());
  }
  // Shared ownership: the lease is held until the last copy of the pointer is gone. open keeps one
  // in OpenProfile and also passes it to connect.
  return std::make_shared<brenvik_storage::transaction::OperationLease>(std::move(*lease));
}

// The callbacks succeed with null pointers, so open can run through without an access profile or a
// memory connection.
ProfileConnector ProfileConnector::empty() {
  ProfileConnector connector;
  connector.open_with_file_vault = [](const fs::path&) -> tl::expected<std::shared_ptr<AccessProfile>, std::string> {
    return std::shared_ptr<AccessProfile>();
  };
  connector.with_native_backend = [](const fs::path&,
                                     SecretBackendPtr) -> tl::expected<std::shared_ptr<AccessProfile>, std::string> {
    return std::shared_ptr<AccessProfile>();
  };
  connector.connect = [](const fs::path&, const std::shared_ptr<AccessProfile>&, WriterLease,
                         const CancellationToken&) -> tl::expected<std::shared_ptr<memory_ui::MemoryConnection>, std::string> {
    return std::shared_ptr<memory_ui::MemoryConnection>();
  };
  return connector;
}

namespace {

// The credential store and the access profile over it: the file vault of
// OSTREL_VOVI_DEV_VAULT, else the Secret Service under the profile's identity.
tl::expected<void, std::string> select_credentials(const fs::path& folder, const ProfileConnector& connector,
                                                   const RuntimeHandle& runtime, const CancellationToken& token,
                                                   OpenProfile& opened) {
  // On this path no identity is read or created, and opened.identity and opened.backend keep their
  // initial values.
  if (file_vault::selected_by_environment()) {
    auto access = connector.open_with_file_vault(folder);
    if (!access) return tl::unexpected(access.error());
    opened.access = std::move(*access);
  } else {
    auto identity = load_or_create_identity(folder, runtime, token);
    if (!identity) return tl::unexpected(identity.error());
    opened.identity = std::move(*identity);

    auto pool = runtime;
    auto selected = pool.spawn_blocking("native credentials", [id = opened.identity.id]()
                                               -> tl::expected<SecretBackendPtr, std::string> {
      auto backend = brenvik_auth::secret_service_vault::SecretServiceBackend::for_user_default(
          std::string(kCredentialService), id);
      if (!backend) return tl::unexpected(text(kStoreUnavailable));
      // A trial load brings out an unusable store now and not at the first real use. Only failure
      // counts; whether a secret is there is not looked at.
      if (auto loaded = backend->load(); !loaded) {
        kLog.warn("The Secret Service is unavailable", {{"error", loaded.error().message()}});
        return tl::unexpected(text(kStoreUnavailable));
      }
      return SecretBackendPtr(std::move(backend));
    });
    auto backend = selected.get(CancellationToken::none());
    // The outer result fails when the job did not finish, the inner one when the store was
    // refused.
    if (!backend) return tl::unexpected(text(kSelectionInterrupted));
    if (!*backend) return tl::unexpected(backend->error());
    opened.backend = std::move(**backend);

    auto access = connector.with_native_backend(folder, opened.backend);
    if (!access) return tl::unexpected(access.error());
    opened.access = std::move(*access);
  }
  return {};
}

}  // namespace

ProfileConnector ProfileConnector::preview() {
  ProfileConnector connector = empty();
  // Makes open skip select_credentials, so neither the identity nor a credential store is touched.
  // An absolute folder still gets its writer lease.
  connector.credentials = false;
  return connector;
}

tl::expected<OpenProfile, std::string> open(const fs::path& folder, const ProfileConnector& connector,
                                            const RuntimeHandle& runtime, const CancellationToken& token) {
  OpenProfile opened;
  // The lease comes first, so that a second instance stops before it reaches credentials or
  // memory. A relative folder gets no lease; if the Secret Service is to be used,
  // load_or_create_identity refuses such a folder later.
  if (folder.is_absolute()) {
    auto writer = take_writer_lease(folder, runtime);
    if (!writer) return tl::unexpected(writer.error());
    opened.writer = std::move(*writer);
  }

  if (connector.credentials) {
    if (auto selected = select_credentials(folder, connector, runtime, token, opened); !selected) {
      return tl::unexpected(std::move(selected.error()));
    }
  }

  // opened.access is null when credentials are off, so a connect callback has to cope with that.
  auto memory = connector.connect(folder, opened.access, opened.writer, token);
  if (!memory) return tl::unexpected(memory.error());
  opened.memory = std::move(*memory);

  // The tools callback may be unset, which is no error. It runs last because it needs the
  // connected memory.
  if (connector.tools) {
    auto tools = connector.tools(folder, opened.access, opened.memory);
    if (!tools) return tl::unexpected(tools.error());
    opened.tools = std::move(*tools);
  }
  return opened;
}

}  // namespace ostrel_vovi::native_access::profile
