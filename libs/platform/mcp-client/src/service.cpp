/*
 * Runs one client session with an MCP server over a Transport. serve_client starts a worker task,
 * agrees on a protocol version through server/discover or initialize, and returns a RunningService
 * that holds the worker. Peer registers a sender under the request id in the shared SessionCore
 * before writing the message; the worker reads replies, finds the sender by id and passes the
 * outcome to the waiting RequestHandle. Server requests go to the handler in tasks of their own,
 * notifications on the worker itself. When the worker ends, it fails the pending requests, waits
 * for its tasks and then reports the session closed.
 */
#include "platform/mcp_client/service.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <platform/async/oneshot.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/write.hpp>

#include "platform/mcp_client/errors.hpp"

namespace platform::mcp_client {

using platform::async::CancellationToken;
using platform::async::Deadline;
using platform::async::JoinHandle;
using platform::async::RuntimeHandle;
using platform::async::WaitError;

using Outcome = tl::expected<json::Value, platform::Error>;

// Versions are compared as whole strings, with no ordering: "2025-07-01" is rejected although it
// lies between two accepted ones. read_initialize_result refuses a server whose answer is not in
// this list.
bool is_initialize_era_version(const std::string& version) {
  return version == "2024-11-05" || version == "2025-03-26" || version == "2025-06-18" || version == "2025-11-25";
}

// Default answers: an empty object for ping, and kMethodNotFound with the method name as its
// message for the rest. An override that does not forward unknown methods here has to answer ping
// itself.
tl::expected<json::Value, RpcError> ClientHandler::handle_request(const ServerRequest& request, RequestContext&) {
  if (request.method == "ping") return json::Value(json::Object{});
  return tl::unexpected(RpcError{kMethodNotFound, request.method, std::nullopt});
}

namespace detail {

// Receiving half of one request's channel. The sending half sits in SessionCore::pending, so the
// answer and the waiter meet only through this channel.
struct PendingSlot {
  explicit PendingSlot(platform::async::oneshot::Receiver<Outcome> r) : rx(std::move(r)) {}
  platform::async::oneshot::Receiver<Outcome> rx;
};

// Shared by the Peer objects, request handles, the worker and its tasks through shared_ptr, so it
// lives until the last of them lets go. The code here does not hold the two mutexes at the same
// time, so there is no lock order to keep; retain that when adding code.
struct SessionCore {
  explicit SessionCore(RuntimeHandle r) : runtime(std::move(r)) {}
  RuntimeHandle runtime;
  std::shared_ptr<ClientHandler> handler;
  CancellationToken token;         // the session's; cancelling it stops the worker
  CancellationToken closed_token;  // fired once the worker has ended

  std::mutex transport_mutex;
  std::shared_ptr<Transport> transport;  // guarded by transport_mutex; reset when the worker ends

  std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, platform::async::oneshot::Sender<Outcome>> pending;
  // Extensions the caller attached to a request, kept under its id until it is settled or its
  // handle is destroyed. The worker adds them to server requests that arrive as part of the answer
  // to that id.
  std::map<std::string, Extensions> pending_extensions;
  std::map<std::string, CancellationToken> inflight;  // server requests being answered
  // Read and advanced under mutex, so concurrent callers get distinct ids: 0, then 1, and so on.
  std::int64_t next_id = 0;
  // Empty until start-up succeeds in learning it; set by probe or by initialize.
  std::optional<ServerInfo> server_info;
  // Set by a successful probe and left empty after initialize. Its presence is what send_request
  // and notify take as the sign of a modern session.
  std::optional<json::Value> modern_meta;
  std::optional<platform::Error> close_reason;
  // Set together with close_reason and the emptying of pending, under one lock. Once it is true,
  // send_request adds no further entries.
  bool closed = false;

  // Returns a copy of the pointer, so a transport in use stays alive even if the worker resets the
  // member meanwhile.
  std::shared_ptr<Transport> current_transport() {
    std::lock_guard lock(transport_mutex);
    return transport;
  }

  // The send runs without transport_mutex held, so a slow write does not block other callers or
  // the worker's shutdown. After the worker has taken the transport away, the result is kClosed; a
  // failed write becomes kTransportSend with the transport's error as cause.
  tl::expected<void, platform::Error> send_text(const std::string& text, const OutgoingInfo& info,
                                                const CancellationToken& cancel) {
    auto t = current_transport();
    if (!t) return tl::unexpected(service_error(ServiceError::Kind::kClosed));
    auto sent = t->send(text, info, cancel);
    if (!sent) return tl::unexpected(service_error(ServiceError::Kind::kTransportSend, {}, share(sent.error())));
    return {};
  }

  // Takes mutex itself, and std::mutex is not recursive, so callers must not hold it. The cause is
  // null while no close reason has been recorded.
  platform::Error closed_error() {
    std::lock_guard lock(mutex);
    return service_error(ServiceError::Kind::kClosed, {}, close_reason ? share(*close_reason) : nullptr);
  }
};

}  // namespace detail

namespace {

// Looks at "name" first, then "uri", and skips a value that is not a string: {"name": 5, "uri":
// "a"} gives "a".
std::optional<std::string> routed_name(const std::optional<json::Value>& params) {
  if (!params) return std::nullopt;
  for (const char* key : {"name", "uri"}) {
    if (const json::Value* v = params->find(key); v != nullptr && v->is_string()) return v->string();
  }
  return std::nullopt;
}

// Puts the modern request metadata into params._meta, keeping members the caller set.
std::optional<json::Value> with_meta(std::optional<json::Value> params, const json::Value& meta) {
  // Absent params, and params that are not an object, are replaced by an empty object, because
  // _meta needs an object to live in.
  json::Value out = params && params->is_object() ? std::move(*params) : json::Value(json::Object{});
  json::Value* existing = out.find("_meta");
  if (existing == nullptr || !existing->is_object()) {
    out.object().insert_or_assign("_meta", meta);
    return out;
  }
  for (const auto& member : meta.object()) {
    // The caller's value wins on a clash. With {"a": 1} from the caller and {"a": 2, "b": 3} as
    // metadata, the result is {"a": 1, "b": 3}.
    if (!existing->object().contains(member.key())) existing->object().insert_or_assign(member.key(), member.value());
  }
  return out;
}

}  // namespace

RequestHandle::RequestHandle(std::shared_ptr<detail::SessionCore> core, RequestId id,
                             std::shared_ptr<detail::PendingSlot> slot)
    : core_(std::move(core)), id_(std::move(id)), slot_(std::move(slot)) {}
RequestHandle::RequestHandle(RequestHandle&&) noexcept = default;
RequestHandle& RequestHandle::operator=(RequestHandle&&) noexcept = default;

RequestHandle::~RequestHandle() {
  // A moved-from handle has a null core and must leave the entry to the handle that now owns the
  // id.
  if (!core_) return;
  // An answer nobody waits for any more is dropped on arrival.
  std::lock_guard lock(core_->mutex);
  // Takes the session mutex just before this, so a handle must not be destroyed by code that
  // already holds it.
  core_->pending.erase(id_.key());
  core_->pending_extensions.erase(id_.key());
}

// A timeout or cancellation ends the wait but leaves the pending entry in place; cancel() or the
// handle's destructor removes it.
Outcome RequestHandle::wait(const CancellationToken& cancel, Deadline deadline) {
  auto got = slot_->rx.recv(cancel, deadline);
  if (got) return std::move(*got);
  switch (got.error()) {
    case WaitError::kCancelled:
      return tl::unexpected(service_error(ServiceError::Kind::kCancelled));
    case WaitError::kTimedOut:
      return tl::unexpected(service_error(ServiceError::Kind::kTimedOut));
    // The sender was dropped without an outcome, for instance because cancel() erased the entry.
    // The worker's shutdown does send an outcome, so that case normally arrives as a value above.
    case WaitError::kClosed:
      break;
  }
  return tl::unexpected(core_->closed_error());
}

// Forgets the request locally first, so a late answer finds no entry, and then tells the server.
// The result of the send is ignored: the notice is best effort.
void RequestHandle::cancel(const std::string& reason, std::chrono::milliseconds send_limit) {
  {
    std::lock_guard lock(core_->mutex);
    core_->pending.erase(id_.key());
    core_->pending_extensions.erase(id_.key());
  }
  json::Object params;
  params.insert_or_assign("requestId", id_.to_json());
  params.insert_or_assign("reason", reason);
  Notification n{"notifications/cancelled", json::Value(std::move(params))};
  OutgoingInfo info{n.method, std::nullopt, false, std::nullopt, false};
  // Separate from the session's token, so that running out of time stops this one send and not the
  // session. Peer::request, for example, allows it 100 ms.
  CancellationToken limit;
  // The send is bounded: a blocked pipe does not hold the caller.
  auto watchdog = core_->runtime.spawn("mcp-cancel-limit", [limit, send_limit, clock = &core_->runtime.clock()](
                                                                const CancellationToken& t) {
    if (platform::async::sleep_for(*clock, send_limit, t)) limit.cancel();
  });
  (void)core_->send_text(write_message(n), info, platform::async::child_of_both(limit, core_->token));
  // Stops the timer as soon as the send returns. The join that follows makes sure the task, which
  // holds a raw pointer to the clock, is over before this method returns.
  watchdog.abort();
  (void)watchdog.join(CancellationToken::none());
}

RequestHandle Peer::send_request(const std::string& method, std::optional<json::Value> params,
                                 const RequestOptions& options) {
  auto [tx, rx] = platform::async::oneshot::channel<Outcome>();
  RequestId id;
  std::optional<json::Value> meta;
  bool closed = false;
  {
    std::lock_guard lock(core_->mutex);
    id = RequestId{core_->next_id++};
    meta = core_->modern_meta;
    closed = core_->closed;
    if (!closed) {
      // Registered before the message is written, because the worker may read the answer before
      // send_text returns.
      core_->pending.emplace(id.key(), std::move(tx));
      if (!options.extensions.empty()) core_->pending_extensions.emplace(id.key(), options.extensions);
    }
  }
  auto slot = std::make_shared<detail::PendingSlot>(std::move(rx));
  // Built before the failure paths, so callers get a handle in every case and learn of a failed
  // send through wait().
  RequestHandle handle(core_, id, slot);
  // In this branch tx was not moved into pending, so it can still deliver the closed error to the
  // handle.
  if (closed) {
    (void)tx.send(tl::unexpected(core_->closed_error()));
    return handle;
  }
  if (meta) params = with_meta(std::move(params), *meta);
  // The name is read before params is moved into the request. server/discover is flagged
  // explicitly because modern_meta is not yet set while the probe runs.
  OutgoingInfo info{method, routed_name(params), true, id, meta.has_value() || method == "server/discover"};
  Request request{id, method, std::move(params)};
  auto sent = core_->send_text(write_message(request), info, core_->token);
  if (!sent) {
    std::optional<platform::async::oneshot::Sender<Outcome>> sender;
    {
      std::lock_guard lock(core_->mutex);
      auto it = core_->pending.find(id.key());
      // The worker may have taken the sender during shutdown, in which case it delivers the
      // outcome. Whoever removes the entry under the lock is the one to send, so a slot gets one
      // outcome.
      if (it != core_->pending.end()) {
        sender.emplace(std::move(it->second));
        core_->pending.erase(it);
      }
    }
    if (sender) (void)sender->send(tl::unexpected(sent.error()));
  }
  return handle;
}

Outcome Peer::request(const std::string& method, std::optional<json::Value> params, const CancellationToken& cancel,
                      const RequestOptions& options) {
  RequestHandle handle = send_request(method, std::move(params), options);
  auto got = handle.wait(cancel, options.deadline);
  // The server is told only when the caller's own token ended the wait. A timeout sends no notice;
  // the handle's destructor just drops the entry.
  if (!got && cancel.is_cancelled()) {
    if (const auto* e = got.error().get<ServiceError>(); e != nullptr && e->kind == ServiceError::Kind::kCancelled) {
      handle.cancel("Cancelled", std::chrono::milliseconds{100});
    }
  }
  return got;
}

tl::expected<void, platform::Error> Peer::notify(const std::string& method, std::optional<json::Value> params,
                                                 const CancellationToken& cancel) {
  Notification n{method, std::move(params)};
  bool modern = false;
  {
    std::lock_guard lock(core_->mutex);
    modern = core_->modern_meta.has_value();
  }
  OutgoingInfo info{method, std::nullopt, false, std::nullopt, modern};
  // Either the caller's token or the end of the session stops the write.
  return core_->send_text(write_message(n), info, platform::async::child_of_both(cancel, core_->token));
}

std::optional<ServerInfo> Peer::server_info() const {
  std::lock_guard lock(core_->mutex);
  return core_->server_info;
}

std::optional<std::string> Peer::protocol_version() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->server_info) return std::nullopt;
  return core_->server_info->protocol_version;
}

// Turns true later than SessionCore::closed: the worker fires closed_token after its request tasks
// have been joined.
bool Peer::is_closed() const { return core_->closed_token.is_cancelled(); }

tl::expected<void, WaitError> Peer::closed(const CancellationToken& cancel, Deadline deadline) const {
  auto op = core_->closed_token.cancelled_op();
  // Success means the session has ended; an error tells whether the caller's token or the deadline
  // came first.
  auto which = platform::async::select(cancel, deadline, op);
  if (!which) return tl::unexpected(which.error());
  return {};
}

// The same event as closed(), as an operation that a caller can put into its own select.
platform::async::WaitOp<tl::expected<void, WaitError>> Peer::closed_op() const {
  return core_->closed_token.cancelled_op();
}

RuntimeHandle Peer::runtime() const { return core_->runtime; }
const platform::async::Clock& Peer::clock() const { return core_->runtime.clock(); }

// ---------------------------------------------------------------------------
// The worker.

namespace {

void answer_server_request(const std::shared_ptr<detail::SessionCore>& core, Request request, Extensions extensions,
                           CancellationToken cancel) {
  RequestContext context;
  context.id = request.id;
  // _meta is copied here because params is moved into the server request further down.
  if (request.params) {
    if (const json::Value* meta = request.params->find("_meta")) context.meta = *meta;
  }
  context.extensions = std::move(extensions);
  context.cancel = cancel;
  context.peer = std::make_shared<Peer>(core);
  ServerRequest server_request{request.method, std::move(request.params)};
  auto answer = core->handler->handle_request(server_request, context);
  {
    std::lock_guard lock(core->mutex);
    // Removed before the cancel check, so a withdrawal that found the entry is still honoured, and
    // one that comes later finds nothing to cancel.
    core->inflight.erase(request.id.key());
  }
  // A request the server withdrew gets no answer.
  if (cancel.is_cancelled()) return;
  Message reply = answer ? Message(Response{request.id, std::move(*answer)})
                         : Message(ErrorResponse{request.id, std::move(answer.error())});
  OutgoingInfo info{{}, std::nullopt, false, request.id, false};
  (void)core->send_text(write_message(reply), info, core->token);
}

void settle(const std::shared_ptr<detail::SessionCore>& core, const RequestId& id, Outcome outcome) {
  std::optional<platform::async::oneshot::Sender<Outcome>> sender;
  {
    std::lock_guard lock(core->mutex);
    auto it = core->pending.find(id.key());
    // No entry means the answer is unknown, a duplicate, or for a request whose handle is gone. It
    // is dropped without ending the session.
    if (it == core->pending.end()) return;
    // Moved out under the lock and used after it, so waking the waiter does not happen with the
    // mutex held.
    sender.emplace(std::move(it->second));
    core->pending.erase(it);
    core->pending_extensions.erase(id.key());
  }
  (void)sender->send(std::move(outcome));
}

void run_worker(const std::shared_ptr<detail::SessionCore>& core, const CancellationToken& token) {
  // A child token lets the worker stop its tasks when the transport fails, although the session's
  // token was not cancelled. Cancelling the session reaches them too.
  const CancellationToken tasks = token.child();
  std::vector<JoinHandle<void>> running;
  // Stays in force if the loop ends because there is no transport; the other exits overwrite it.
  platform::Error reason = transport_error(TransportError::Kind::kClosed);
  for (;;) {
    auto transport = core->current_transport();
    if (!transport) break;
    auto incoming = transport->receive(token);
    if (!incoming) {
      reason = incoming.error();
      break;
    }
    auto message = parse_message(incoming->text);
    if (!message) {
      // A stream that carries something other than JSON-RPC cannot be trusted
      // to frame the next message either: end the session with a clear reason.
      reason = transport_error(TransportError::Kind::kProtocol, message.error());
      break;
    }
    if (auto* response = std::get_if<Response>(&*message)) {
      settle(core, response->id, std::move(response->result));
    } else if (auto* error = std::get_if<ErrorResponse>(&*message)) {
      // An error without an id cannot be matched to a request, so it is ignored.
      if (error->id) {
        settle(core, *error->id,
               tl::unexpected(platform::Error::from(
                   ServiceError{ServiceError::Kind::kJsonRpc, error->error.code, error->error.message})));
      }
    } else if (auto* request = std::get_if<Request>(&*message)) {
      Extensions extensions;
      if (incoming->origin) {
        extensions.insert(*incoming->origin);
        // A server request can arrive on the stream that answers one of ours. If that was request
        // 3, the extensions stored for request 3 are offered to the handler as well.
        if (incoming->origin->response_to) {
          std::lock_guard lock(core->mutex);
          auto it = core->pending_extensions.find(incoming->origin->response_to->key());
          if (it != core->pending_extensions.end()) extensions.merge_missing(it->second);
        }
      }
      CancellationToken cancel = tasks.child();
      {
        std::lock_guard lock(core->mutex);
        // Entered before the task starts, so a withdrawal read next can find it and the task's own
        // erase has something to remove.
        core->inflight[request->id.key()] = cancel;
      }
      // Drops handles of finished tasks, so the list does not grow with the number of requests
      // served in a long session.
      std::erase_if(running, [](const JoinHandle<void>& h) { return h.is_finished(); });
      running.push_back(core->runtime.spawn(
          "mcp-server-request", tasks,
          [core, req = std::move(*request), extensions = std::move(extensions), cancel]() mutable {
            answer_server_request(core, std::move(req), std::move(extensions), cancel);
          }));
    } else {
      auto& notification = std::get<Notification>(*message);
      if (notification.method == "notifications/cancelled" && notification.params) {
        if (const json::Value* id = notification.params->find("requestId")) {
          std::optional<CancellationToken> target;
          {
            std::lock_guard lock(core->mutex);
            // The lookup relies on RequestId::key() giving the same text as the id's JSON form,
            // since inflight is filled with key().
            auto it = core->inflight.find(json::to_text(*id));
            // The token is copied out so that cancel(), which can run callbacks, is called without
            // the mutex.
            if (it != core->inflight.end()) target = it->second;
          }
          if (target) target->cancel();
        }
      }
      NotificationContext context;
      if (notification.params) {
        if (const json::Value* meta = notification.params->find("_meta")) context.meta = *meta;
      }
      context.peer = std::make_shared<Peer>(core);
      // Runs on the worker, so no message is read until it returns. A handler that waited here for
      // an answer from the server would hold up the loop that delivers it.
      core->handler->handle_notification(notification, context);
    }
  }

  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(core->transport_mutex);
    // Once the member is empty, new sends fail with kClosed; closing then deals with the transport
    // itself.
    transport = std::move(core->transport);
  }
  if (transport) transport->close();
  std::map<std::string, platform::async::oneshot::Sender<Outcome>> pending;
  {
    std::lock_guard lock(core->mutex);
    // Flag and map change under one lock, so a concurrent send_request either has its entry in the
    // map taken here or sees closed. No request is left waiting without a sender.
    core->closed = true;
    core->close_reason = reason;
    pending = std::move(core->pending);
    core->pending.clear();
    core->pending_extensions.clear();
  }
  for (auto& [key, sender] : pending) {
    (void)sender.send(tl::unexpected(service_error(ServiceError::Kind::kClosed, {}, share(reason))));
  }
  // Comes after the pending requests were failed: a handler task blocked on a request of its own
  // is thus woken, and the joins below can finish.
  tasks.cancel();
  // Waits without a limit, so a handler that ignores its context's cancel token delays the end of
  // the session.
  for (auto& h : running) (void)h.join(CancellationToken::none());
  transport.reset();
  // Last step, so whoever sees the session closed knows that its request tasks have ended and the
  // worker's hold on the transport is gone.
  core->closed_token.cancel();
}

// ---------------------------------------------------------------------------
// Start-up.

json::Value modern_meta(const ClientInfo& info) {
  json::Object meta;
  meta.insert_or_assign("io.modelcontextprotocol/protocolVersion", kModernVersion);
  meta.insert_or_assign("io.modelcontextprotocol/clientInfo", info.client_info);
  meta.insert_or_assign("io.modelcontextprotocol/clientCapabilities", info.capabilities);
  return json::Value(std::move(meta));
}

const ServiceError* service_kind(const platform::Error& e) { return e.get<ServiceError>(); }

// A failed request of the exchange as a start-up failure.
platform::Error startup_failure(const platform::Error& e) {
  const ServiceError* s = service_kind(e);
  if (s == nullptr) return startup_error(StartupError::Kind::kTransport, {}, share(e));
  switch (s->kind) {
    case ServiceError::Kind::kTransportSend:
    case ServiceError::Kind::kClosed:
      // Unwraps the cause, so the start-up error points at the transport's own failure and not at
      // the request that met it.
      return startup_error(StartupError::Kind::kTransport, {}, e.cause() ? e.cause() : share(e));
    case ServiceError::Kind::kJsonRpc:
      return startup_error(StartupError::Kind::kRejected, s->detail, share(e));
    case ServiceError::Kind::kTimedOut:
      return startup_error(StartupError::Kind::kTimedOut);
    case ServiceError::Kind::kCancelled:
      return startup_error(StartupError::Kind::kCancelled);
    default:
      return startup_error(StartupError::Kind::kInvalidAnswer, s->detail, share(e));
  }
}

// A deadline that is "never" means no limit, so the other one wins; if both are, the result is
// "never" too. They are handled first so that when() is compared only for real points in time.
Deadline earlier(const Deadline& a, const Deadline& b) {
  if (a.is_never()) return b;
  if (b.is_never()) return a;
  return a.when() <= b.when() ? a : b;
}

// Checks the three required members, then builds a new object from the known ones, so other
// members of the answer are not kept. Instructions or _meta of the wrong type are left out rather
// than treated as an error.
tl::expected<ServerInfo, platform::Error> read_initialize_result(const json::Value& result) {
  const json::Value* version = result.find("protocolVersion");
  const json::Value* capabilities = result.find("capabilities");
  const json::Value* server = result.find("serverInfo");
  if (version == nullptr || !version->is_string() || capabilities == nullptr || !capabilities->is_object() ||
      server == nullptr || !server->is_object()) {
    return tl::unexpected(startup_error(StartupError::Kind::kInvalidAnswer, "initialize result"));
  }
  if (!is_initialize_era_version(version->string())) {
    return tl::unexpected(startup_error(StartupError::Kind::kUnsupportedVersion, version->string()));
  }
  json::Object info;
  info.insert_or_assign("protocolVersion", *version);
  info.insert_or_assign("capabilities", *capabilities);
  info.insert_or_assign("serverInfo", *server);
  if (const json::Value* v = result.find("instructions"); v != nullptr && v->is_string()) {
    info.insert_or_assign("instructions", *v);
  }
  if (const json::Value* v = result.find("_meta"); v != nullptr && v->is_object()) info.insert_or_assign("_meta", *v);
  return ServerInfo{version->string(), json::Value(std::move(info)), false};
}

// kModern means that server_info and modern_meta have been stored; kLegacy means that nothing was
// stored and initialize must follow.
enum class Probe { kModern, kLegacy };

// Treats most failures as the sign of an older server, for example an error answer for an unknown
// method. Only a cancelled wait, the caller's own deadline and an explicit refusal of the version
// end the start-up here.
tl::expected<Probe, platform::Error> probe(const std::shared_ptr<detail::SessionCore>& core, Peer& peer,
                                           const ClientInfo& info, const CancellationToken& cancel,
                                           const Deadline& deadline) {
  json::Object params;
  params.insert_or_assign("_meta", modern_meta(info));
  RequestOptions options;
  const Deadline silence = Deadline::after(core->runtime.clock(), kProbeSilence);
  // Two limits in one: some servers may not answer an unknown method at all, so silence is cut
  // short even when the caller set no deadline.
  options.deadline = earlier(deadline, silence);
  RequestHandle handle = peer.send_request("server/discover", json::Value(std::move(params)), options);
  auto got = handle.wait(cancel, options.deadline);
  if (!got) {
    const ServiceError* s = got.error().get<ServiceError>();
    if (s != nullptr && s->kind == ServiceError::Kind::kCancelled) return tl::unexpected(startup_failure(got.error()));
    // Tells the two limits apart. If the caller's deadline has not passed, it was the probe's own
    // limit that ran out, and the code falls through to kLegacy.
    if (s != nullptr && s->kind == ServiceError::Kind::kTimedOut && deadline.passed()) {
      return tl::unexpected(startup_failure(got.error()));
    }
    if (s != nullptr && s->kind == ServiceError::Kind::kJsonRpc && s->code == kUnsupportedProtocolVersion) {
      return tl::unexpected(startup_error(StartupError::Kind::kUnsupportedVersion, s->detail, share(got.error())));
    }
    return Probe::kLegacy;
  }
  const json::Value* versions = got->find("supportedVersions");
  const json::Value* capabilities = got->find("capabilities");
  if (versions == nullptr || !versions->is_array() || capabilities == nullptr || !capabilities->is_object()) {
    return Probe::kLegacy;
  }
  bool ours = false;
  for (const auto& v : versions->array()) ours = ours || (v.is_string() && v.string() == kModernVersion);
  // The server does speak server/discover but offers other versions, so this is an error and not a
  // reason to try initialize.
  if (!ours) return tl::unexpected(startup_error(StartupError::Kind::kUnsupportedVersion, "no 2026-07-28"));
  json::Object out;
  out.insert_or_assign("protocolVersion", kModernVersion);
  out.insert_or_assign("capabilities", *capabilities);
  const json::Value* meta = got->find("_meta");
  const json::Value* server = meta != nullptr ? meta->find("io.modelcontextprotocol/serverInfo") : nullptr;
  // The server's identity is optional in this answer; an empty object stands in, so serverInfo is
  // present in the stored value either way.
  out.insert_or_assign("serverInfo", server != nullptr && server->is_object() ? *server : json::Value(json::Object{}));
  if (const json::Value* v = got->find("instructions"); v != nullptr && v->is_string()) {
    out.insert_or_assign("instructions", *v);
  }
  if (meta != nullptr && meta->is_object()) out.insert_or_assign("_meta", *meta);
  // Declared after handle, so it is released first on return. The handle's destructor locks the
  // same mutex and would block if the order were reversed.
  std::lock_guard lock(core->mutex);
  core->server_info = ServerInfo{kModernVersion, json::Value(std::move(out)), true};
  core->modern_meta = modern_meta(info);
  return Probe::kModern;
}

// The server may choose another version than the one offered: if it answers "2025-03-26" to
// "2025-11-25", the former is accepted and used from then on.
tl::expected<void, platform::Error> initialize(const std::shared_ptr<detail::SessionCore>& core, Peer& peer,
                                               const ClientInfo& info, const std::string& version,
                                               const CancellationToken& cancel, const Deadline& deadline) {
  json::Object params;
  params.insert_or_assign("protocolVersion", version);
  params.insert_or_assign("capabilities", info.capabilities);
  params.insert_or_assign("clientInfo", info.client_info);
  RequestOptions options;
  options.deadline = deadline;
  RequestHandle handle = peer.send_request("initialize", json::Value(std::move(params)), options);
  auto got = handle.wait(cancel, deadline);
  if (!got) return tl::unexpected(startup_failure(got.error()));
  auto server = read_initialize_result(*got);
  if (!server) return tl::unexpected(server.error());
  {
    std::lock_guard lock(core->mutex);
    core->server_info = *server;
  }
  // Done before the initialized notification, so that message already goes out under the agreed
  // version. If the worker has ended there is no transport, and the notify below reports it.
  if (auto t = core->current_transport()) t->set_protocol_version(server->protocol_version);
  auto sent = peer.notify("notifications/initialized", std::nullopt, cancel);
  if (!sent) return tl::unexpected(startup_failure(sent.error()));
  return {};
}

}  // namespace

RunningService::RunningService(std::shared_ptr<Peer> peer, CancellationToken token, JoinHandle<void> worker)
    : peer_(std::move(peer)), token_(std::move(token)), worker_(std::move(worker)) {}
RunningService::RunningService(RunningService&& other) noexcept
    : peer_(std::move(other.peer_)), token_(other.token_), worker_(std::move(other.worker_)) {
  // A moved-from optional still holds a value. Without the reset, the destructor of the old object
  // would cancel the token both objects share.
  other.worker_.reset();
}
RunningService& RunningService::operator=(RunningService&& other) noexcept {
  if (this == &other) return *this;
  // Asks the session being replaced to stop but does not wait for it.
  if (worker_) token_.cancel();
  peer_ = std::move(other.peer_);
  token_ = other.token_;
  worker_ = std::move(other.worker_);
  other.worker_.reset();
  return *this;
}
RunningService::~RunningService() {
  // Signals without waiting. The worker holds its own reference to the core, so it can finish
  // after this object is gone.
  if (worker_) token_.cancel();
}

// Can be called again: after the first call there is no worker left and the result is success. A
// join result of kTaken also counts as success.
tl::expected<void, platform::async::JoinError> RunningService::cancel_and_wait() {
  if (!worker_) return {};
  token_.cancel();
  auto joined = worker_->join(CancellationToken::none());
  worker_.reset();
  if (!joined && joined.error().kind == platform::async::JoinError::Kind::kTaken) return {};
  return joined;
}

tl::expected<RunningService, platform::Error> serve_client(RuntimeHandle runtime, std::shared_ptr<ClientHandler> handler,
                                                           std::unique_ptr<Transport> transport, StartupMode mode,
                                                           const CancellationToken& parent, Deadline deadline) {
  auto core = std::make_shared<detail::SessionCore>(runtime);
  core->handler = std::move(handler);
  // The session's own token: the session outlives the call that connected it
  // and ends only when it is closed or its last handle is dropped. Until the
  // start-up is done, a stop of that call ends it too.
  core->token = CancellationToken();
  platform::async::CancelCallback startup_stop = parent.on_cancel([token = core->token] { token.cancel(); });
  // Handler and transport must be in place before the spawn, because the worker uses them at once
  // and would end if it found no transport.
  core->transport = std::shared_ptr<Transport>(std::move(transport));
  auto peer = std::make_shared<Peer>(core);
  auto worker = runtime.spawn("mcp-session", core->token,
                              [core](const CancellationToken& t) { run_worker(core, t); });
  // Owns the worker from here on, so leaving this function early, even by an exception, still
  // stops the session.
  RunningService service(peer, core->token, std::move(worker));

  const ClientInfo info = core->handler->get_info();
  const CancellationToken& cancel = core->token;
  auto fail = [&](platform::Error e) -> tl::expected<RunningService, platform::Error> {
    (void)service.cancel_and_wait();
    return tl::unexpected(std::move(e));
  };
  auto started_up = [&]() -> tl::expected<RunningService, platform::Error> {
    // Unhooked before the check: a stop that came earlier is caught below, and one that comes
    // later no longer touches the session, which by then belongs to the caller.
    startup_stop.reset();
    // A stop that came just as the exchange finished still ends the start-up.
    if (parent.is_cancelled()) return fail(startup_error(StartupError::Kind::kCancelled));
    // Leaves the local service without a worker, so its destructor does not cancel the session
    // just handed over.
    return std::move(service);
  };
  if (mode.discover) {
    auto probed = probe(core, *peer, info, cancel, deadline);
    if (!probed) return fail(probed.error());
    if (*probed == Probe::kModern) {
      if (auto t = core->current_transport()) t->set_protocol_version(kModernVersion);
      return started_up();
    }
    // Uses the same deadline as the probe, so time spent probing counts: if 2 s of a 10 s limit
    // are gone, 8 s remain.
    auto started = initialize(core, *peer, info, mode.fallback_version, cancel, deadline);
    if (!started) {
      const StartupError* s = started.error().get<StartupError>();
      // A timeout or a stop says nothing about the server's support for the older exchange, so it
      // is passed on as it is and not wrapped as a failed fallback.
      if (s != nullptr && (s->kind == StartupError::Kind::kTimedOut || s->kind == StartupError::Kind::kCancelled)) {
        return fail(started.error());
      }
      return fail(startup_error(StartupError::Kind::kLegacyFallbackFailed, {}, share(started.error())));
    }
    return started_up();
  }
  // Without discovery the version offered comes from the handler's info, not from the mode's
  // fallback version, and a failure is returned unwrapped.
  auto started = initialize(core, *peer, info, info.protocol_version, cancel, deadline);
  if (!started) return fail(started.error());
  return started_up();
}

}  // namespace platform::mcp_client
