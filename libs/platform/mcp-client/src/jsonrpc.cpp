/*
 * Converts between JSON-RPC 2.0 text and the Message variant of request, notification, response
 * and error response. parse_message tells the four apart by which members are present and moves
 * params, result and data out of the parsed tree, while write_message appends the members straight
 * to a string. Bad input comes back as a plain string that says what was wrong, and the caller
 * decides what kind of error that is.
 */
#include "platform/mcp_client/jsonrpc.hpp"

#include <utility>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace platform::mcp_client {

json::Value RequestId::to_json() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return json::Value(*n);
  return json::Value(std::get<std::string>(value));
}

// Integer 1 gives 1 and string "1" gives "1" with its quotes, so ids of different types never
// share a key.
std::string RequestId::key() const {
  // The compact text of `to_json()`, written without building the value.
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  std::string out;
  json::append_string(out, std::get<std::string>(value));
  return out;
}

json::Value RpcError::to_json() const {
  json::Object o;
  o.insert_or_assign("code", code);
  o.insert_or_assign("message", message);
  // Without data the member is left out rather than written as null.
  if (data) o.insert_or_assign("data", *data);
  return json::Value(std::move(o));
}

namespace {

// Accepts a string or a number that fits a signed 64-bit integer. Anything else, null included, is
// an error, so a caller that allows a null id must test for it first.
tl::expected<RequestId, std::string> read_id(const json::Value& v) {
  if (v.is_string()) return RequestId{v.string()};
  if (v.is_number()) {
    auto n = v.as_i64();
    if (!n) return tl::unexpected(std::string("request id is not an integer"));
    return RequestId{*n};
  }
  return tl::unexpected(std::string("request id is neither a number nor a string"));
}

// Moves the value out and leaves an emptied member behind, so it is called once, after the other
// members have been read. A params member that is null gives an engaged optional holding null, not
// nullopt.
std::optional<json::Value> take_params(json::Object& o) {
  json::Value* p = o.find("params");
  if (p == nullptr) return std::nullopt;
  return std::move(*p);
}

}  // namespace

// The order of the tests decides the type: method first, then error, then result. A message with
// both error and result is therefore read as an error response.
tl::expected<Message, std::string> parse_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected(parsed.error().message());
  json::Object* o = parsed->if_object();
  if (o == nullptr) return tl::unexpected(std::string("message is not a JSON object"));
  const json::Value* version = o->find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->string() != "2.0") {
    return tl::unexpected(std::string("message is not JSON-RPC 2.0"));
  }
  const json::Value* method = o->find("method");
  const json::Value* id = o->find("id");
  if (method != nullptr) {
    if (!method->is_string()) return tl::unexpected(std::string("method is not a string"));
    std::string name = method->string();
    // Only a missing id makes a notification. An id of null is present, so it goes on to read_id
    // and is refused.
    if (id == nullptr) return Message(Notification{std::move(name), take_params(*o)});
    auto rid = read_id(*id);
    if (!rid) return tl::unexpected(rid.error());
    return Message(Request{std::move(*rid), std::move(name), take_params(*o)});
  }
  if (json::Value* error = o->find("error")) {
    ErrorResponse out;
    // An error may come without an id or with a null one, as when the sender could not read the id
    // of the request. out.id then stays empty, and write_message turns that back into null.
    if (id != nullptr && !id->is_null()) {
      auto rid = read_id(*id);
      if (!rid) return tl::unexpected(rid.error());
      out.id = std::move(*rid);
    }
    const json::Value* code = error->find("code");
    const json::Value* message = error->find("message");
    // The integer code is required, but a missing or non-string message is tolerated and leaves
    // the default text.
    if (code == nullptr || !code->as_i64()) return tl::unexpected(std::string("error without an integer code"));
    out.error.code = *code->as_i64();
    if (message != nullptr && message->is_string()) out.error.message = message->string();
    if (json::Value* data = error->find("data")) out.error.data = std::move(*data);
    return Message(std::move(out));
  }
  // A result of null still counts as a result, because only the presence of the member is tested.
  if (json::Value* result = o->find("result")) {
    if (id == nullptr) return tl::unexpected(std::string("response without an id"));
    auto rid = read_id(*id);
    if (!rid) return tl::unexpected(rid.error());
    return Message(Response{std::move(*rid), std::move(*result)});
  }
  return tl::unexpected(std::string("message is neither a request, a notification nor a response"));
}

std::string write_message(const Message& message) {
  // Written member by member, as the compact writer writes the object
  // {"jsonrpc","id"/"method",...}, without first copying params or the result
  // into a new object.
  std::string out = R"({"jsonrpc":"2.0")";
  // Puts the comma before the member. This works because the text already starts with "jsonrpc",
  // so no member is ever the first.
  auto member = [&](std::string_view key, const json::Value& value) {
    out.push_back(',');
    json::append_string(out, key);
    out.push_back(':');
    json::append_text(out, value);
  };
  auto id = [&](const RequestId& rid) {
    out += R"(,"id":)";
    if (const auto* n = std::get_if<std::int64_t>(&rid.value)) {
      out += std::to_string(*n);
    } else {
      json::append_string(out, std::get<std::string>(rid.value));
    }
  };
  auto method = [&](const std::string& name) {
    out += R"(,"method":)";
    json::append_string(out, name);
  };
  // The last branch handles ErrorResponse, the one type not named. A type added to the variant
  // would land there too.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Request>) {
          id(m.id);
          method(m.method);
          if (m.params) member("params", *m.params);
        } else if constexpr (std::is_same_v<M, Notification>) {
          method(m.method);
          if (m.params) member("params", *m.params);
        } else if constexpr (std::is_same_v<M, Response>) {
          id(m.id);
          member("result", m.result);
        } else {
          if (m.id) {
            id(*m.id);
          } else {
            // The id is written even when unknown, since JSON-RPC 2.0 requires the member in an
            // error response.
            out += R"(,"id":null)";
          }
          member("error", m.error.to_json());
        }
      },
      message);
  out.push_back('}');
  return out;
}

}  // namespace platform::mcp_client
