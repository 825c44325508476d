#pragma once
// The OAuth record of one MCP server: root/"mcp-oauth"/<sha256(url)>.json,
// one compact JSON object of six members (url, credentials, expires_at,
// client_secret, redirect_uri, login_revision), and the credential store the
// OAuth support keeps its tokens through.
//
// - The URL is hashed exactly as given; a record for another URL is refused.
// - Reads are bounded (1 MiB) and go through the verified walk (no link);
//   writes are atomic (temporary file, sync, rename, folder sync), the folder
//   kept at 0700 and the file at 0600.
// - Every failure is the OAuth support's internal failure "Unable to access
//   MCP OAuth profile"; its cause is dropped and nothing is logged.
// - The refresh guard is the storage's operation lease on
//   "mcp-oauth"/refresh/<hash>.running.lock (3000 tries, 10 ms apart, on the
//   runtime's clock).
//
// Nothing is cached: every call reads the file anew. Copies address the same
// file; any thread may use them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/error/error.hpp>
#include <platform/mcp_client/oauth_support.hpp>

namespace brenvik_mcp::native_oauth {

struct Record {
  std::string url;
  std::optional<platform::mcp_client::oauth::StoredCredentials> credentials;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> client_secret;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> login_revision;
};

inline constexpr std::uint64_t kRecordBound = std::uint64_t{1} << 20;

// The record's bytes: compact, the six members in order, nulls written.
std::string serialize_record(const Record& record);
// An object (other members ignored, a repeated member refused) or an array of
// five or six values.
tl::expected<Record, platform::Error> parse_record(std::string_view bytes);

// The internal failure "Unable to access MCP OAuth profile".
platform::Error oauth_error();
// Seconds since the epoch on `clock`; 0 before the epoch.
std::uint64_t now(const platform::async::Clock& clock);

class Store final : public platform::mcp_client::oauth::CredentialStore {
 public:
  Store(const std::filesystem::path& oauth_root, std::string url, platform::async::RuntimeHandle runtime);

  const std::filesystem::path& path() const;
  const std::string& url() const;

  tl::expected<std::optional<Record>, platform::Error> record(const platform::async::CancellationToken& cancel) const;
  tl::expected<void, platform::Error> write(const Record& record, const platform::async::CancellationToken& cancel) const;

  tl::expected<std::optional<platform::mcp_client::oauth::StoredCredentials>, platform::Error> load_credentials(
      const platform::async::CancellationToken& cancel) override;
  tl::expected<void, platform::Error> save_credentials(platform::mcp_client::oauth::StoredCredentials credentials,
                                                       const platform::async::CancellationToken& cancel) override;
  tl::expected<void, platform::Error> clear_credentials(const platform::async::CancellationToken& cancel) override;
  tl::expected<void, platform::Error> drop_rejected_tokens(
      const platform::mcp_client::oauth::StoredCredentials& rejected,
      const platform::async::CancellationToken& cancel) override;
  tl::expected<std::unique_ptr<platform::mcp_client::oauth::RefreshGuard>, platform::Error> lock_refresh(
      const platform::async::CancellationToken& cancel) override;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace brenvik_mcp::native_oauth
