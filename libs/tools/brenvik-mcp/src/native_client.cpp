/*
 * Connects to an MCP server over stdio, streamable HTTP or the older SSE transport and runs tool
 * calls on the session. Connecting builds the transport, hands it to the library for the start-up
 * exchange and wraps the running session in a client; a deadline token bounds the whole of it. The
 * client and its handler share the catalog counters and the legacy gate. Tool calls either go
 * through rounds, in which the handler answers the server's input requests, or, for protocol
 * 2024-11-05, through a single request in a task of its own.
 */
#include "brenvik_mcp/native.hpp"

#include <platform/async/sleep.hpp>
#include <platform/json/write.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/streamable_http.hpp>
#include <platform/mcp_client/tools.hpp>

#include "brenvik_mcp/native_auth.hpp"
#include "brenvik_mcp/native_http.hpp"
#include "brenvik_mcp/native_oauth.hpp"
#include "brenvik_mcp/sse/legacy_sdk.hpp"

namespace brenvik_mcp::native {

namespace json = platform::json;
namespace mc = platform::mcp_client;
using platform::async::CancellationToken;
using platform::async::Deadline;

// An authentication failure anywhere in the cause chain keeps its kind, so the caller can react to
// it; everything else becomes one fixed text and loses its detail.
McpError protocol(const platform::Error& failure) {
  if (auto auth = native_auth::from_error(failure)) return *auth;
  return McpError::protocol_error("MCP request failed");
}

McpError protocol(const platform::async::JoinError&) { return McpError::protocol_error("MCP request failed"); }

namespace {

// Returned by the tool calls where they find the caller's token cancelled, so a caller sees the
// same error whichever step was interrupted.
const McpError kCancelled = McpError::protocol_error("MCP request cancelled");

// Accepts a non-empty HTTP token: "X-Key" passes, "X Key" fails on the space.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refuses control characters but tab, and DEL. CR and LF are among them, so a value cannot
    // start another header line. Bytes from 128 up pass.
    if (c != 9 && (c < 32 || c == 127)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the custom headers of an "http" server; a later name equal but for
// case replaces the earlier value.
tl::expected<mc::HeaderList, McpError> custom_headers(const StringMap& headers) {
  mc::HeaderList out;
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) return tl::unexpected(McpError::connection_failed("Invalid MCP header name"));
    if (!valid_header_value(value)) return tl::unexpected(McpError::connection_failed("Invalid MCP header value"));
    const std::string key = lower(name);
    // Removing before appending keeps one entry per name: after "X-Key" and then "x-key" only the
    // second remains, with its own spelling and value.
    std::erase_if(out, [&](const auto& pair) { return lower(pair.first) == key; });
    out.emplace_back(name, value);
  }
  return out;
}

Deadline earlier(const Deadline& a, const Deadline& b) {
  // A deadline that never comes has no time to compare, so both sides are tested for it before
  // `when` is read.
  if (a.is_never()) return b;
  if (b.is_never()) return a;
  return a.when() <= b.when() ? a : b;
}

// A child of `parent` that a watchdog task also cancels when `deadline`
// passes on the runtime's clock; `expired` tells that it did.
class DeadlineToken {
 public:
  DeadlineToken(platform::async::RuntimeHandle runtime, const CancellationToken& parent, Deadline deadline)
      : token_(parent.child()), expired_(std::make_shared<std::atomic<bool>>(false)) {
    // Without a deadline no task is started; the token then follows its parent alone and `expired`
    // stays false.
    if (deadline.is_never()) return;
    watchdog_.emplace(runtime.spawn("mcp-connect-limit", [token = token_, expired = expired_,
                                                          deadline](const CancellationToken& stop) {
      if (platform::async::sleep_until(deadline, stop)) {
        // The flag is set before the cancel, so code that wakes up because of this cancel already
        // finds `expired` true and can report a timeout instead of a cancellation.
        expired->store(true);
        token.cancel();
      }
    }));
  }
  DeadlineToken(const DeadlineToken&) = delete;
  DeadlineToken& operator=(const DeadlineToken&) = delete;
  ~DeadlineToken() {
    if (!watchdog_) return;
    // Abort ends the sleep early and the join waits for the task, so no watchdog outlives its
    // scope or cancels the token later. The join takes no caller token because the wait must not
    // be cut short.
    watchdog_->abort();
    (void)watchdog_->join(CancellationToken::none());
  }

  const CancellationToken& token() const { return token_; }
  bool expired() const { return expired_->load(); }

 private:
  CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> expired_;
  std::optional<platform::async::JoinHandle<void>> watchdog_;
};

// A session that has no protocol version counts as not gated.
bool gated_version(const std::optional<std::string>& v) {
  return v && mc::is_initialize_era_version(*v);
}

// A tool as the catalog keeps it: the known keys of the MCP tool object, in order.
json::Value catalog_entry(const json::Value& tool) {
  // Copies only the listed keys that are present: a tool with "name" and an unknown "x" yields an
  // object holding "name" alone. A key missing in the tool stays missing and is not filled with
  // null.
  json::Object out;
  for (const char* key : {"name", "title", "description", "inputSchema", "outputSchema", "annotations", "icons", "_meta"}) {
    if (const json::Value* v = tool.find(key)) out.insert_or_assign(key, *v);
  }
  return json::Value(std::move(out));
}

tl::expected<protocol::ToolCallResult, McpError> read_result(const json::Value& result) {
  // The record is read from the result's text form, as it was written.
  auto read = protocol::read_call_result_text(json::to_text(result));
  // A result that does not fit the record is reported as a JSON error, not as a failed request.
  if (!read) return tl::unexpected(McpError::json(read.error()));
  return std::move(*read);
}

}  // namespace

// ---------------------------------------------------------------------------

NativeClient::NativeClient(std::shared_ptr<CatalogCounters> catalog, mc::RunningService session,
                           std::shared_ptr<Handler> handler, std::shared_ptr<operation::LegacyGate> gate)
    : catalog_(std::move(catalog)),
      session_(std::move(session)),
      handler_(std::move(handler)),
      gate_(std::move(gate)),
      marker_(std::make_unique<std::atomic<bool>>(false)) {}

// Moving works although `std::atomic` cannot be moved, because the marker sits behind a
// unique_ptr. A moved-from client has no marker, handler or gate, so its calls must not be used.
NativeClient::NativeClient(NativeClient&&) noexcept = default;
NativeClient& NativeClient::operator=(NativeClient&&) noexcept = default;
NativeClient::~NativeClient() = default;

// Dereferences the session without a check, so the client must still own one.
const std::shared_ptr<mc::Peer>& NativeClient::peer() const { return session_->peer(); }

tl::expected<NativeClient, McpError> NativeClient::connect_with_oauth(platform::async::RuntimeHandle runtime,
                                                                      const ConnectOptions& options,
                                                                      const NativeTransport& transport,
                                                                      const CancellationToken& cancel) {
  // One deadline for all of it: the OAuth set-up with its wait for the
  // refresh guard, the legacy opening and the start-up exchange each end
  // when it passes, whatever step they are in.
  const Deadline whole = Deadline::after(runtime.clock(), kConnectLimit);
  const DeadlineToken attempt(runtime, cancel, whole);
  auto connected = connect_inner(runtime, options, transport, attempt.token(), whole);
  // Only a failure is turned into a timeout, and only if the watchdog fired. When the caller's own
  // token ended the attempt, the inner error stands.
  if (!connected && attempt.expired()) return tl::unexpected(McpError::timeout());
  return connected;
}

tl::expected<NativeClient, McpError> NativeClient::connect_inner(platform::async::RuntimeHandle runtime,
                                                                 const ConnectOptions& options,
                                                                 const NativeTransport& transport,
                                                                 const CancellationToken& cancel, Deadline deadline) {
  std::shared_ptr<InteractionSource> interaction = options.interaction;
  if (interaction) {
    // A source may supply a separate one for this connection; if it gives none, the shared source
    // is used as it is.
    if (auto other = interaction->for_connection()) interaction = std::move(other);
  }
  auto catalog = std::make_shared<CatalogCounters>();
  // The same gate goes to the handler and to the client: `call_tool` records the current
  // interaction in it, and the handler holds the same object when server requests arrive.
  auto gate = std::make_shared<operation::LegacyGate>();
  const bool legacy = std::holds_alternative<SseTransport>(transport);
  auto handler = std::make_shared<Handler>(options.roots, catalog, gate, interaction, legacy);

  std::unique_ptr<mc::Transport> built;
  if (const auto* s = std::get_if<StdioTransport>(&transport)) {
    // Checked before the spawn, so a relative folder starts no process.
    if (!s->cwd.is_absolute()) return tl::unexpected(McpError::connection_failed("MCP cwd must be absolute"));
    auto spawned = stdio::spawn(s->command, s->args, s->env, s->cwd);
    if (!spawned) return tl::unexpected(spawned.error());
    built = std::move(*spawned);
  } else if (const auto* h = std::get_if<HttpTransport>(&transport)) {
    // Headers are checked first, so a bad one fails before any OAuth work or network use.
    auto headers = custom_headers(h->headers);
    if (!headers) return tl::unexpected(headers.error());
    std::shared_ptr<mc::StreamableHttpClient> object;
    // A folder selects the client that sends stored tokens; without one a plain client is made.
    // Both end up as the same interface, so the transport set-up below is shared.
    if (options.oauth_folder) {
      auto authorized = native_oauth::authorized_client(runtime, *options.oauth_folder, h->url, cancel);
      if (!authorized) return tl::unexpected(authorized.error());
      object = authorized->client_object();
    } else {
      auto http = native_http::HttpClient::identity();
      if (!http) return tl::unexpected(http.error());
      object = native_http::client_object(std::move(*http));
    }
    mc::StreamableHttpConfig config;
    config.url = h->url;
    config.custom_headers = std::move(*headers);
    built = mc::make_streamable_http(runtime, std::move(object), std::move(config));
  } else {
    const auto& sse = std::get<SseTransport>(transport);
    // The opening (OAuth set-up to the endpoint event) has its own bound,
    // within what is left of the connection's.
    const DeadlineToken open(runtime, cancel, earlier(deadline, Deadline::after(runtime.clock(), kStartupLimit)));
    auto opened = [&]() -> tl::expected<std::unique_ptr<sse::legacy_sdk::LegacySseTransport>, McpError> {
      std::optional<native_oauth::AuthorizedClient> authorized;
      if (options.oauth_folder) {
        auto made = native_oauth::authorized_client(runtime, *options.oauth_folder, sse.url, open.token());
        if (!made) return tl::unexpected(made.error());
        authorized = std::move(*made);
      }
      return sse::legacy_sdk::LegacySseTransport::connect_with_auth(sse.url, sse.headers, authorized, open.token());
    }();
    // The expiry is tested before the error is passed on, since the opening itself only sees a
    // cancelled token and cannot tell why.
    if (!opened && open.expired()) return tl::unexpected(McpError::timeout());
    if (!opened) return tl::unexpected(opened.error());
    built = std::move(*opened);
  }

  const mc::StartupMode mode = legacy ? mc::StartupMode::classic() : mc::StartupMode::discovery("2025-11-25");
  // The start-up limit is counted anew from here, after the transport was built, but never reaches
  // past the whole connection's deadline: with 5 seconds left there and a longer start-up limit,
  // the exchange gets 5 seconds.
  const Deadline startup = earlier(deadline, Deadline::after(runtime.clock(), kStartupLimit));
  auto session = mc::serve_client(runtime, handler, std::move(built), mode, cancel, startup);
  if (!session) {
    // Authentication is looked for first, because a start-up error can hold a server's refusal as
    // its cause; the general text would hide it from the caller.
    if (auto auth = native_auth::from_error(session.error())) return tl::unexpected(*auth);
    const auto* s = session.error().get<mc::StartupError>();
    if (s != nullptr && s->kind == mc::StartupError::Kind::kTimedOut) return tl::unexpected(McpError::timeout());
    return tl::unexpected(McpError::connection_failed("MCP initialization failed"));
  }
  if (legacy) {
    auto version = session->peer()->protocol_version();
    // Any other version is refused, since the SSE road is used for this protocol only. The session
    // is already running at this point and is stopped and waited for before the error returns.
    if (version != "2024-11-05") {
      (void)session->cancel_and_wait();
      return tl::unexpected(McpError::protocol_error("Legacy MCP SSE requires protocol2024-11-05"));
    }
  }
  return NativeClient(std::move(catalog), std::move(*session), std::move(handler), std::move(gate));
}

tl::expected<json::Value, McpError> NativeClient::information() const {
  auto info = peer()->server_info();
  // A session without server info gives a default JSON value, not an error.
  if (!info) return json::Value();
  return info->info;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> NativeClient::catalog_revision() const {
  // Three separate loads, not one snapshot: a change between them can show in one counter and not
  // yet in another. Each acquire load sees what was written before the matching release.
  return {catalog_->counters[0].load(std::memory_order_acquire), catalog_->counters[1].load(std::memory_order_acquire),
          catalog_->counters[2].load(std::memory_order_acquire)};
}

tl::expected<void, platform::async::WaitError> NativeClient::transport_closed(const CancellationToken& cancel) const {
  return peer()->closed(cancel);
}

platform::async::WaitOp<tl::expected<void, platform::async::WaitError>> NativeClient::transport_closed_op() const {
  return peer()->closed_op();
}

tl::expected<void, McpError> NativeClient::close(NativeClient client) {
  // The interaction source hears of the closing before the session is cancelled.
  if (client.handler_ && client.handler_->interaction()) client.handler_->interaction()->closing();
  if (!client.session_) return {};
  auto joined = client.session_->cancel_and_wait();
  // The session and the counters are released before the join result is looked at, so a failed
  // shutdown frees them too.
  client.session_.reset();
  client.catalog_.reset();
  if (!joined) return tl::unexpected(protocol(joined.error()));
  return {};
}

tl::expected<std::vector<json::Value>, McpError> NativeClient::tool_catalog(const CancellationToken& cancel) const {
  auto tools = mc::list_all_tools(*peer(), cancel);
  if (!tools) return tl::unexpected(protocol(tools.error()));
  std::vector<json::Value> out;
  out.reserve(tools->size());
  for (const auto& tool : *tools) out.push_back(catalog_entry(tool));
  return out;
}

tl::expected<protocol::ToolCallResult, McpError> NativeClient::call_tool(const std::string& name,
                                                                         const json::Value& arguments,
                                                                         const CancellationToken& cancel) const {
  // Tested before the gate, so a call with bad arguments never waits in the queue.
  if (!arguments.is_object()) return tl::unexpected(McpError::tool_error("Tool arguments must be an object"));
  const bool gated = gated_version(peer()->protocol_version());
  std::optional<platform::async::Mutex<>::Guard> held;
  if (gated) {
    // Gated calls of one client run one at a time, in the order they came.
    auto guard = gate_->serial().lock(cancel);
    if (!guard) return tl::unexpected(kCancelled);
    held.emplace(std::move(*guard));
  }
  const std::shared_ptr<InteractionSource>& source = handler_->interaction();
  operation::Operation op(source ? &source : nullptr);
  if (gated) {
    // Set only while the gate's lock is held, as the gate has a single current interaction for all
    // calls. The guard then moves into the operation's lease, so the next gated call waits until
    // this one gives it up.
    if (const auto* scoped = op.extensions().get<operation::ScopedInteraction>()) gate_->set_current(*scoped);
    op.set_lease(operation::LegacyLease(gate_, std::move(*held)));
  }
  if (marker()) op.extensions().insert(mc::OperationMarker{});

  json::Object params;
  params.insert_or_assign("name", name);
  params.insert_or_assign("arguments", arguments);
  mc::RoundContext rounds;
  // Ends when either the operation or the caller is cancelled.
  rounds.cancel = platform::async::child_of_both(op.token(), cancel);
  // Handed over after the interaction and the marker were added, because `answer_round` passes the
  // round's extensions on to the handler.
  rounds.extensions = op.extensions();

  auto answer_round = [this, &op](const json::Object& requests,
                                  mc::RoundContext& context) -> tl::expected<json::Object, platform::Error> {
    json::Object responses;
    bool cancelled = false;
    for (const auto& member : requests) {
      const json::Value& input = member.value();
      // Once one elicitation was answered with "cancel", the members after it get the same action
      // without asking the handler. With a, b and c, where b is cancelled, a keeps its answer and
      // c is cancelled unasked.
      if (cancelled) {
        json::Object o;
        o.insert_or_assign("action", "cancel");
        responses.insert_or_assign(member.key(), json::Value(std::move(o)));
        continue;
      }
      const json::Value* method = input.find("method");
      mc::ServerRequest request{method != nullptr && method->is_string() ? method->string() : std::string(),
                                input.find("params") ? std::optional<json::Value>(*input.find("params"))
                                                     : std::nullopt};
      mc::RequestContext rc;
      // The member's key serves as the request id, and the answer is stored under that key, so the
      // server can match the two.
      rc.id = mc::RequestId{member.key()};
      if (request.params) {
        if (const json::Value* meta = request.params->find("_meta")) rc.meta = *meta;
      }
      rc.extensions = context.extensions;
      rc.cancel = op.token().child();
      rc.peer = peer();
      auto answered = handler_->handle_request(request, rc);
      if (!answered) {
        // A refused input request travels back as its JSON-RPC error.
        json::Object o;
        o.insert_or_assign("error", answered.error().to_json());
        responses.insert_or_assign(member.key(), json::Value(std::move(o)));
        continue;
      }
      if (request.method == "elicitation/create") {
        const json::Value* a = answered->find("action");
        cancelled = a != nullptr && a->is_string() && a->string() == "cancel";
      }
      responses.insert_or_assign(member.key(), std::move(*answered));
    }
    return responses;
  };

  auto exchanged = mc::call_tool_rounds(*peer(), std::move(params), rounds, answer_round);
  if (cancel.is_cancelled()) return tl::unexpected(kCancelled);  // released unfinished, no report
  // The operation learns whether the exchange succeeded. Its own failure is returned first and
  // hides an error of the exchange.
  auto finished = op.finish(exchanged.has_value());
  if (!finished) return tl::unexpected(finished.error());
  if (!exchanged) return tl::unexpected(protocol(exchanged.error()));
  return read_result(*exchanged);
}

tl::expected<protocol::ToolCallResult, McpError> NativeClient::call_tool_with_cancel(
    const std::string& name, const json::Value& arguments, const CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return tl::unexpected(kCancelled);
  // Any version but the oldest takes the rounds; a failure is then reported as a cancellation if
  // the caller's token was cancelled meanwhile.
  if (peer()->protocol_version() != "2024-11-05") {
    auto result = call_tool(name, arguments, cancel);
    if (!result && cancel.is_cancelled()) return tl::unexpected(kCancelled);
    return result;
  }
  if (!arguments.is_object()) return tl::unexpected(McpError::tool_error("Tool arguments must be an object"));
  json::Object params;
  params.insert_or_assign("name", name);
  params.insert_or_assign("arguments", arguments);
  const CancellationToken child = cancel.child();
  // Cancels the child when this function is left on any path, so the task does not go on waiting
  // for an answer nobody takes.
  auto stop = child.cancel_on_drop();
  std::shared_ptr<mc::Peer> session_peer = peer();
  // Its own task, so the cancellation notice is sent even when the caller goes.
  auto task = session_peer->runtime().spawn(
      "mcp-legacy-call",
      [session_peer, child, request = json::Value(std::move(params))]() -> tl::expected<protocol::ToolCallResult, McpError> {
        auto handle = session_peer->send_request("tools/call", request);
        auto got = handle.wait(child);
        if (!got) {
          // Tells a cancelled wait from a failed request: only the first sends the server a
          // notice, with 100 ms given to it.
          if (child.is_cancelled()) {
            handle.cancel("Cancelled", std::chrono::milliseconds{100});
            return tl::unexpected(kCancelled);
          }
          return tl::unexpected(protocol(got.error()));
        }
        const json::Value* kind = got->find("resultType");
        // "resultType" may be absent or "complete": an object with only "content" passes, one with
        // "resultType" set to "partial" is refused.
        if (!got->is_object() || got->find("content") == nullptr ||
            (kind != nullptr && !(kind->is_string() && kind->string() == "complete"))) {
          return tl::unexpected(McpError::protocol_error("Invalid legacy MCP tool response"));
        }
        return read_result(*got);
      });
  // Joins without the caller's token: a cancel reaches the task through the child, and the join
  // then lasts until the notice was handled.
  auto joined = task.join(CancellationToken::none());
  if (!joined) return tl::unexpected(protocol(joined.error()));
  return std::move(*joined);
}

}  // namespace brenvik_mcp::native
