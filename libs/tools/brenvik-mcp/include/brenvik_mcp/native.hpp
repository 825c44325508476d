#pragma once
// The session with one configured MCP server.
//
// - `NativeTransport`: how to reach it ("stdio", "http" or "sse"), a JSON
//   object tagged by "type".
// - `NativeClient`: connects (start-up bounded by 30 s on the runtime's
//   clock), reads the server's information and catalog revision, lists the
//   tools, calls them, and closes. Shared by its tool source, wrappers and
//   running calls (behind a shared_ptr); every operation but `close` is
//   thread-safe.
// - `Handler`: the client's answers to the server's requests and notifications.
// - `protocol`: a failed library request or task as an McpError.
//
// Every asynchronous operation is a blocking call that takes a cancellation
// token; cancelling it is what dropping the operation would be.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native/operation.hpp>
#include <brenvik_mcp/protocol.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec_fwd.hpp>
#include <platform/json/value.hpp>
#include <platform/mcp_client/service.hpp>

namespace brenvik_mcp::native {

// ---------------------------------------------------------------------------
// Transport settings.

using StringMap = std::map<std::string, std::string, std::less<>>;

struct SseTransport {
  std::string url;
  StringMap headers;
};
struct StdioTransport {
  std::filesystem::path command;
  std::vector<std::string> args;
  StringMap env;
  std::filesystem::path cwd;
};
struct HttpTransport {
  std::string url;
  StringMap headers;
};

// Declared in this order (visible in the reader's unknown-kind error).
using NativeTransport = std::variant<SseTransport, StdioTransport, HttpTransport>;

tl::expected<NativeTransport, platform::json::Error> read_transport(std::string_view text);
tl::expected<NativeTransport, platform::json::Error> read_transport(const platform::json::Value& value);
// Fails only for a path that is not valid UTF-8.
tl::expected<std::string, platform::json::Error> write_transport(const NativeTransport& transport);
tl::expected<platform::json::Value, platform::json::Error> write_transport_value(const NativeTransport& transport);

// ---------------------------------------------------------------------------
// Errors of the library and of tasks.

// The authentication error found in the failure's chain, else ProtocolError
// "MCP request failed". Nothing of the failure is kept.
McpError protocol(const platform::Error& failure);
McpError protocol(const platform::async::JoinError& failure);

// ---------------------------------------------------------------------------
// The handler.

// Three list-change counters: tools, prompts, resources.
struct CatalogCounters {
  std::array<std::atomic<std::uint64_t>, 3> counters{};
};

class Handler final : public platform::mcp_client::ClientHandler {
 public:
  static constexpr std::chrono::seconds kQuestionLimit{600};

  Handler(std::vector<std::string> roots, std::shared_ptr<CatalogCounters> catalog,
          std::shared_ptr<operation::LegacyGate> gate, std::shared_ptr<InteractionSource> interaction, bool legacy);

  platform::mcp_client::ClientInfo get_info() const override;
  tl::expected<platform::json::Value, platform::mcp_client::RpcError> handle_request(
      const platform::mcp_client::ServerRequest& request, platform::mcp_client::RequestContext& context) override;
  void handle_notification(const platform::mcp_client::Notification& notification,
                           const platform::mcp_client::NotificationContext& context) override;

  const std::shared_ptr<InteractionSource>& interaction() const { return interaction_; }

 private:
  tl::expected<platform::json::Value, platform::mcp_client::RpcError> elicit(
      const platform::mcp_client::ServerRequest& request, platform::mcp_client::RequestContext& context);
  tl::expected<platform::json::Value, platform::mcp_client::RpcError> sample(
      const platform::mcp_client::ServerRequest& request, platform::mcp_client::RequestContext& context);

  const std::vector<std::string> roots_;
  const std::shared_ptr<CatalogCounters> catalog_;
  const std::shared_ptr<operation::LegacyGate> gate_;
  const std::shared_ptr<InteractionSource> interaction_;
  const bool legacy_;
};

namespace question {
// Waits for `pending` until `cancel` fires or `deadline` passes (both give
// {"action":"cancel"}, and the pending answer is released unwaited), else
// gives the answer or its error.
tl::expected<platform::json::Value, McpError> answer(
    platform::async::Pending<tl::expected<platform::json::Value, McpError>> pending,
    const platform::async::CancellationToken& cancel, platform::async::Deadline deadline);
}  // namespace question

namespace stdio {
// Starts the server program (`command` looked up on PATH when bare, `env`
// over the inherited environment, in `cwd`, standard error inherited).
// ConnectionFailed "Cannot start MCP server" when it cannot start.
tl::expected<std::unique_ptr<platform::mcp_client::Transport>, McpError> spawn(const std::filesystem::path& command,
                                                                               const std::vector<std::string>& args,
                                                                               const StringMap& env,
                                                                               const std::filesystem::path& cwd);
}  // namespace stdio

// ---------------------------------------------------------------------------
// The client.

struct ConnectOptions {
  std::vector<std::string> roots;
  std::optional<std::filesystem::path> oauth_folder;
  std::shared_ptr<InteractionSource> interaction;
};

class NativeClient {
 public:
  static constexpr std::chrono::seconds kConnectLimit{30};
  static constexpr std::chrono::seconds kStartupLimit{30};

  // The whole connection bounded by kConnectLimit (McpError::Timeout).
  static tl::expected<NativeClient, McpError> connect_with_oauth(platform::async::RuntimeHandle runtime,
                                                                 const ConnectOptions& options,
                                                                 const NativeTransport& transport,
                                                                 const platform::async::CancellationToken& cancel);
  // The same without the overall bound; `deadline` bounds what it starts.
  static tl::expected<NativeClient, McpError> connect_inner(platform::async::RuntimeHandle runtime,
                                                            const ConnectOptions& options,
                                                            const NativeTransport& transport,
                                                            const platform::async::CancellationToken& cancel,
                                                            platform::async::Deadline deadline = {});

  NativeClient(NativeClient&&) noexcept;
  NativeClient& operator=(NativeClient&&) noexcept;
  // Without close: the session is cancelled and its worker releases the transport.
  ~NativeClient();

  // The server's start-up answer in its wire form; null before there is one.
  tl::expected<platform::json::Value, McpError> information() const;
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> catalog_revision() const;
  // Completes when the transport has closed; kCancelled when `cancel` fires first.
  tl::expected<void, platform::async::WaitError> transport_closed(const platform::async::CancellationToken& cancel) const;
  // The same wait for `select`.
  platform::async::WaitOp<tl::expected<void, platform::async::WaitError>> transport_closed_op() const;
  // Ends the session and waits for its worker.
  static tl::expected<void, McpError> close(NativeClient client);

  // Every tool of every page, each rewritten with the catalog keys only.
  tl::expected<std::vector<platform::json::Value>, McpError> tool_catalog(
      const platform::async::CancellationToken& cancel = platform::async::CancellationToken::none()) const;
  // One "tools/call" with the multi-round-trip exchange; `cancel` ends it
  // (the operation is then released unfinished).
  tl::expected<protocol::ToolCallResult, McpError> call_tool(
      const std::string& name, const platform::json::Value& arguments,
      const platform::async::CancellationToken& cancel = platform::async::CancellationToken::none()) const;
  tl::expected<protocol::ToolCallResult, McpError> call_tool_with_cancel(
      const std::string& name, const platform::json::Value& arguments,
      const platform::async::CancellationToken& cancel) const;

  void set_marker(bool value) { marker_->store(value, std::memory_order_release); }
  bool marker() const { return marker_->load(std::memory_order_acquire); }

  const std::shared_ptr<platform::mcp_client::Peer>& peer() const;

 private:
  NativeClient(std::shared_ptr<CatalogCounters> catalog, platform::mcp_client::RunningService session,
               std::shared_ptr<Handler> handler, std::shared_ptr<operation::LegacyGate> gate);

  std::shared_ptr<CatalogCounters> catalog_;
  std::optional<platform::mcp_client::RunningService> session_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<operation::LegacyGate> gate_;
  std::unique_ptr<std::atomic<bool>> marker_;
};

}  // namespace brenvik_mcp::native
