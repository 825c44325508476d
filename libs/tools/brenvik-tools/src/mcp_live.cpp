/*
 * Keeps the tools of one server usable for as long as its source lives: connecting on demand,
 * listing again when the catalog revision moves, retrying after failures and shutting down.
 * NativeMcpToolSource answers the registry, and its calls share one locked State. ConnectionPlan
 * does the connecting and listing from a copy of the settings and changes only the State handed to
 * it, so the background task can run without a reference to the source. Sources from deferred are
 * aliased, back off and retry, and need set_alias_authority before their first refresh; those from
 * create or from_catalog start with a live client and do not retry.
 */
#include "brenvik_tools/mcp/live.hpp"

#include <algorithm>

#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/log/log.hpp>

#include "brenvik_tools/mcp.hpp"
#include "brenvik_tools/registry/aliases.hpp"

namespace brenvik_tools::mcp::live {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
namespace native_oauth = brenvik_mcp::native_oauth;
using brenvik_mcp::McpError;
using brenvik_tools_core::ToolError;
using platform::async::CancellationToken;
using platform::async::Deadline;
using registry::live::ToolSourceStatus;

namespace {

const platform::log::Logger kLiveLog{"brenvik_tools::mcp::live"};

// What model endpoints accept as a function name.
bool portable_tool_name(std::string_view id) {
  // 64 characters pass and 65 do not. The empty check is needed because all_of is true for an
  // empty range.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Null for a transport without a URL; refresh then skips reading the login state, and discover
// cannot look for a newer login. The pointer leads into the argument and must not outlive it.
const std::string* transport_url(const native::NativeTransport& transport) {
  if (const auto* http = std::get_if<native::HttpTransport>(&transport)) return &http->url;
  if (const auto* sse = std::get_if<native::SseTransport>(&transport)) return &sse->url;
  return nullptr;
}

// When this is false, refresh projects an empty catalog, which also removes tools listed earlier.
bool announces_tools(const json::Value& information) {
  const json::Value* capabilities = information.is_object() ? information.find("capabilities") : nullptr;
  return capabilities != nullptr && capabilities->is_object() && capabilities->find("tools") != nullptr;
}

}  // namespace

// Takes the attempts already made: 1 gives 1000 ms, 2 gives 2000, 3 gives 4000, and from 6 on
// 32000 is cut to 30000, as long as kMaxAttempts is not reached. At that limit there is no value,
// which ends the retrying. Zero is treated like 1, so the subtraction cannot wrap around.
std::optional<std::chrono::milliseconds> retry_delay(std::uint8_t attempts) {
  if (attempts >= kMaxAttempts) return std::nullopt;
  const unsigned exponent = std::min<unsigned>(attempts == 0 ? 0 : attempts - 1u, 5u);
  return std::chrono::milliseconds(std::min<std::int64_t>(std::int64_t{1000} << exponent, 30000));
}

// One unreadable entry or one refused alias fails the whole catalog, and since the list is built
// apart from any State, the caller's earlier tools stay as they were. With an authority the tool
// takes the alias as its id; without one, a tool whose own id is not portable is skipped and the
// rest go on.
tl::expected<ToolList, ToolError> project_catalog(const std::shared_ptr<native::NativeClient>& client,
                                                  const std::string& identity, const std::vector<json::Value>& catalog,
                                                  const std::shared_ptr<registry::aliases::McpAliasAuthority>& authority) {
  const std::string server = server_of(identity);
  ToolList out;
  out.reserve(catalog.size());
  for (const json::Value& entry : catalog) {
    auto record = brenvik_mcp::protocol::read_tool(entry);
    if (!record) return tl::unexpected(ToolError::json(record.error()));
    std::optional<std::string> alias;
    if (authority) {
      auto named = authority->name(server, record->name);
      if (!named) return tl::unexpected(named.error());
      alias = std::move(*named);
    }
    // Copied because the next statement moves the record into the wrapper, and the warning below
    // still needs the name.
    const std::string tool_name = record->name;
    auto wrapper = std::make_shared<NativeMcpToolWrapper>(client, std::move(*record), identity);
    if (alias) {
      wrapper->set_id(std::move(*alias));
    } else if (!portable_tool_name(wrapper->id())) {
      kLiveLog.warn("MCP tool left out: its name is not accepted by model endpoints",
                    {{"server", server}, {"tool", tool_name}});
      continue;
    }
    wrapper->set_catalog_entry(entry);
    out.push_back(std::move(wrapper));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The plan.

ToolError ConnectionPlan::request_error(State& state, const McpError& error, std::string_view text) const {
  // Besides building the error it decides needs_login, which failed reads to choose between
  // waiting for a login and retrying. Without an oauth_root there is no login to wait for, so even
  // AuthRequired counts as an ordinary failure. With one, a challenge with status 401 or 403 asks
  // for a login and a challenge with another status does not.
  if (!oauth_root) {
    state.needs_login = false;
  } else {
    state.needs_login = error.kind() == McpError::Kind::AuthRequired ||
                        (error.kind() == McpError::Kind::AuthChallenge && (error.status() == 401 || error.status() == 403));
  }
  return ToolError::execution_failed(text);
}

// Takes the state back to unconnected; the caller holds the lock and has needs_login up to date.
// Restoring pending_transport makes the next refresh connect anew. The revision must go together
// with the tools: a new session that happened to report the same number would otherwise skip the
// listing and leave the source empty.
void ConnectionPlan::failed(State& state, std::string message) const {
  state.last_error = std::move(message);
  state.tools.clear();
  state.client.reset();
  state.pending_transport = transport;
  state.catalog_revision.reset();
  state.retry_at.reset();
  // A server that waits for a login gets no retry time, since only discover can restart it.
  // Otherwise two attempts made put the next one 2 seconds from now, and at kMaxAttempts retry_at
  // stays empty.
  if (!state.needs_login) {
    if (auto delay = retry_delay(state.attempts)) state.retry_at = runtime.clock().now() + *delay;
  }
  state.changes->notify_waiters();
}

// Connects if a transport is pending, then lists if the client's revision differs from the stored
// one. The caller holds the state lock throughout, so other users of the source wait while the
// server answers. An error can leave a connected client without a new catalog; guarded_attempt
// clears that through failed, while a plain source keeps its client and its old tools.
tl::expected<void, ToolError> ConnectionPlan::refresh(State& state, const CancellationToken& cancel) const {
  if (uses_source_aliases && !alias_authority) {
    return tl::unexpected(ToolError::validation("V2 MCP source must be attached to its tool registry"));
  }
  if (state.pending_transport) {
    if (oauth_root) {
      if (const std::string* url = transport_url(*state.pending_transport)) {
        // Read before connecting. If the server then asks for a login, discover compares this
        // value with the one on record, and a login saved in the meantime counts as new.
        auto revision = native_oauth::login_revision(runtime, *oauth_root, *url, cancel);
        if (!revision) return tl::unexpected(ToolError::execution_failed("Unable to read MCP login state"));
        state.login_revision = std::move(*revision);
      }
    }
    native::ConnectOptions options;
    options.roots = roots;
    options.oauth_folder = oauth_root;
    options.interaction = interaction;
    auto connected = native::NativeClient::connect_with_oauth(runtime, options, *state.pending_transport, cancel);
    if (!connected) return tl::unexpected(request_error(state, connected.error(), "Unable to connect MCP server"));
    connected->set_marker(uses_source_aliases);
    state.client = std::make_shared<native::NativeClient>(std::move(*connected));
    // Dropped only after success, so that a failed connect still has its transport for another
    // try.
    state.pending_transport.reset();
  }
  if (!state.client) return tl::unexpected(ToolError::execution_failed("MCP client is unavailable"));

  const std::shared_ptr<native::NativeClient> client = state.client;
  // Taken before the listing and stored after it, so a change during the listing leaves the two
  // unequal and causes another one. An empty stored revision equals no number, which makes the
  // first refresh list.
  const std::uint64_t revision = std::get<0>(client->catalog_revision());
  if (state.catalog_revision == revision) return {};

  auto information = client->information();
  if (!information) return tl::unexpected(ToolError::execution_failed("Unable to read MCP server information"));
  std::vector<json::Value> catalog;
  if (announces_tools(*information)) {
    if (uses_source_aliases) {
      auto listed = client->tool_catalog(cancel);
      if (!listed) return tl::unexpected(request_error(state, listed.error(), "Unable to refresh MCP tool catalog"));
      catalog = std::move(*listed);
    } else {
      // A plain source lives as long as its conversation: a server that
      // fails or stalls its re-list keeps its tools rather than stopping
      // every later turn, and the next announced change tries again.
      const CancellationToken bounded = cancel.child();
      platform::async::RuntimeHandle tasks = runtime;
      // The limit cancels only the child token: a timeout ends the listing without cancelling the
      // caller, while a cancelled caller still reaches the listing through the child.
      auto limit = tasks.spawn("mcp-relist-limit", [bounded, clock = &runtime.clock()](const CancellationToken& t) {
        if (platform::async::sleep_for(*clock, kRelistLimit, t)) bounded.cancel();
      });
      auto listed = client->tool_catalog(bounded);
      // Stopped and joined before going on, so the task and the clock pointer it captured do not
      // outlive this step.
      limit.abort();
      (void)limit.join(CancellationToken::none());
      if (!listed) {
        // The listing fails in the same way for a timeout, a server error and a stop by the
        // caller; the outer token tells the last apart. A stop leaves the stored revision alone,
        // so the next refresh lists again.
        if (cancel.is_cancelled()) return tl::unexpected(ToolError::cancelled());
        kLiveLog.warn("MCP tool catalog could not be listed again; keeping the previous tools",
                      {{"server", server_of(identity)}});
        // Without this, later refreshes would still find unequal revisions and could each wait up
        // to kRelistLimit again.
        state.catalog_revision = revision;
        return {};
      }
      catalog = std::move(*listed);
    }
  }
  // The state changes only once the whole catalog is projected, so an error here leaves tools and
  // revision matching each other.
  auto projected = project_catalog(client, identity, catalog, alias_authority);
  if (!projected) return tl::unexpected(projected.error());
  state.tools = std::move(*projected);
  state.catalog_revision = revision;
  return {};
}

// Puts the attempt count and the backoff around refresh. Before retry_at, or with the attempts
// used up, it repeats the last error without contacting the server. It does not look at
// needs_login, so callers settle that first, and they hold the state lock.
tl::expected<void, ToolError> ConnectionPlan::guarded_attempt(State& state, const CancellationToken& cancel) const {
  const auto now = runtime.clock().now();
  if (state.attempts >= kMaxAttempts || (state.retry_at && *state.retry_at > now)) {
    return tl::unexpected(ToolError::execution_failed(state.last_error.value_or("MCP server is unavailable")));
  }
  state.retry_at.reset();
  // Counted before the call, so failed sees this attempt too: the first failure finds 1 and waits
  // 1000 ms.
  ++state.attempts;
  auto refreshed = refresh(state, cancel);
  if (refreshed) {
    state.last_error.reset();
    state.needs_login = false;
    state.attempts = 0;
    state.retry_at.reset();
    // Wakes run, which may be waiting for an old retry time, so that it watches the new client
    // instead.
    state.changes->notify_waiters();
    return {};
  }
  // This drops a live client and its tools even when only the listing failed, unlike the plain
  // path in refresh, which keeps both.
  failed(state, refreshed.error().message());
  return refreshed;
}

// Body of the background task. It alternates between watching an open connection for its end and
// waiting for the next retry time, and it stops on cancellation, on a needed login, or when
// neither client nor retry time is left. The lock is not held while waiting, so what was read
// before a wait is checked again after it.
void ConnectionPlan::run(const std::shared_ptr<StateLock>& state, const CancellationToken& cancel) const {
  std::shared_ptr<platform::async::Notify> changes;
  {
    auto locked = state->lock(cancel);
    if (!locked) return;
    changes = (*locked)->changes;
  }
  for (;;) {
    // Registered before looking, so a change made in between still wakes us.
    auto changed = changes->notified_op();
    std::optional<platform::async::SteadyTime> retry_at;
    std::shared_ptr<native::NativeClient> client;
    {
      auto locked = state->lock(cancel);
      if (!locked) return;
      if ((*locked)->needs_login) return;
      retry_at = (*locked)->retry_at;
      client = (*locked)->client;
    }
    // Reached when the attempts are used up or the source has been closed. A later refresh of the
    // source starts a new task.
    if (!retry_at && !client) return;
    if (!retry_at) {
      auto closed = client->transport_closed_op();
      auto which = platform::async::select(cancel, Deadline::never(), closed, changed);
      if (!which) return;
      // The index follows the order of the operations passed to select: 0 is the closed
      // connection, 1 is a change, which only leads to another look.
      if (*which == 0) {
        auto locked = state->lock(cancel);
        if (!locked) return;
        // The client may have been replaced while this task waited for the lock, and the end of an
        // old connection must not tear down its successor. After a success attempts is 0, so the
        // first reconnect is due in 1000 ms.
        if ((*locked)->client == client) failed(**locked, "MCP server connection closed");
      }
      continue;
    }
    auto which = platform::async::select(cancel, Deadline::at(runtime.clock(), *retry_at), changed);
    if (which) continue;  // a change: look again
    // In this wait the timeout is the signal to go on and try; another error, such as
    // cancellation, ends the task.
    if (which.error() != platform::async::WaitError::kTimedOut) return;
    auto locked = state->lock(cancel);
    if (!locked) return;
    if ((*locked)->needs_login) return;
    // Another caller may have made an attempt while this one waited for the lock. A different
    // time, or none, means this wake-up is out of date.
    if ((*locked)->retry_at != retry_at) continue;
    (void)guarded_attempt(**locked, cancel);
  }
}

// ---------------------------------------------------------------------------
// The source.

NativeMcpToolSource::NativeMcpToolSource(platform::async::RuntimeHandle runtime, std::string identity,
                                         std::string server_name, bool uses_source_aliases, bool always_loaded)
    : runtime_(std::move(runtime)),
      identity_(std::move(identity)),
      server_name_(std::move(server_name)),
      state_(std::make_shared<StateLock>()),
      uses_source_aliases_(uses_source_aliases),
      always_loaded_(always_loaded) {}

NativeMcpToolSource::~NativeMcpToolSource() = default;

// Wraps a client that is already connected. The source is not aliased and has no selection, so
// snapshot hands out its whole tool list, and the tools keep their own ids.
std::shared_ptr<NativeMcpToolSource> NativeMcpToolSource::create(platform::async::RuntimeHandle runtime,
                                                                 std::shared_ptr<native::NativeClient> client,
                                                                 std::string identity, std::uint64_t catalog_revision,
                                                                 std::vector<brenvik_mcp::protocol::McpTool> tools) {
  // Worked out first, because the constructor call moves identity away.
  std::string server = server_of(identity);
  std::shared_ptr<NativeMcpToolSource> source(
      new NativeMcpToolSource(std::move(runtime), std::move(identity), std::move(server), false, false));
  // The source was made a moment ago and nobody else knows it, so the lock is free and the result
  // is used unchecked.
  auto locked = source->state_->try_lock();
  State& state = **locked;
  for (auto& tool : tools) state.tools.push_back(std::make_shared<NativeMcpToolWrapper>(client, std::move(tool), source->identity_));
  state.client = std::move(client);
  state.catalog_revision = catalog_revision;
  return source;
}

// Projects before building the source, so a bad catalog leaves nothing to undo here. create gets
// an empty list and the projected tools are put in afterwards, since only they carry the aliases.
// catalog_revision should be the number read before the catalog was listed, or a change in between
// goes unnoticed.
tl::expected<std::shared_ptr<NativeMcpToolSource>, ToolError> NativeMcpToolSource::from_catalog(
    platform::async::RuntimeHandle runtime, std::shared_ptr<native::NativeClient> client, std::string identity,
    std::uint64_t catalog_revision, const std::vector<json::Value>& catalog,
    std::shared_ptr<registry::aliases::McpAliasAuthority> aliases) {
  auto projected = project_catalog(client, identity, catalog, aliases);
  if (!projected) return tl::unexpected(projected.error());
  auto source = create(std::move(runtime), std::move(client), std::move(identity), catalog_revision, {});
  // A re-list names the new tools through the same authority.
  if (aliases) source->authority_ = std::move(aliases);
  auto locked = source->state_->try_lock();
  if (!locked) return tl::unexpected(ToolError::execution_failed("MCP catalog initialization is busy"));
  (*locked)->tools = std::move(*projected);
  return source;
}

// Only stores the settings. The transport is kept twice: connecting uses up pending_transport,
// while transport_ remains so that failed and discover can set it again.
std::shared_ptr<NativeMcpToolSource> NativeMcpToolSource::deferred(
    platform::async::RuntimeHandle runtime, native::NativeTransport transport, std::string identity,
    std::vector<std::string> roots, std::shared_ptr<native::InteractionSource> interaction, bool always_loaded) {
  std::string server = server_of(identity);
  std::shared_ptr<NativeMcpToolSource> source(
      new NativeMcpToolSource(std::move(runtime), std::move(identity), std::move(server), true, always_loaded));
  source->roots_ = std::move(roots);
  source->interaction_ = std::move(interaction);
  auto locked = source->state_->try_lock();
  (*locked)->pending_transport = transport;
  // An empty selection means that no tool has been chosen yet, so snapshot returns nothing and
  // does not connect. No selection at all, as for always_loaded, means every tool is wanted.
  if (!always_loaded) (*locked)->selection.emplace();
  source->transport_ = std::move(transport);
  return source;
}

// Has to come before the first refresh: plans copy the folder when they are made, and a running
// retry task would keep the old value.
std::shared_ptr<NativeMcpToolSource> NativeMcpToolSource::with_oauth_root(std::shared_ptr<NativeMcpToolSource> source,
                                                                          std::optional<std::filesystem::path> oauth_root) {
  source->oauth_root_ = std::move(oauth_root);
  return source;
}

// A source that cannot connect: fixed_status_ turns refresh into a no-op and keeps the retry task
// from starting. It is marked as aliased because discovery_status reports nothing for a plain
// source. The remedy names the variable.
std::shared_ptr<NativeMcpToolSource> NativeMcpToolSource::missing_environment(platform::async::RuntimeHandle runtime,
                                                                              const std::string& server,
                                                                              std::string variable) {
  std::shared_ptr<NativeMcpToolSource> source(new NativeMcpToolSource(std::move(runtime), "mcp__" + server, server, true, false));
  source->fixed_status_ =
      FixedStatus{"missing_env", variable + " is not set", ToolSourceStatus::EnvironmentVariable{variable}};
  (*source->state_->try_lock())->selection.emplace();
  return source;
}

// Works like missing_environment but takes its code and message from the caller and offers no
// remedy.
std::shared_ptr<NativeMcpToolSource> NativeMcpToolSource::held(platform::async::RuntimeHandle runtime,
                                                               const std::string& server, std::string_view code,
                                                               std::string message) {
  std::shared_ptr<NativeMcpToolSource> source(new NativeMcpToolSource(std::move(runtime), "mcp__" + server, server, true, false));
  source->fixed_status_ = FixedStatus{code, std::move(message), ToolSourceStatus::NoRemedy{}};
  (*source->state_->try_lock())->selection.emplace();
  return source;
}

// The plan is a copy, so an authority set later is not seen by one already made. Reading the
// authority takes authority_mutex_, which the caller must therefore not hold.
ConnectionPlan NativeMcpToolSource::connection_plan() const {
  return ConnectionPlan{runtime_, identity_, roots_, oauth_root_, transport_, interaction_, alias_authority(),
                        uses_source_aliases_};
}

// Called with the state lock held. A plain source refreshes directly and gets the error as it is;
// an aliased one goes through the attempt limit.
tl::expected<void, ToolError> NativeMcpToolSource::refresh(State& state, const CancellationToken& cancel) {
  if (fixed_status_) return {};
  const ConnectionPlan plan = connection_plan();
  if (!uses_source_aliases_) return plan.refresh(state, cancel);
  auto result = plan.guarded_attempt(state, cancel);
  // The task is started after a success too, because it also watches the connection for its end.
  // With a login needed it would stop at once, so it is not started.
  if (!state.needs_login) {
    if (auto started = start_retry(); !started) return started;
  }
  return result;
}

// Keeps at most one live task per source: check and start happen under retry_mutex_, so two
// callers cannot both start one, and a finished task is replaced.
tl::expected<void, ToolError> NativeMcpToolSource::start_retry() {
  if (fixed_status_ || !uses_source_aliases_) return {};
  std::lock_guard lock(retry_mutex_);
  if (retry_ && !retry_->handle.is_finished()) return {};
  const CancellationToken own;
  // Captures the plan and the shared state but not this, so the task does not depend on the source
  // staying alive.
  auto handle = runtime_.spawn("mcp-retry", own, [plan = connection_plan(), state = state_](const CancellationToken& t) {
    plan.run(state, t);
  });
  if (retry_) retry_->handle.abort();
  retry_.emplace(RetryTask{std::move(handle), own.cancel_on_drop()});
  return {};
}

bool NativeMcpToolSource::retry_running() const {
  std::lock_guard lock(retry_mutex_);
  return retry_ && !retry_->handle.is_finished();
}

std::shared_ptr<registry::aliases::McpAliasAuthority> NativeMcpToolSource::alias_authority() const {
  std::lock_guard lock(authority_mutex_);
  return authority_;
}

// Can be set once. The same authority again is accepted, but another is refused, since tools
// already projected carry aliases from the first.
tl::expected<void, ToolError> NativeMcpToolSource::set_alias_authority(
    std::shared_ptr<registry::aliases::McpAliasAuthority> authority) {
  std::lock_guard lock(authority_mutex_);
  if (authority_) {
    if (authority_ == authority) return {};
    return tl::unexpected(ToolError::validation("MCP alias authority already assigned"));
  }
  authority_ = std::move(authority);
  return {};
}

std::optional<std::string> NativeMcpToolSource::discovery_server() const {
  if (!uses_source_aliases_) return std::nullopt;
  return server_name_;
}

bool NativeMcpToolSource::may_discover(std::string_view alias) const {
  return uses_source_aliases_ && registry::aliases::McpAliasAuthority::matches_server(alias, server_name_);
}

// The first match wins. A needed login is tested before the errors because failed stores
// last_error in that case too. An error with a retry time reads "retrying"; the same error without
// one, as when the attempts are used up, reads "failed". No value means a plain source or a
// cancelled wait for the lock.
std::optional<ToolSourceStatus> NativeMcpToolSource::discovery_status(const CancellationToken& token) {
  if (!uses_source_aliases_) return std::nullopt;
  if (fixed_status_) return ToolSourceStatus{fixed_status_->code, fixed_status_->message, fixed_status_->remedy};
  auto locked = state_->lock(token);
  if (!locked) return std::nullopt;
  const State& state = **locked;
  if (state.needs_login) return ToolSourceStatus{"needs_login", state.last_error, ToolSourceStatus::SignIn{}};
  if (!state.retry_at) {
    if (state.last_error) return ToolSourceStatus{"failed", state.last_error, ToolSourceStatus::NoRemedy{}};
    if (state.catalog_revision) return ToolSourceStatus{"ready", std::nullopt, ToolSourceStatus::NoRemedy{}};
    return ToolSourceStatus{"not_started", std::nullopt, ToolSourceStatus::NoRemedy{}};
  }
  return ToolSourceStatus{"retrying", state.last_error, ToolSourceStatus::NoRemedy{}};
}

// Gives the tools to offer now. If the refresh fails, an aliased source returns an empty list and
// leaves the reason to discovery_status, while a plain source returns the error.
tl::expected<ToolList, ToolError> NativeMcpToolSource::snapshot(const CancellationToken& token) {
  auto locked = state_->lock(token);
  if (!locked) return tl::unexpected(ToolError::cancelled());
  State& state = **locked;
  // An open client counts as wanted even with nothing selected, so its catalog is kept up to date;
  // the filter below then still yields an empty list.
  const bool wanted = state.client || !state.selection || !state.selection->empty();
  if (state.needs_login || !wanted) return ToolList{};
  if (auto refreshed = refresh(state, token); !refreshed) {
    if (uses_source_aliases_) return ToolList{};
    return tl::unexpected(refreshed.error());
  }
  if (!state.selection) return state.tools;
  ToolList out;
  for (const auto& tool : state.tools) {
    // A chosen tool that has left the catalog is passed over but stays in the selection, so it
    // appears again if the server brings it back.
    if (state.selection->contains(tool->id())) out.push_back(tool);
  }
  return out;
}

// Returns the whole catalog whatever is selected, connects if needed, and reports errors where an
// aliased snapshot would hide them. While a login is needed, it contacts the server only if the
// login on record differs from the one read before the failed connect.
tl::expected<ToolList, ToolError> NativeMcpToolSource::discover(const CancellationToken& token) {
  auto locked = state_->lock(token);
  if (!locked) return tl::unexpected(ToolError::cancelled());
  State& state = **locked;
  if (state.needs_login) {
    const ToolError required = ToolError::execution_failed("MCP authentication required");
    const std::string* url = transport_ ? transport_url(*transport_) : nullptr;
    if (!oauth_root_ || url == nullptr) return tl::unexpected(required);
    auto current = native_oauth::login_revision(runtime_, *oauth_root_, *url, token);
    if (!current || !current->has_record) return tl::unexpected(required);
    const auto& before = state.login_revision;
    const bool unchanged = before.has_record && before.revision == current->revision;
    if (unchanged) return tl::unexpected(required);
    // Signed in since: start over.
    state.needs_login = false;
    // The backoff has to go as well, or guarded_attempt would refuse the new try until retry_at,
    // or altogether once kMaxAttempts was reached.
    state.retry_at.reset();
    state.attempts = 0;
    state.client.reset();
    state.pending_transport = transport_;
  }
  if (auto refreshed = refresh(state, token); !refreshed) return tl::unexpected(refreshed.error());
  return state.tools;
}

// Adds to the selection and removes nothing. Names are checked against the current tools, so
// discover has to succeed first; unknown names are dropped silently, and success does not prove
// that a name was added.
tl::expected<void, ToolError> NativeMcpToolSource::select(std::span<const std::string> names,
                                                          const CancellationToken& token) {
  auto locked = state_->lock(token);
  if (!locked) return {};
  State& state = **locked;
  if (!state.selection) return {};
  std::set<std::string> known;
  for (const auto& tool : state.tools) known.insert(tool->id());
  for (const auto& name : names) {
    if (known.contains(name)) state.selection->insert(name);
  }
  return {};
}

// Ends the retry task, empties the state and then shuts the client down, in that order. The task
// holds its own reference to the client while watching it and could connect again, so it has to be
// gone before the holders are counted.
tl::expected<void, ToolError> NativeMcpToolSource::close(const CancellationToken& token) {
  std::optional<RetryTask> task;
  {
    std::lock_guard lock(retry_mutex_);
    task = std::move(retry_);
    retry_.reset();
  }
  if (task) {
    // Joined before the state lock is taken, because run takes that lock itself and waiting for it
    // with the lock held could block both.
    task->handle.abort();
    (void)task->handle.join(CancellationToken::none());
  }
  std::shared_ptr<native::NativeClient> client;
  {
    auto locked = state_->lock(token);
    if (!locked) return tl::unexpected(ToolError::cancelled());
    State& state = **locked;
    state.pending_transport.reset();
    state.tools.clear();
    // With no client and an empty selection, later snapshots return an empty list instead of
    // trying to refresh.
    state.selection.emplace();
    state.retry_at.reset();
    state.attempts = 0;
    // Moved out so that the shutdown runs without the lock.
    client = std::move(state.client);
    state.client.reset();
  }
  if (!client) return {};
  // The source's own tools were cleared above, so a count of 1 means no one else uses the session.
  // One tool still held by a caller makes it at least 2, and closing is then refused with the
  // error below.
  if (client.use_count() == 1) {
    native::NativeClient last = std::move(*client);
    client.reset();
    if (!native::NativeClient::close(std::move(last))) {
      return tl::unexpected(ToolError::execution_failed("MCP shutdown failed"));
    }
    return {};
  }
  // Tools held elsewhere keep the session; the last of them ends it.
  return tl::unexpected(ToolError::execution_failed("MCP client still has active consumers"));
}

}  // namespace brenvik_tools::mcp::live
