/*
 * Keeps one secret in a file and offers it through load, save and delete_secret. Each of them
 * works out root and target with place, hands both to the storage adapters and turns a storage
 * failure into an AuthError naming the step. The object holds only the path and an identity
 * string, so every load goes to the file again.
 */
#include "ostrel_vovi/native_access/file_vault.hpp"

#include <cstdlib>

#include <brenvik_storage/recovery/adapter.hpp>
#include <brenvik_storage/key.hpp>
#include <brenvik_storage/verified_write_adapter.hpp>

namespace ostrel_vovi::native_access::file_vault {

namespace adapter = brenvik_storage::recovery::adapter;
namespace verified_write_adapter = brenvik_storage::verified_write_adapter;
using brenvik_auth::AuthError;
using brenvik_auth::secret_backend::kMaxSecretBytes;

namespace {

// The vault's folder as a storage root, and the file in it.
struct Placed {
  std::filesystem::path root;
  std::filesystem::path target;
};

Placed place(const std::filesystem::path& vault_file) {
  std::filesystem::path folder = vault_file.parent_path();
  // A bare file name such as "vault.key" has no parent path; "." makes the working directory its
  // folder.
  if (folder.empty()) folder = ".";
  std::filesystem::path root = brenvik_storage::key::canonical_root(folder);
  // Built on the canonical root, not on the path as given, so that root and target agree on their
  // common part.
  std::filesystem::path target = root / vault_file.filename();
  return {std::move(root), std::move(target)};
}

AuthError unavailable(std::string_view step, const brenvik_storage::StorageError& error) {
  // The step "read" gives "file vault read: " followed by the storage message.
  return AuthError::unavailable("file vault " + std::string(step) + ": " + error.message());
}

}  // namespace

// Only the variable's presence counts: set to "0" or to nothing, it still selects the vault.
bool selected_by_environment() { return std::getenv(kSelectingVariable) != nullptr; }

// identity_ is built from vault_file_, as the argument has been moved from by then. Members are
// initialised in declaration order, so vault_file_ must stay declared before identity_.
FileSecretBackend::FileSecretBackend(std::filesystem::path vault_file)
    : vault_file_(std::move(vault_file)), identity_("file-vault:" + vault_file_.string()) {}

std::shared_ptr<FileSecretBackend> FileSecretBackend::for_profile(const std::filesystem::path& profile) {
  return std::make_shared<FileSecretBackend>(profile / "coordination" / "vault.key");
}

std::string FileSecretBackend::identity() const { return identity_; }

tl::expected<std::optional<std::string>, AuthError> FileSecretBackend::load() {
  const Placed placed = place(vault_file_);
  // One byte over the largest secret still reads, so that the store sees an
  // over-long secret for what it is; anything larger is refused here.
  auto bytes = adapter::read_bounded_blocking(placed.root, placed.target, kMaxSecretBytes + 1,
                                              adapter::ReadAccess::Verified);
  if (!bytes) return tl::unexpected(unavailable("read", bytes.error()));
  // An empty optional from the adapter is passed on as success without a secret; only a failed
  // read is an error.
  return std::move(*bytes);
}

tl::expected<void, AuthError> FileSecretBackend::save(std::string_view bytes) {
  // An empty secret is refused, so clearing the vault has to go through delete_secret. The message
  // spells out the upper limit and must change together with kMaxSecretBytes.
  if (bytes.empty() || bytes.size() > kMaxSecretBytes) {
    return tl::unexpected(AuthError::unavailable("file vault: secret must hold 1 to 65536 bytes"));
  }
  const Placed placed = place(vault_file_);
  // Missing folders are created (private); the new file is 0600 whatever mode
  // the old one had.
  auto installed = verified_write_adapter::install_with_policy(placed.root, placed.target, bytes,
                                                               verified_write_adapter::Policy::Plain);
  if (!installed) return tl::unexpected(unavailable("write", installed.error()));
  return {};
}

tl::expected<void, AuthError> FileSecretBackend::delete_secret() {
  const Placed placed = place(vault_file_);
  auto removed = verified_write_adapter::remove_with_policy(placed.root, placed.target,
                                                            verified_write_adapter::Policy::Plain);
  // Only failure is reported; whatever else the adapter says about the removal is dropped.
  if (!removed) return tl::unexpected(unavailable("remove", removed.error()));
  return {};
}

}  // namespace ostrel_vovi::native_access::file_vault
