#pragma once
// Opening a profile folder: the profile's writer lock, its identity, its
// credential backend, and, through the `ProfileConnector` seam, its access
// profile and memory connection.
//
// Opening, in this order (every failure releases what was taken before it):
// 0. for an absolute folder, the writer lock: the operation lease on
//    ["session_writer", "vovi-memory", "profile"] of the private store at
//    <profile>/memory_engine/coordination; held elsewhere: kWriterHeld. The
//    open profile keeps it; the memory runtime takes it over.
// 1. with OSTREL_VOVI_DEV_VAULT set (any value) the connector's file vault;
//    else the keychain branch: an absolute folder; the identity (below); the
//    Secret Service backend (service kCredentialService, account = the
//    identity's id) and one `load()` of it on the blocking pool; then the
//    connector's native access profile.
// 2. the connector's memory connection.
// 3. the connector's tool configuration for native conversations, given the
//    memory connection of step 2.
//
// The identity: the private JSON document access/profile, {"schema": 1,
// "id": "vovi_prj_…"}, read and written (at most 4096 bytes, pretty) under its
// private lease, which is asked again every 25 ms of the runtime's clock for
// up to 5 s; it is created once and never rewritten.
//
// Blocking: call `open` from a task (never the interface thread); its file and
// keyring work runs on the runtime's blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_auth/secret_backend.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>

namespace brenvik_storage::transaction {
class OperationLease;
}

namespace ostrel_vovi::memory_ui {
struct MemoryConnection;
}
namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}

namespace ostrel_vovi::native_access {

class AccessProfile;

namespace profile {

// The bundle identifier (a setting) and the keychain service made from it.
inline constexpr std::string_view kBundleIdentifier = "ai.ostrel.vovi";
inline constexpr std::string_view kCredentialService = "ai.ostrel.vovi.credentials";

inline constexpr std::size_t kIdentityBytes = 4096;
inline constexpr std::chrono::seconds kIdentityLeaseTimeout{5};

// The fixed texts of opening's failures.
inline constexpr std::string_view kRelativeFolder = "Choose an absolute native profile path";
inline constexpr std::string_view kLeaseTimeoutInvalid = "Invalid private lease timeout";
inline constexpr std::string_view kProfileBusy = "Native profile is busy or unavailable";
inline constexpr std::string_view kIdentityUnreadable = "Native profile identity is unreadable";
inline constexpr std::string_view kIdentityUnsaved = "Could not save native profile identity";
inline constexpr std::string_view kIdentityInvalid = "Native profile identity is invalid";
inline constexpr std::string_view kSelectionInterrupted = "Native credential selection was interrupted";
inline constexpr std::string_view kStoreUnavailable = "Native credential store is unavailable";
inline constexpr std::string_view kWriterHeld = "This Vovi memory profile already has a writer";

struct Identity {
  std::int64_t schema = 1;
  std::string id;
  bool operator==(const Identity&) const = default;
};

// Schema 1 and an id that starts with "vovi_", is 12 to 128 characters long
// and holds only ASCII letters, digits, "-" and "_".
bool valid(const Identity& identity);
// {1, "vovi_" + a new project identifier}.
Identity new_identity();

// Steps 1.2 to 1.7: the identity of an absolute profile folder, created when
// there is none. Blocking (runs its file work on the blocking pool).
tl::expected<Identity, std::string> load_or_create_identity(const std::filesystem::path& folder,
                                                            const platform::async::RuntimeHandle& runtime,
                                                            const platform::async::CancellationToken& token);

// Step 0 alone: the writer lock of an absolute folder.
using WriterLease = std::shared_ptr<brenvik_storage::transaction::OperationLease>;
tl::expected<WriterLease, std::string> take_writer_lease(const std::filesystem::path& folder,
                                                         const platform::async::RuntimeHandle& runtime);

using SecretBackendPtr = std::shared_ptr<brenvik_auth::secret_backend::SecretBackend>;

// What the access profile and the memory layers provide; each call's error
// text is passed on unchanged. The default connector gives empty handles.
struct ProfileConnector {
  std::function<tl::expected<std::shared_ptr<AccessProfile>, std::string>(const std::filesystem::path& folder)>
      open_with_file_vault;
  std::function<tl::expected<std::shared_ptr<AccessProfile>, std::string>(const std::filesystem::path& folder,
                                                                           SecretBackendPtr backend)>
      with_native_backend;
  // The memory runtime takes the writer lease over (it never locks twice).
  std::function<tl::expected<std::shared_ptr<memory_ui::MemoryConnection>, std::string>(
      const std::filesystem::path& folder, const std::shared_ptr<AccessProfile>& access, WriterLease writer,
      const platform::async::CancellationToken& token)>
      connect;
  // The profile-wide tool configuration that native conversations open their
  // tools from (media, search, SourceBooks), given the memory connection just
  // made (whose SourceBooks it shares); null: each conversation makes a plain
  // one.
  std::function<tl::expected<std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>,
                             std::string>(const std::filesystem::path& folder,
                                          const std::shared_ptr<AccessProfile>& access,
                                          const std::shared_ptr<memory_ui::MemoryConnection>& memory)>
      tools;

  // Whether opening selects a credential store (the file vault of
  // OSTREL_VOVI_DEV_VAULT, else the Secret Service under the profile's
  // identity). Off, opening takes only the writer lock.
  bool credentials = true;

  static ProfileConnector empty();
  // The local preview: empty handles and no credential store at all, so it
  // opens on a machine without a keyring.
  static ProfileConnector preview();
};

struct OpenProfile {
  std::shared_ptr<AccessProfile> access;
  std::shared_ptr<memory_ui::MemoryConnection> memory;
  // The writer lock, kept while the profile is open.
  WriterLease writer;
  // The keychain branch's identity and backend (empty with the file vault).
  Identity identity;
  SecretBackendPtr backend;
  std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> tools;

  bool operator==(const OpenProfile& other) const {
    return access == other.access && memory == other.memory && writer == other.writer &&
           identity == other.identity && backend == other.backend && tools == other.tools;
  }
};

// One complete opening of `folder`.
tl::expected<OpenProfile, std::string> open(const std::filesystem::path& folder, const ProfileConnector& connector,
                                            const platform::async::RuntimeHandle& runtime,
                                            const platform::async::CancellationToken& token);

}  // namespace profile
}  // namespace ostrel_vovi::native_access
