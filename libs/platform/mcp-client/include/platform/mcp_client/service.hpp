#pragma once
// The client session: a worker task that reads the transport, matches
// responses to requests by id, answers each server request in a task of its
// own (through the ClientHandler), hands notifications to the handler, and
// runs the start-up exchange.
//
//   auto service = serve_client(runtime.handle(), handler, std::move(transport),
//                               StartupMode::discover("2025-11-25"), token,
//                               Deadline::after(runtime.clock(), 30s));
//   if (!service) ...                       // a StartupError chain
//   auto tools = service->peer().request("tools/list", std::nullopt, {});
//
// Start-up modes:
// - discover: "server/discover" naming "2026-07-28" first; any answer but a
//   modern one (a JSON-RPC error other than -32022, the transport's legacy
//   signal, silence for kProbeSilence) falls back to "initialize" offering the
//   fallback version, then "notifications/initialized".
// - classic: "initialize" with the handler's client information as it stands.
// A modern session adds the "_meta" request metadata to every request.
//
// Unknown server requests get -32601 with the method as message; unknown
// notifications are dropped. "notifications/cancelled" fires the cancellation
// token of the server request it names. When the transport ends, every
// waiting request fails with ServiceError::kClosed and `closed()` completes.
//
// Peer and RunningService are thread-safe; the handler is called from the
// worker (notifications) and from one task per server request.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>
#include <platform/async/runtime.hpp>
#include <platform/error/error.hpp>
#include <platform/json/value.hpp>
#include <platform/mcp_client/extensions.hpp>
#include <platform/mcp_client/jsonrpc.hpp>
#include <platform/mcp_client/transport.hpp>

namespace platform::mcp_client {

inline constexpr const char* kModernVersion = "2026-07-28";
inline constexpr std::chrono::seconds kProbeSilence{10};

// The versions of the initialize era this library speaks.
bool is_initialize_era_version(const std::string& version);

// What the client announces: protocol version, capabilities, implementation.
struct ClientInfo {
  std::string protocol_version;
  json::Value capabilities = json::Object{};
  json::Value client_info = json::Object{};  // {"name":..,"version":..}
};

// The server's start-up answer in its wire form: "protocolVersion",
// "capabilities", "serverInfo", and "instructions" and "_meta" when given.
struct ServerInfo {
  std::string protocol_version;
  json::Value info;
  bool modern = false;
};

class Peer;

struct RequestContext {
  RequestId id;
  std::optional<json::Value> meta;  // params._meta
  Extensions extensions;
  platform::async::CancellationToken cancel;  // fired by the server's notifications/cancelled
  std::shared_ptr<Peer> peer;
};

struct NotificationContext {
  std::optional<json::Value> meta;
  std::shared_ptr<Peer> peer;
};

struct ServerRequest {
  std::string method;
  std::optional<json::Value> params;
};

class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  virtual ClientInfo get_info() const = 0;
  // The result object, or a JSON-RPC error. The default refuses with -32601.
  virtual tl::expected<json::Value, RpcError> handle_request(const ServerRequest& request, RequestContext& context);
  virtual void handle_notification(const Notification& notification, const NotificationContext& context) {
    (void)notification;
    (void)context;
  }
};

struct RequestOptions {
  Extensions extensions;
  platform::async::Deadline deadline;
};

namespace detail {
struct SessionCore;
struct PendingSlot;
}  // namespace detail

// A sent request. Move-only.
class RequestHandle {
 public:
  RequestHandle(RequestHandle&&) noexcept;
  RequestHandle& operator=(RequestHandle&&) noexcept;
  ~RequestHandle();

  const RequestId& id() const { return id_; }
  // The result, or: a ServiceError (kJsonRpc, kClosed, kTransportSend) when
  // the request failed; kCancelled / kTimedOut when this wait ended first
  // (the request stays pending).
  tl::expected<json::Value, platform::Error> wait(const platform::async::CancellationToken& cancel,
                                                  platform::async::Deadline deadline = {});
  // Sends "notifications/cancelled" for this request (the send given at most
  // `send_limit`, its outcome ignored) and stops waiting for its answer.
  void cancel(const std::string& reason, std::chrono::milliseconds send_limit);

 private:
  friend class Peer;
  RequestHandle(std::shared_ptr<detail::SessionCore> core, RequestId id, std::shared_ptr<detail::PendingSlot> slot);
  std::shared_ptr<detail::SessionCore> core_;
  RequestId id_;
  std::shared_ptr<detail::PendingSlot> slot_;
};

class Peer {
 public:
  explicit Peer(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  // Sends a request (a failed send shows in wait()).
  RequestHandle send_request(const std::string& method, std::optional<json::Value> params,
                             const RequestOptions& options = {});
  // Sends and waits. When `cancel` fires first, the server is told
  // ("notifications/cancelled", reason "Cancelled") and kCancelled is returned.
  tl::expected<json::Value, platform::Error> request(const std::string& method, std::optional<json::Value> params,
                                                     const platform::async::CancellationToken& cancel,
                                                     const RequestOptions& options = {});
  tl::expected<void, platform::Error> notify(const std::string& method, std::optional<json::Value> params,
                                             const platform::async::CancellationToken& cancel);

  // The start-up answer, once the exchange gave one.
  std::optional<ServerInfo> server_info() const;
  std::optional<std::string> protocol_version() const;

  bool is_closed() const;
  // Completes when the transport has closed; kCancelled / kTimedOut otherwise.
  tl::expected<void, platform::async::WaitError> closed(const platform::async::CancellationToken& cancel,
                                                        platform::async::Deadline deadline = {}) const;
  // The same wait for `select`.
  platform::async::WaitOp<tl::expected<void, platform::async::WaitError>> closed_op() const;

  platform::async::RuntimeHandle runtime() const;
  const platform::async::Clock& clock() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

struct StartupMode {
  bool discover = true;
  std::string fallback_version;  // offered by "initialize" after discovery

  static StartupMode discovery(std::string fallback) { return {true, std::move(fallback)}; }
  static StartupMode classic() { return {false, {}}; }
};

// A running session. Destroying it cancels the session; the worker then ends
// on its own and releases the transport.
class RunningService {
 public:
  RunningService(RunningService&&) noexcept;
  RunningService& operator=(RunningService&&) noexcept;
  ~RunningService();

  const std::shared_ptr<Peer>& peer() const { return peer_; }
  // Cancels the session and waits for the worker (without a limit). The
  // runtime's failure when the worker did not complete; success once gone.
  tl::expected<void, platform::async::JoinError> cancel_and_wait();

 private:
  friend tl::expected<RunningService, platform::Error> serve_client(
      platform::async::RuntimeHandle, std::shared_ptr<ClientHandler>, std::unique_ptr<Transport>, StartupMode,
      const platform::async::CancellationToken&, platform::async::Deadline);
  RunningService(std::shared_ptr<Peer> peer, platform::async::CancellationToken token,
                 platform::async::JoinHandle<void> worker);

  std::shared_ptr<Peer> peer_;
  platform::async::CancellationToken token_;
  std::optional<platform::async::JoinHandle<void>> worker_;
};

// Starts the worker and runs the start-up exchange. `parent` stops the
// exchange (StartupError::kCancelled) but not the running session, which
// lives until RunningService is cancelled or dropped; `deadline` bounds the
// exchange (StartupError::kTimedOut). A failed start-up stops the worker
// (which releases the transport) first.
tl::expected<RunningService, platform::Error> serve_client(platform::async::RuntimeHandle runtime,
                                                           std::shared_ptr<ClientHandler> handler,
                                                           std::unique_ptr<Transport> transport, StartupMode mode,
                                                           const platform::async::CancellationToken& parent,
                                                           platform::async::Deadline deadline);

}  // namespace platform::mcp_client
