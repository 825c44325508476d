#include "memory_domain/dag/node.hpp"

#include <brenvik_protocol/json_value.hpp>
#include <platform/crypto/blake3.hpp>

#include "memory_domain/state.hpp"

namespace memory_domain::dag::node {

namespace {

void append_ids(std::string& out, const std::vector<NodeId>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::write_text(out, ids[i].text());
  }
  out += ']';
}

json::Value id_values(const std::vector<NodeId>& ids) {
  json::Array array;
  array.reserve(ids.size());
  for (const NodeId& id : ids) array.emplace_back(id.text());
  return json::Value(std::move(array));
}

}  // namespace

Node Node::create(std::vector<NodeId> parents, std::string_view author, Hlc time, std::vector<NodeId> derived_from,
                  payload::Payload payload) {
  Node node;
  node.format = 1;
  node.parents = std::move(parents);
  node.author = std::string(author);
  node.time = time;
  node.derived_from = std::move(derived_from);
  node.schema = payload::schema(payload);
  node.payload = std::move(payload);
  node.id = NodeId::from_hash(node.content_hash());
  return node;
}

std::string Node::hashed_text() const {
  if (schema == 1) {
    auto payload_text = payload::write_text(payload);
    if (!payload_text) return {};
    std::string out;
    out.reserve(payload_text->size() + 128 + 48 * (parents.size() + derived_from.size()) + author.size());
    out += "{\"format\":";
    out += std::to_string(format);
    out += ",\"parents\":";
    append_ids(out, parents);
    out += ",\"author\":";
    json::write_text(out, author);
    out += ",\"time\":{\"micros\":";
    out += std::to_string(time.micros);
    out += ",\"counter\":";
    out += std::to_string(time.counter);
    out += "},\"schema\":";
    out += std::to_string(schema);
    out += ",\"derived_from\":";
    append_ids(out, derived_from);
    out += ",\"payload\":";
    out += *payload_text;
    out += '}';
    return out;
  }
  auto payload_value = payload::write_value(payload);
  if (!payload_value) return "null";
  json::Object content;
  content.reserve(7);
  content.insert_or_assign("format", json::Value(format));
  content.insert_or_assign("parents", id_values(parents));
  content.insert_or_assign("author", json::Value(author));
  content.insert_or_assign("time", json::write_value(time));
  content.insert_or_assign("schema", json::Value(schema));
  content.insert_or_assign("derived_from", id_values(derived_from));
  content.insert_or_assign("payload", std::move(*payload_value));
  return brenvik_protocol::json_value::canonical_json(json::Value(std::move(content)));
}

std::array<std::uint8_t, 32> Node::content_hash() const { return platform::crypto::blake3(hashed_text()); }

bool Node::verify() const {
  const auto hash = id.hash();
  return hash && *hash == content_hash();
}

tl::expected<std::string, json::Error> write_line(const Node& node) { return json::try_write_text(node); }

tl::expected<Node, json::Error> read_line(std::string_view line) {
  json::ParseOptions options;
  options.max_depth = state::kReadDepth;
  return json::read_text<Node>(line, options);
}

const json::Record<Node, json::kWritesCanFail>& describe(json::Tag<Node>) {
  using R = Node;
  static const json::Record<R, json::kWritesCanFail> r{
      "Node",
      {
          json::field("id", &R::id),
          json::field("format", &R::format),
          json::field("parents", &R::parents),
          json::field("author", &R::author),
          json::field("time", &R::time),
          json::field("schema", &R::schema),
          json::field("derived_from", &R::derived_from, json::defaulted, json::omit_when_empty),
          json::field("payload", &R::payload),
      }};
  return r;
}

}  // namespace memory_domain::dag::node
