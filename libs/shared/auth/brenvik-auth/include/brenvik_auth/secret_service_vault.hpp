#pragma once
// `SecretServiceBackend`: the `SecretBackend` that keeps the whole credential
// document in the desktop session's Secret Service (GNOME Keyring, KWallet,
// ...), as the secret of one item in the default collection, found by the two
// attributes "service" and "account". It stands where the macOS keychain
// backend stands on macOS and is the only code that talks to the service.
//
// Every call blocks on the blocking pool, runs its D-Bus work in a GLib main
// context of its own and gives up after `Options::timeout`: a missing session
// bus, a missing or locked keyring and an unlock prompt that nobody can answer
// all become `Unavailable`, never a silent fall-back to a plain file.
//
// Items are readable by any program of the user's session while the collection
// is unlocked: the Secret Service has no per-application access list.
//
// Thread-safe: one backend may be used from any number of threads at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brenvik_auth/secret_backend.hpp"

namespace brenvik_auth::secret_service_vault {

struct Options {
  // How long one call may take, unlock prompts and D-Bus activation included.
  std::chrono::milliseconds timeout{10'000};
};

// The name rule of the service and account names: at most 256 bytes, valid
// UTF-8, not empty or only white space, no control character (category Cc)
// anywhere. Names are used untrimmed.
bool valid_name(std::string_view name);

class SecretServiceBackend final : public secret_backend::SecretBackend {
 public:
  // A backend for the item (service, account) of the user's default collection;
  // none when a name breaks the rule or the process has made 2^64 - 1 backends.
  // Makes no D-Bus call: an unreachable service shows in the calls.
  static std::shared_ptr<SecretServiceBackend> for_user_default(std::string service, std::string account,
                                                                Options options = {});

  // "secret-service:" + process id + ":" + this backend's number (from 1).
  std::string identity() const override;
  tl::expected<std::optional<std::string>, AuthError> load() override;
  // 1 to 65536 bytes, else `Unavailable` without any call.
  tl::expected<void, AuthError> save(std::string_view bytes) override;
  tl::expected<void, AuthError> delete_secret() override;

  const std::string& service() const { return service_; }

  struct PrivateTag {};
  SecretServiceBackend(PrivateTag, std::string service, std::string account, std::string identity, Options options)
      : service_(std::move(service)), account_(std::move(account)), identity_(std::move(identity)), options_(options) {}

 private:
  // Constant after construction.
  const std::string service_;
  const std::string account_;
  const std::string identity_;
  const Options options_;
};

}  // namespace brenvik_auth::secret_service_vault
