#pragma once
// `HttpSyncTransport`: the sync transport over the account service's HTTPS
// interface, below its API root ("https://<host>/v1"):
//
//   GET    memories                  the account's memories
//   DELETE memories/{id}             forget (a memory the service never had
//                                    counts as forgotten)
//   PUT    memories/personal         claim the personal memory
//   GET    memories/{id}/sync        the sync profile
//   GET    memories/{id}/nodes       the node ids
//   POST   memories/{id}/nodes       push sealed nodes
//   POST   memories/{id}/nodes/fetch fetch sealed nodes
//
// The id is one path segment, percent-encoded so that "/", "?" or "%" in it
// cannot reach another resource; "", "." and ".." are never sent. Every
// request carries "Authorization: Bearer <credential>"; redirects are not
// followed. A refusal becomes the operation's fallback text with the status
// and the service's message; any 401 sets `key_refused`, which is never
// cleared. The credential is never logged and is wiped when the transport
// goes.
//
// One transport serves one pass; calls may come from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <ostrel_http/client.hpp>
#include <ostrel_http/url.hpp>

#include "memory_sync/transport.hpp"

namespace memory_sync::http_transport {

inline constexpr std::string_view kCannotStart = "Could not start the sync client";
inline constexpr std::string_view kUnreachable = "Could not reach the sync service";
inline constexpr std::string_view kUnexpected = "The sync service sent an unexpected response";
inline constexpr std::string_view kKeyMalformed = "The account sync key is malformed";
inline constexpr std::string_view kBlobNotBase64 = "A synced node was not valid base64";
inline constexpr std::string_view kRefused = "The sync service refused the request";
inline constexpr std::string_view kForgetRefused = "The sync service could not forget the memory";
inline constexpr std::string_view kPushRefused = "The sync service could not store the memory";
inline constexpr std::string_view kFetchRefused = "The sync service could not return the memory";

// Bodies of successful answers are read up to this size.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// Refusal bodies are read up to this size for their message.
inline constexpr std::size_t kMaxRefusalBytes = std::size_t{64} << 10;

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  // From the start of connecting until the body has been read.
  std::chrono::milliseconds total{60'000};
};

class HttpSyncTransport final : public SyncTransport {
 public:
  static Result<std::unique_ptr<HttpSyncTransport>> create(std::string_view api_root, std::string credential,
                                                           HttpLimits limits = {});
  ~HttpSyncTransport() override;
  HttpSyncTransport(const HttpSyncTransport&) = delete;
  HttpSyncTransport& operator=(const HttpSyncTransport&) = delete;

  // Whether any response so far had the status 401.
  bool key_refused() const { return key_refused_.load(std::memory_order_acquire); }
  // The API root without its trailing "/".
  const std::string& base() const { return base_; }

  // The text of a refusal with status `status` and `fallback` (sets
  // `key_refused` for a 401).
  std::string refusal(ostrel_http::Response& response, std::string_view fallback, const CancellationToken& token);

  Result<AccountMemories> list_memories(const CancellationToken& token) override;
  Result<void> forget(std::string_view memory_id, const CancellationToken& token) override;
  Result<std::string> claim_personal(std::string_view memory_id, const CancellationToken& token) override;
  Result<SyncProfile> profile(std::string_view memory_id, const CancellationToken& token) override;
  Result<NodeIds> remote_ids(std::string_view memory_id, const CancellationToken& token) override;
  // The reply the service writes for a memory in sync is compared with
  // `local` in place.
  Result<std::optional<NodeIds>> remote_ids_unless(std::string_view memory_id, const NodeIds& local,
                                                   const CancellationToken& token) override;
  Result<void> push(std::string_view memory_id, std::span<const SealedNode> nodes,
                    const CancellationToken& token) override;
  Result<std::vector<SealedNode>> fetch(std::string_view memory_id, std::span<const std::string> node_ids,
                                        const CancellationToken& token) override;

 private:
  HttpSyncTransport(ostrel_http::Client client, std::string base, std::string credential, HttpLimits limits);

  // Sends the request and hands back the 2xx response, or the failure text.
  Result<ostrel_http::Response> exchange(ostrel_http::Method method, std::optional<std::string_view> memory_id,
                                         std::initializer_list<std::string_view> tail, std::optional<std::string> body,
                                         std::string_view fallback, const CancellationToken& token,
                                         std::uint16_t tolerated_status = 0);
  Result<std::string> read_success(ostrel_http::Response& response, const CancellationToken& token);

  ostrel_http::Client client_;
  std::string base_;
  // `base_` + "/memories", parsed once; none when the base is no URL, and
  // every request then fails as unreachable.
  std::optional<ostrel_http::Url> memories_url_;
  std::string credential_;
  HttpLimits limits_;
  std::atomic<bool> key_refused_{false};
};

}  // namespace memory_sync::http_transport
