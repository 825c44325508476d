/*
 * Answers what an MCP server asks of its client: ping, roots/list, sampling/createMessage and
 * elicitation/create, and counts the server's list-changed notifications. get_info builds the
 * capabilities the handler advertises, handle_request picks the answer by method name, and
 * sampling and elicitation go on to an interaction source that may be absent. Results from that
 * source are checked for shape before they are returned, and failures become RPC errors with a
 * fixed text. The catalog counters and the gate are shared objects used without a null check, so
 * both must be set.
 */
#include "brenvik_mcp/native.hpp"

#include <platform/mcp_client/transport.hpp>

namespace brenvik_mcp::native {

namespace json = platform::json;
namespace mc = platform::mcp_client;
using platform::async::CancellationToken;
using platform::async::Deadline;

namespace {

// The callers here pass fixed text and no data goes along, so the interaction source's own error
// detail does not reach the server.
mc::RpcError refusal(const char* message) { return mc::RpcError{mc::kInternalError, message, std::nullopt}; }

json::Value action(const char* what) {
  json::Object o;
  o.insert_or_assign("action", what);
  return json::Value(std::move(o));
}

// The client-capabilities record: each member the protocol knows must be an object.
bool readable_capabilities(const json::Value& caps) {
  if (!caps.is_object()) return false;
  for (const char* key : {"experimental", "extensions", "roots", "sampling", "elicitation"}) {
    // An absent member passes; one that is present with another type rejects the whole record.
    const json::Value* v = caps.find(key);
    if (v != nullptr && !v->is_object()) return false;
  }
  if (const json::Value* roots = caps.find("roots")) {
    // The loop above has already proved that roots, if present, is an object, so it can be
    // searched for a member.
    const json::Value* changed = roots->find("listChanged");
    if (changed != nullptr && !changed->is_bool()) return false;
  }
  return true;
}

// An elicitation result: "action" one of accept, decline, cancel; "content"
// and "_meta" objects when present.
bool readable_elicitation_result(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* a = v.find("action");
  if (a == nullptr || !a->is_string()) return false;
  if (a->string() != "accept" && a->string() != "decline" && a->string() != "cancel") return false;
  // Content is not tied to the action: an accept without content passes.
  for (const char* key : {"content", "_meta"}) {
    const json::Value* m = v.find(key);
    if (m != nullptr && !m->is_object()) return false;
  }
  return true;
}

// A create-message result: "role", "model" strings and a "content".
bool readable_sampling_result(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* role = v.find("role");
  const json::Value* model = v.find("model");
  // For content mere presence is enough; its shape is not examined here.
  return role != nullptr && role->is_string() && model != nullptr && model->is_string() && v.find("content") != nullptr;
}

// Matches the exact version text. An empty optional equals no string, so an unknown version and a
// missing one both give kOther.
ElicitationProtocol elicitation_protocol(const std::optional<std::string>& version) {
  if (version == "2025-06-18") return ElicitationProtocol::k20250618;
  if (version == "2025-11-25") return ElicitationProtocol::k20251125;
  return ElicitationProtocol::kOther;
}

}  // namespace

Handler::Handler(std::vector<std::string> roots, std::shared_ptr<CatalogCounters> catalog,
                 std::shared_ptr<operation::LegacyGate> gate, std::shared_ptr<InteractionSource> interaction,
                 bool legacy)
    : roots_(std::move(roots)),
      catalog_(std::move(catalog)),
      gate_(std::move(gate)),
      interaction_(std::move(interaction)),
      legacy_(legacy) {}

mc::ClientInfo Handler::get_info() const {
  json::Object caps;
  // A legacy handler does not advertise roots, yet handle_request still answers roots/list for it.
  if (!legacy_) {
    json::Object roots;
    roots.insert_or_assign("listChanged", false);
    caps.insert_or_assign("roots", json::Value(std::move(roots)));
  }
  if (interaction_) {
    json::Value elicitation = interaction_->elicitation_capabilities();
    if (elicitation.is_object() && !elicitation.object().empty()) {
      caps.insert_or_assign("elicitation", std::move(elicitation));
    }
  }
  mc::ClientInfo info;
  json::Value capabilities(std::move(caps));
  // A record that fails the check is replaced whole by an empty object; single members are not
  // repaired.
  info.capabilities = readable_capabilities(capabilities) ? std::move(capabilities) : json::Value(json::Object{});
  json::Object client;
  client.insert_or_assign("name", "ostrel");
  client.insert_or_assign("version", "0.1.0");
  info.client_info = json::Value(std::move(client));
  info.protocol_version = legacy_ ? "2024-11-05" : mc::kModernVersion;
  return info;
}

tl::expected<json::Value, mc::RpcError> Handler::handle_request(const mc::ServerRequest& request,
                                                                mc::RequestContext& context) {
  if (request.method == "ping") return json::Value(json::Object{});
  if (request.method == "sampling/createMessage") return sample(request, context);
  if (request.method == "roots/list") {
    json::Array list;
    for (const auto& root : roots_) {
      json::Object r;
      r.insert_or_assign("uri", root);
      list.push_back(json::Value(std::move(r)));
    }
    json::Object result;
    result.insert_or_assign("roots", json::Value(std::move(list)));
    return json::Value(std::move(result));
  }
  if (request.method == "elicitation/create") return elicit(request, context);
  return ClientHandler::handle_request(request, context);
}

// Passes the server's parameters to the interaction source and checks what comes back. Missing
// parameters become an empty object. The call gets a token that is never cancelled, so the
// request's own context does not interrupt it.
tl::expected<json::Value, mc::RpcError> Handler::sample(const mc::ServerRequest& request, mc::RequestContext&) {
  if (!interaction_) return tl::unexpected(refusal("Sampling is unavailable"));
  json::Value params = request.params ? *request.params : json::Value(json::Object{});
  auto sampled = interaction_->sample(std::move(params), CancellationToken::none());
  if (!sampled) return tl::unexpected(refusal("Sampling failed"));
  if (!readable_sampling_result(*sampled)) return tl::unexpected(refusal("Invalid sampling result"));
  return std::move(*sampled);
}

// Finds who can answer the question, in order: the interaction attached to this request, then the
// gate's current one, then the handler's own source. It then settles the protocol version, asks,
// and waits for the answer under a deadline.
tl::expected<json::Value, mc::RpcError> Handler::elicit(const mc::ServerRequest& request,
                                                        mc::RequestContext& context) {
  std::optional<operation::ScopedInteraction> scoped;
  if (const auto* s = context.extensions.get<operation::ScopedInteraction>()) scoped = *s;
  if (!scoped) {
    const auto* origin = context.extensions.get<mc::RequestOrigin>();
    if (origin != nullptr && origin->response_to) {
      // A question on the response stream of a call that has no way to ask.
      return action("cancel");
    }
    scoped = gate_->current();
  }
  // Nobody can be asked, which is reported as a normal decline and not as an RPC error.
  if (!scoped && !interaction_) return action("decline");

  const CancellationToken operation_token = scoped ? scoped->cancel : CancellationToken::none();
  std::optional<std::string> version;
  // A version named in the request's metadata wins over the one held by the peer; a non-string
  // value there counts as missing.
  if (context.meta) {
    const json::Value* v = context.meta->find("io.modelcontextprotocol/protocolVersion");
    if (v != nullptr && v->is_string()) version = v->string();
  }
  if (!version && context.peer) version = context.peer->protocol_version();
  const ElicitationProtocol protocol = elicitation_protocol(version);

  json::Value params = request.params ? *request.params : json::Value(json::Object{});
  if (protocol == ElicitationProtocol::k20250618 && params.is_object()) {
    // Servers of that version know no modes.
    params.object().swap_remove("mode");
  }
  const std::shared_ptr<InteractionSource>& source = scoped ? scoped->interaction : interaction_;
  auto pending = source->elicit(protocol, std::move(params));

  // This stands as the result if the operation was already cancelled; the question has been put to
  // the source by then, but its answer is not awaited.
  tl::expected<json::Value, McpError> outcome = action("cancel");
  if (!operation_token.is_cancelled()) {
    // The deadline runs on the peer's clock when there is one, so both sides of the connection
    // code measure the same time.
    const auto& clock = context.peer ? context.peer->clock() : platform::async::Clock::real();
    outcome = question::answer(std::move(pending), platform::async::child_of_both(operation_token, context.cancel),
                               Deadline::after(clock, kQuestionLimit));
  }
  if (!outcome) return tl::unexpected(refusal("Elicitation failed"));
  if (!readable_elicitation_result(*outcome)) return tl::unexpected(refusal("Invalid elicitation result"));
  return std::move(*outcome);
}

// Slots 0, 1 and 2 count tool, prompt and resource list changes. Nothing is fetched here; a reader
// sees a change by comparing counts. Other methods are ignored.
void Handler::handle_notification(const mc::Notification& notification, const mc::NotificationContext& context) {
  const std::string& m = notification.method;
  if (m == "notifications/tools/list_changed") {
    catalog_->counters[0].fetch_add(1, std::memory_order_acq_rel);
  } else if (m == "notifications/prompts/list_changed") {
    catalog_->counters[1].fetch_add(1, std::memory_order_acq_rel);
  } else if (m == "notifications/resources/list_changed") {
    catalog_->counters[2].fetch_add(1, std::memory_order_acq_rel);
  } else if (m == "notifications/elicitation/complete") {
    // Completion is passed on for this protocol version alone, and a malformed notice is dropped
    // silently, since a notification has no reply to carry an error.
    if (!context.peer || context.peer->protocol_version() != "2025-11-25") return;
    if (!notification.params || !interaction_) return;
    const json::Value* id = notification.params->find("elicitationId");
    if (id == nullptr || !id->is_string()) return;
    (void)interaction_->elicitation_completed(id->string(), CancellationToken::none());
  }
}

}  // namespace brenvik_mcp::native
