#pragma once
// `FileSecretBackend`: the developer file vault, a `SecretBackend` that keeps
// the credential document as the whole content of one owner-only file,
// coordination/vault.key in the profile folder, in the clear. It is chosen
// in place of the Secret Service when the environment variable
// OSTREL_VOVI_DEV_VAULT is set (to any value, empty included).
//
// Saves replace the file atomically (a private temporary file, sync, rename,
// folder sync), so a crash leaves the old document or the new one, never a
// part of either. The file and its folder are reached without following links.
//
// Blocking: called by the credential store on the blocking pool. Holds no lock
// of its own (the store's lease serialises changes); any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <brenvik_auth/secret_backend.hpp>

namespace ostrel_vovi::native_access::file_vault {

inline constexpr const char* kSelectingVariable = "OSTREL_VOVI_DEV_VAULT";

// Whether the environment selects the file vault.
bool selected_by_environment();

class FileSecretBackend final : public brenvik_auth::secret_backend::SecretBackend {
 public:
  explicit FileSecretBackend(std::filesystem::path vault_file);
  // The vault of a profile folder: profile/coordination/vault.key.
  static std::shared_ptr<FileSecretBackend> for_profile(const std::filesystem::path& profile);

  const std::filesystem::path& vault_file() const { return vault_file_; }

  // "file-vault:" + the vault file's path.
  std::string identity() const override;
  // The file's bytes; none when there is no file.
  tl::expected<std::optional<std::string>, brenvik_auth::AuthError> load() override;
  // 1 to 65536 bytes, else `Unavailable` and nothing written.
  tl::expected<void, brenvik_auth::AuthError> save(std::string_view bytes) override;
  // A missing file counts as removed.
  tl::expected<void, brenvik_auth::AuthError> delete_secret() override;

 private:
  // Constant after construction.
  const std::filesystem::path vault_file_;
  const std::string identity_;
};

}  // namespace ostrel_vovi::native_access::file_vault
