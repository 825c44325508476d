#pragma once
// `SecretBackend`: a place that holds the whole credential document as one
// secret (the Secret Service of the desktop session, or the developer file
// vault). `Target`: what one credential operation works on, the credential
// file's path and the optional backend.
//
// In both modes the credential file's path names the lock file that serialises
// changes between processes: `Target::lease` takes the private JSON lease of
// the document store on it (credentials -> credentials.lock).
//
// Every operation here blocks: run it on the blocking pool. Backends are
// shared between owners and usable from any thread at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_storage/private_json_adapter.hpp>
#include <platform/async/runtime.hpp>

#include "brenvik_auth/error.hpp"

namespace brenvik_auth::secret_backend {

// The largest secret a backend holds, and the largest document saved to one.
inline constexpr std::size_t kMaxSecretBytes = 65536;

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // A text naming this backend instance.
  virtual std::string identity() const = 0;
  // The stored bytes; none when nothing is stored.
  virtual tl::expected<std::optional<std::string>, AuthError> load() = 0;
  // Stores `bytes`, replacing what was stored.
  virtual tl::expected<void, AuthError> save(std::string_view bytes) = 0;
  // Removes what is stored; success also when nothing was stored.
  virtual tl::expected<void, AuthError> delete_secret() = 0;
};

using Lease = brenvik_storage::private_json_adapter::PrivateJsonLease;

class Target {
 public:
  // How long `lease` waits for a holder in another process.
  static constexpr std::chrono::seconds kLeaseTimeout{2};

  Target(std::filesystem::path path, std::shared_ptr<SecretBackend> backend, platform::async::RuntimeHandle runtime)
      : path_(std::move(path)), backend_(std::move(backend)), runtime_(std::move(runtime)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<SecretBackend>& backend() const { return backend_; }
  const platform::async::RuntimeHandle& runtime() const { return runtime_; }

  // The private JSON lease of the credential file (its last name with the
  // extension "lock", in the same folder), waiting at most 2 seconds; any
  // failure, the time-out included, is `Unavailable`.
  tl::expected<Lease, AuthError> lease() const;

  // The document's bytes, none when there is none: with a backend under
  // `lease`, without one the file, unlocked.
  tl::expected<std::optional<std::string>, AuthError> load() const;

  // The same without any lease. A backend secret that is empty, over 65536
  // bytes, or only tab, line feed, carriage return and space is `Unavailable`.
  tl::expected<std::optional<std::string>, AuthError> load_unlocked() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<SecretBackend> backend_;
  platform::async::RuntimeHandle runtime_;
};

}  // namespace brenvik_auth::secret_backend
