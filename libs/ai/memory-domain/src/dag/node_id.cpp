#include "memory_domain/dag/node_id.hpp"

#include <algorithm>

#include <platform/crypto/base64.hpp>

namespace memory_domain::dag::node {

namespace crypto = platform::crypto;

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kIdBytes = 33;
constexpr std::size_t kShortBytes = 8;

}  // namespace

NodeId NodeId::from_hash(std::span<const std::uint8_t, 32> hash) {
  std::array<std::uint8_t, kIdBytes> bytes{};
  bytes[0] = kVersion;
  std::copy(hash.begin(), hash.end(), bytes.begin() + 1);
  return NodeId("u" + crypto::base64_encode(bytes, crypto::Base64Form::kUrlSafeUnpadded));
}

std::optional<std::array<std::uint8_t, 32>> NodeId::hash() const {
  if (text_.empty() || text_.front() != 'u') return std::nullopt;
  // The decoder refuses padding, "+" and "/", foreign characters, stray bits
  // and text left over after the last valid character.
  auto bytes = crypto::base64_decode(std::string_view(text_).substr(1), crypto::Base64Form::kUrlSafeUnpadded);
  if (!bytes || bytes->size() != kIdBytes || (*bytes)[0] != kVersion) return std::nullopt;
  std::array<std::uint8_t, 32> hash{};
  std::copy(bytes->begin() + 1, bytes->end(), hash.begin());
  return hash;
}

std::optional<NodeId> NodeId::parse(std::string_view text) {
  NodeId id{std::string(text)};
  if (!id.hash()) return std::nullopt;
  return id;
}

std::string NodeId::short_form() const {
  const auto hash = this->hash();
  if (!hash) return text_;
  return crypto::base64_encode(std::span<const std::uint8_t>(hash->data(), kShortBytes),
                               crypto::Base64Form::kUrlSafeUnpadded);
}

std::string short_id(std::string_view text) { return NodeId(std::string(text)).short_form(); }

ids::Time Hlc::time() const { return ids::Time::from_unix_micros(micros).value_or(ids::Time()); }

const json::Record<Hlc>& describe(json::Tag<Hlc>) {
  static const json::Record<Hlc> r{"Hlc",
                                   {
                                       json::field("micros", &Hlc::micros),
                                       json::field("counter", &Hlc::counter),
                                   }};
  return r;
}

}  // namespace memory_domain::dag::node

namespace platform::json {

using memory_domain::dag::node::NodeId;

bool Codec<NodeId>::read(NodeId& out, Node in, ReadContext& cx) {
  std::string text;
  if (!Codec<std::string>::read(text, in, cx)) return false;
  out = NodeId(std::move(text));
  return true;
}

bool Codec<NodeId>::write(const NodeId& in, Sink& out) { return Codec<std::string>::write(in.text(), out); }

}  // namespace platform::json
