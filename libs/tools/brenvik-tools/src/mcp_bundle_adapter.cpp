/*
 * Turns a list of configured servers into bound tool sources, a flat tool list and one status
 * object per server, or into a single error text once what was opened has been closed.
 * connect_cancellable takes the servers in order: some kinds only get a status and perhaps a
 * placeholder source, a deferred start gets an unconnected source, and the rest are connected and
 * listed on the spot. Until the call succeeds, open things sit either in the Connections result or
 * in InFlight, so one failure path can pass both to cleaned_up. Connections::close is the teardown
 * for that path and for a finished result.
 */
#include "brenvik_tools/mcp/bundle.hpp"

#include <set>

#include "brenvik_tools/mcp/live.hpp"

namespace brenvik_tools::mcp::bundle {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
using live::NativeMcpToolSource;
using platform::async::CancellationToken;
using registry::live::ToolSourceBinding;

// Held, Unsupported and MissingEnv carry nothing to connect to, so they come back as an error made
// of their reason; a missing variable TOKEN gives "TOKEN is not set". Only NativeWithOauth brings
// a folder for logins. The argument is taken by value because its strings are moved out.
tl::expected<NativeTarget, std::string> into_native(Transport transport) {
  if (auto* held = std::get_if<Held>(&transport)) return tl::unexpected(std::move(held->reason));
  if (auto* unsupported = std::get_if<Unsupported>(&transport)) return tl::unexpected(std::string(unsupported->reason));
  if (auto* missing = std::get_if<MissingEnv>(&transport)) return tl::unexpected(missing->variable + " is not set");
  if (auto* plain = std::get_if<Native>(&transport)) return NativeTarget{std::move(plain->transport), std::nullopt};
  if (auto* oauth = std::get_if<NativeWithOauth>(&transport)) {
    return NativeTarget{std::move(oauth->transport), std::move(oauth->oauth_root)};
  }
  // The other kinds have returned by now, so a plain get will do. A kind without a branch above
  // would make it throw std::bad_variant_access.
  auto& legacy = std::get<LegacySse>(transport);
  return NativeTarget{native::SseTransport{std::move(legacy.url), std::move(legacy.headers)}, std::nullopt};
}

tl::expected<void, std::string> Connections::close(Connections connections, const CancellationToken& cancel) {
  // The tools go first because their wrappers share the client, and a source shuts its client down
  // only when nobody else holds it.
  connections.tools.clear();
  bool failed = false;
  for (auto& binding : connections.bindings) {
    // A failure is noted rather than returned, so the remaining sources still get closed.
    if (!binding.source->close(cancel)) failed = true;
    binding.source.reset();
  }
  connections.bindings.clear();
  connections.statuses.clear();
  if (failed) return tl::unexpected(std::string("MCP source shutdown failed"));
  return {};
}

namespace {

const std::string kStopped = "MCP setup stopped";

// SSE comes in three shapes: LegacySse itself, or an SseTransport inside Native or
// NativeWithOauth. Testing the outer kind alone would let the last two through to a deferred
// start.
bool legacy_sse(const Transport& transport) {
  if (std::holds_alternative<LegacySse>(transport)) return true;
  if (const auto* plain = std::get_if<Native>(&transport)) return std::holds_alternative<native::SseTransport>(plain->transport);
  if (const auto* oauth = std::get_if<NativeWithOauth>(&transport)) {
    return std::holds_alternative<native::SseTransport>(oauth->transport);
  }
  return false;
}

json::Value status_object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.insert_or_assign(key, value);
  return json::Value(std::move(object));
}

// The key alone counts, so {"capabilities":{"tools":{}}} offers tools even though the object is
// empty. On false, connect_cancellable skips the listing and binds a source with no tools.
bool offers_tools(const json::Value& information) {
  const json::Value* capabilities = information.is_object() ? information.find("capabilities") : nullptr;
  return capabilities != nullptr && capabilities->is_object() && capabilities->find("tools") != nullptr;
}

// What a server being set up holds until it is bound.
struct InFlight {
  // Set from a successful connect until a source has taken the client over.
  std::shared_ptr<native::NativeClient> session;
  // Set from the projection of the catalog until the binding is stored in the result, which then
  // answers for closing it.
  std::shared_ptr<NativeMcpToolSource> source;
};

// Closes what the failed call opened; the text, with the suffix when some of
// it could not be closed.
std::string cleaned_up(std::string failure, Connections done, InFlight in_flight) {
  bool complete = static_cast<bool>(Connections::close(std::move(done)));
  if (in_flight.source) {
    // The source counts the holders of its client, so a second reference kept here would make its
    // close report active consumers.
    in_flight.session.reset();
    // The token of the set-up may be what ended the call; with it cancelled, the source could fail
    // to get its state lock and leave the client open.
    if (!in_flight.source->close(CancellationToken::none())) complete = false;
  } else if (in_flight.session) {
    // Closing consumes the client by value, so it is moved out of the shared pointer, which only
    // the sole holder may do. With another holder the session is left to that one and the cleanup
    // counts as incomplete.
    if (in_flight.session.use_count() == 1) {
      native::NativeClient last = std::move(*in_flight.session);
      in_flight.session.reset();
      if (!native::NativeClient::close(std::move(last))) complete = false;
    } else {
      complete = false;
    }
  }
  if (!complete) failure += "; MCP cleanup did not complete";
  return failure;
}

}  // namespace

// All or nothing: the first failure ends the call. Without defer_start, Unsupported and MissingEnv
// servers get a status but no binding, so statuses and bindings cannot be paired by index.
tl::expected<Connections, std::string> connect_cancellable(platform::async::RuntimeHandle runtime,
                                                           std::vector<Server> servers,
                                                           const std::vector<std::string>& roots,
                                                           const CancellationToken& cancel, bool defer_start,
                                                           const std::string& legacy_sse_reason,
                                                           std::shared_ptr<registry::aliases::McpAliasAuthority> aliases) {
  Connections done;
  InFlight in_flight;
  std::set<std::string, std::less<>> seen;
  // Moves done and in_flight away, so its result has to be returned at once and neither may be
  // read afterwards.
  auto fail = [&](std::string text) -> tl::unexpected<std::string> {
    return tl::unexpected(cleaned_up(std::move(text), std::move(done), std::move(in_flight)));
  };

  for (auto& server : servers) {
    if (cancel.is_cancelled()) return fail(kStopped);
    // Names become identities, so a repeat would give two sources the same one. The check comes
    // before the kind is looked at: for servers a, b, a the third fails even if the first was
    // held, and both earlier sources are closed.
    if (server.name.empty() || !seen.insert(server.name).second) {
      return fail("MCP server names must be nonempty and unique");
    }
    const std::string identity = "mcp__" + server.name;
    const std::string& label = server.label.empty() ? server.name : server.label;

    if (auto* held = std::get_if<Held>(&server.transport)) {
      done.statuses.push_back(status_object({{"name", json::Value(server.name)},
                                             {"status", json::Value(std::string(held->status))},
                                             {"reason", json::Value(held->reason)}}));
      done.bindings.push_back(
          ToolSourceBinding::create(NativeMcpToolSource::held(runtime, server.name, held->status, held->reason)));
      continue;
    }
    const bool unsupported = std::holds_alternative<Unsupported>(server.transport);
    // An SSE transport is turned away only for a deferred start, with the caller's reason. Without
    // defer_start the same server goes on to a real connection below.
    if (unsupported || (defer_start && legacy_sse(server.transport))) {
      const std::string reason =
          unsupported ? std::string(std::get<Unsupported>(server.transport).reason) : legacy_sse_reason;
      done.statuses.push_back(status_object(
          {{"name", json::Value(server.name)}, {"status", json::Value("not_supported")}, {"reason", json::Value(reason)}}));
      if (defer_start) {
        done.bindings.push_back(
            ToolSourceBinding::create(NativeMcpToolSource::held(runtime, server.name, "not_supported", reason)));
      }
      continue;
    }
    if (auto* missing = std::get_if<MissingEnv>(&server.transport)) {
      done.statuses.push_back(status_object({{"name", json::Value(server.name)},
                                             {"status", json::Value("missing_env")},
                                             {"missing", json::Value(missing->variable)},
                                             {"reason", json::Value(missing->variable)}}));
      if (defer_start) {
        done.bindings.push_back(ToolSourceBinding::create(
            NativeMcpToolSource::missing_environment(runtime, server.name, missing->variable)));
      }
      continue;
    }

    auto target = into_native(std::move(server.transport));
    if (!target) return fail(target.error());  // not reached: the kinds above are handled
    auto& [transport, oauth_root] = *target;

    // Nothing is contacted here; the source connects on a later refresh. The aliases argument is
    // not used on this path: the source must get its authority through set_alias_authority before
    // it can refresh.
    if (defer_start) {
      auto source = NativeMcpToolSource::with_oauth_root(
          NativeMcpToolSource::deferred(runtime, std::move(transport), identity, roots, nullptr, server.always_loaded),
          std::move(oauth_root));
      done.bindings.push_back(ToolSourceBinding::create(std::move(source)));
      done.statuses.push_back(status_object({{"name", json::Value(server.name)}, {"status", json::Value("not_started")}}));
      continue;
    }

    native::ConnectOptions options;
    options.roots = roots;
    options.oauth_folder = std::move(oauth_root);
    auto connected = native::NativeClient::connect_with_oauth(runtime, options, transport, cancel);
    if (!connected) {
      // A connection that ended because the set-up was stopped is no fault of the server.
      if (cancel.is_cancelled()) return fail(kStopped);
      return fail("Unable to connect MCP server " + label);
    }
    // Stored before the cancellation check, so that from here on fail closes the session.
    in_flight.session = std::make_shared<native::NativeClient>(std::move(*connected));
    if (cancel.is_cancelled()) return fail(kStopped);

    auto information = in_flight.session->information();
    if (!information) return fail("Unable to read MCP server information");
    done.statuses.push_back(status_object({{"name", json::Value(server.name)}, {"negotiated", *information}}));
    // Read before the listing. A change announced while the catalog is being read then leaves this
    // number behind the client's, and the next refresh lists again.
    const std::uint64_t revision = std::get<0>(in_flight.session->catalog_revision());

    information = in_flight.session->information();
    if (!information) return fail("Unable to read MCP server information");
    std::vector<json::Value> catalog;
    if (offers_tools(*information)) {
      auto listed = in_flight.session->tool_catalog(cancel);
      // The token first: a cancellation seen with a finished catalog wins.
      if (cancel.is_cancelled()) return fail(kStopped);
      if (!listed) return fail("Unable to discover MCP tools from " + label);
      catalog = std::move(*listed);
    }

    // in_flight keeps its reference until the source exists, so a failed projection still leaves
    // the session for cleaned_up to close.
    auto source = NativeMcpToolSource::from_catalog(runtime, in_flight.session, identity, revision, catalog, aliases);
    if (!source) return fail("Unable to project MCP tool catalog");
    in_flight.source = std::move(*source);
    in_flight.session.reset();

    auto tools = in_flight.source->snapshot(cancel);
    if (cancel.is_cancelled()) return fail(kStopped);
    if (!tools) return fail("Unable to read MCP tool catalog");
    // The binding is made before the loop moves the tools out; the other way round it would
    // receive null pointers.
    done.bindings.push_back(ToolSourceBinding::create(in_flight.source, *tools));
    for (auto& tool : *tools) done.tools.push_back(std::move(tool));
    // Left set, a failure on the next server would close this source a second time and drop that
    // server's new session without closing it.
    in_flight.source.reset();
  }

  // Unique server names do not rule out equal tool ids, so ids are compared over all servers and
  // within each one. Deferred sources add nothing to done.tools and are not covered.
  std::set<std::string, std::less<>> ids;
  for (const auto& tool : done.tools) {
    if (!ids.insert(tool->id()).second) return fail("MCP servers expose colliding tool identities");
  }
  if (cancel.is_cancelled()) return fail(kStopped);
  return done;
}

}  // namespace brenvik_tools::mcp::bundle
