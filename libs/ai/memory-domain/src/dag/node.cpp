/*
 * Builds ledger nodes, gives each an id made from the BLAKE3 hash of its own content, and turns
 * nodes into lines of JSON and back. `create` fills the other fields first and hashes last;
 * `verify` recomputes that hash from the fields and compares it with the id. Both go through
 * `write_hashed_text`, whose text is not the stored line: it leaves out the id and picks its
 * layout by the schema number. A change to that text changes the hashes, and nodes already stored
 * would no longer verify.
 */
#include "memory_domain/dag/node.hpp"

#include <charconv>

#include <platform/crypto/blake3.hpp>
#include <platform/json/plain.hpp>
#include <platform/json/write.hpp>

#include "memory_domain/state.hpp"

namespace memory_domain::dag::node {

namespace {

// Ids are hashed for every node of a ledger when it opens: one that needs no
// escape (every well-formed id) is copied between its quotes directly.
void append_ids(std::string& out, const std::vector<NodeId>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    const std::string& text = ids[i].text();
    if (json::is_plain_string_text(text)) {
      out += '"';
      out += text;
      out += '"';
    } else {
      json::append_string(out, text);
    }
  }
  out += ']';
}

// The decimal digits of `value`, as std::to_string gives them, without a
// string of their own.
template <class Integer>
void append_number(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters with its sign, so `to_chars` has room and its
  // error code is not read.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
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
  // Must come before the move on the next line, since the number is worked out from the payload's
  // content.
  node.schema = payload::schema(payload);
  node.payload = std::move(payload);
  // Set last because the hash covers the fields above; the id itself is not part of the hashed
  // text.
  node.id = NodeId::from_hash(node.content_hash());
  return node;
}

std::string Node::hashed_text() const {
  std::string out;
  out.reserve(1024);
  write_hashed_text(out);
  return out;
}

void Node::write_hashed_text(std::string& out) const {
  out.clear();
  // Schema 1 has a member order of its own: parents before author, micros before counter, payload
  // keys unsorted. In both layouts an empty `derived_from` is hashed as `[]`, though the stored
  // line leaves it out.
  if (schema == 1) {
    out += "{\"format\":";
    append_number(out, format);
    out += ",\"parents\":";
    append_ids(out, parents);
    out += ",\"author\":";
    json::write_text(out, author);
    out += ",\"time\":{\"micros\":";
    append_number(out, time.micros);
    out += ",\"counter\":";
    append_number(out, time.counter);
    out += "},\"schema\":";
    append_number(out, schema);
    out += ",\"derived_from\":";
    append_ids(out, derived_from);
    out += ",\"payload\":";
    if (!json::try_write_text(out, payload)) {
      // Drops the half-written text, so a payload that cannot be written leaves an empty text here
      // and `null` in the sorted layout.
      out.clear();
      return;
    }
    out += '}';
    return;
  }
  // Canonical JSON: the seven members in their sorted order (author,
  // derived_from, format, parents, payload, schema, time {counter, micros}),
  // the payload with every object's keys sorted by their bytes.
  out += "{\"author\":";
  json::write_text(out, author);
  out += ",\"derived_from\":";
  append_ids(out, derived_from);
  out += ",\"format\":";
  append_number(out, format);
  out += ",\"parents\":";
  append_ids(out, parents);
  out += ",\"payload\":";
  if (!json::try_write_text(out, payload, {.layout = json::Layout::kCompact, .keys = json::KeyOrder::kByteOrder})) {
    out = "null";
    return;
  }
  out += ",\"schema\":";
  append_number(out, schema);
  out += ",\"time\":{\"counter\":";
  append_number(out, time.counter);
  out += ",\"micros\":";
  append_number(out, time.micros);
  out += "}}";
}

std::array<std::uint8_t, 32> Node::content_hash() const { return platform::crypto::blake3(hashed_text()); }

bool Node::verify() const {
  // An id that does not decode has no hash and fails before any content is hashed.
  const auto hash = id.hash();
  return hash && *hash == content_hash();
}

tl::expected<std::string, json::Error> write_line(const Node& node) { return json::try_write_text(node); }

// The id is taken as the line gives it; whether it matches the content is known only after
// `verify`.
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
