#pragma once
// Ledger node identifiers and clock stamps.
//
// A node id is "u" followed by the URL-safe, unpadded base64 of 33 bytes: the
// version byte 1 and the 32-byte BLAKE3 hash of the node's content; 45
// characters in all. Ids compare as text, byte by byte (a prefix first). Ids
// inside records are carried as plain text and checked only by `parse`.
//
// A clock stamp is microseconds since the epoch (signed) and a tie counter,
// ordered by micros, then counter. JSON: {"micros":…,"counter":…}, both
// required; unknown keys ignored.
//
// Pure values and functions; any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

#include "memory_domain/ids.hpp"

namespace memory_domain::dag::node {

namespace json = platform::json;

class NodeId {
 public:
  NodeId() = default;
  // Holds `text` as it is, checked or not (see `parse`).
  explicit NodeId(std::string text) : text_(std::move(text)) {}

  // The id of a content hash: "u" + base64url-nopad([1] ‖ hash).
  static NodeId from_hash(std::span<const std::uint8_t, 32> hash);
  // A well-formed id, keeping its exact text; none for "", a missing "u",
  // padding, standard-alphabet or foreign characters, non-zero unused bits,
  // a decoded length other than 33 bytes or a version byte other than 1.
  static std::optional<NodeId> parse(std::string_view text);

  // The 32 hash bytes of a well-formed id; none otherwise.
  std::optional<std::array<std::uint8_t, 32>> hash() const;
  // The display form: base64url-nopad of the first 8 hash bytes (11
  // characters), or the whole text when the id does not parse.
  std::string short_form() const;

  const std::string& text() const { return text_; }

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

// `NodeId::short_form` of a text.
std::string short_id(std::string_view text);

struct Hlc {
  std::int64_t micros = 0;
  std::uint32_t counter = 0;

  // The UTC time `micros` after the epoch (whole seconds by floor division);
  // 1970-01-01T00:00:00Z when that lies outside the years 0000 to 9999, so a
  // peer's broken clock never puts an unwritable time into the state.
  ids::Time time() const;

  friend bool operator==(const Hlc&, const Hlc&) = default;
  friend auto operator<=>(const Hlc&, const Hlc&) = default;
};

const json::Record<Hlc>& describe(json::Tag<Hlc>);

}  // namespace memory_domain::dag::node

// A node id is a JSON string, read without a check of its form.
template <>
struct platform::json::Codec<memory_domain::dag::node::NodeId> {
  static bool read(memory_domain::dag::node::NodeId& out, Node in, ReadContext& cx);
  static bool write(const memory_domain::dag::node::NodeId& in, Sink& out);
};
