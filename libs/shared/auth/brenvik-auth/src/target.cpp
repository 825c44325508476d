/*
 * Reads a credential target's raw bytes from its backend or, without one, from its file, and hands
 * out the lease that keeps backend access in turn. load takes that lease itself; load_unlocked is
 * for callers that already hold it, as persistence's mutate does for its whole read and write.
 */
#include "brenvik_auth/secret_backend.hpp"

#include <brenvik_storage/json.hpp>

#include "brenvik_auth/file/persistence.hpp"
#include <platform/text/utf8.hpp>

namespace brenvik_auth::secret_backend {

namespace {

bool only_json_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

tl::expected<Lease, AuthError> Target::lease() const {
  const std::filesystem::path folder = path_.parent_path();
  const std::string name = path_.filename().string();
  if (folder.empty()) return tl::unexpected(AuthError::unavailable("credential path has no folder"));
  if (name.empty() || !platform::text::is_valid_utf8(name)) {
    return tl::unexpected(AuthError::unavailable("credential file name is not UTF-8"));
  }
  const brenvik_storage::json::JsonStorage store(folder, brenvik_storage::json::StoreKind::Private, runtime_);
  auto lease = store.wait_private_json_lease_blocking({name}, kLeaseTimeout);
  if (!lease) return tl::unexpected(AuthError::unavailable("credential lease", lease.error()));
  return std::move(*lease);
}

tl::expected<std::optional<std::string>, AuthError> Target::load_unlocked() const {
  if (!backend_) return file::persistence::read_optional(path_);
  auto secret = backend_->load();
  if (!secret) return tl::unexpected(std::move(secret.error()));
  if (!*secret) return std::nullopt;
  const std::string& bytes = **secret;
  // Present but unusable secrets are errors, not nullopt: mutate_backend takes nullopt as an empty
  // document and would write over what is stored.
  if (bytes.empty()) return tl::unexpected(AuthError::unavailable("backend secret is empty"));
  if (bytes.size() > kMaxSecretBytes) return tl::unexpected(AuthError::unavailable("backend secret is too large"));
  if (only_json_white_space(bytes)) return tl::unexpected(AuthError::unavailable("backend secret is blank"));
  return std::move(*secret);
}

tl::expected<std::optional<std::string>, AuthError> Target::load() const {
  // File reads take no lease, since writers install a finished file by rename. For a backend, held
  // lives until the return, so the lease covers the read.
  if (!backend_) return load_unlocked();
  auto held = lease();
  if (!held) return tl::unexpected(std::move(held.error()));
  return load_unlocked();
}

}  // namespace brenvik_auth::secret_backend
