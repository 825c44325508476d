#pragma once
// The executor of the OAuth support's own requests (metadata, token
// endpoint): two identity clients, one that follows no redirect (picked by
// the request's no-redirect flag) and one that follows at most 10. The whole
// body comes back, at most 256 KiB; the status is not judged. Nothing is
// retried or logged. Thread-safe.

#include <cstddef>
#include <memory>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <platform/mcp_client/oauth_support.hpp>

namespace brenvik_mcp::native_oauth::http_adapter {

inline constexpr std::size_t kMaxDocument = 262144;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

class Http final : public platform::mcp_client::oauth::HttpExecutor {
 public:
  static tl::expected<std::shared_ptr<Http>, McpError> make();

  tl::expected<platform::mcp_client::oauth::OAuthHttpAnswer, platform::Error> perform(
      const platform::mcp_client::oauth::OAuthHttpRequest& request,
      const platform::async::CancellationToken& cancel) override;

  struct Clients;
  explicit Http(std::shared_ptr<const Clients> clients) : clients_(std::move(clients)) {}

 private:
  std::shared_ptr<const Clients> clients_;
};

}  // namespace brenvik_mcp::native_oauth::http_adapter
