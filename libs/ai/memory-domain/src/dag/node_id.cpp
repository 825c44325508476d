/*
 * Makes, decodes and shortens node ids, and gives ids and clock values their JSON forms. An id is
 * the letter `u` followed by 44 base64 characters, which hold a version byte and a 32-byte hash. A
 * NodeId can also hold text that is no id, because the JSON reader stores whatever string it
 * meets; `hash` is the one place that judges the form, and `parse` and `short_form` both rely on
 * it.
 */
#include "memory_domain/dag/node_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace memory_domain::dag::node {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kIdBytes = 33;
constexpr std::size_t kIdChars = 44;  // base64 of 33 bytes: 11 whole groups, no unused bits
constexpr std::size_t kShortBytes = 8;

// Ids are made, checked and shortened for every node of a ledger when it
// opens, so the URL-safe base64 of these fixed sizes is done here directly.
// The forms are the ones `crypto::base64_*` in kUrlSafeUnpadded gives and
// accepts.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its base64 value, or to -1 outside the alphabet. The loop stops at 64, so the
// literal's closing zero byte is not taken as a digit.
constexpr std::array<std::int8_t, 256> kDigits = [] {
  std::array<std::int8_t, 256> digits{};
  for (auto& d : digits) d = -1;
  for (int i = 0; i < 64; ++i) digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return digits;
}();

// Appends the unpadded URL-safe base64 of `bytes`.
void encode(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const char group[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(group, 4);
  }
  // One byte left over gives two characters and two bytes give three, with the unused low bits
  // zero. The 33 bytes of an id leave nothing over; the 8 of a short form leave two.
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    const char group[2] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]};
    out.append(group, 2);
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    const char group[3] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
    out.append(group, 3);
  }
}

}  // namespace

NodeId NodeId::from_hash(std::span<const std::uint8_t, 32> hash) {
  std::array<std::uint8_t, kIdBytes> bytes{};
  // With version 1 in front, the first character after `u` is `A` and the second lies between `Q`
  // (16) and `f` (31), as it holds the version's low bits and four bits of the hash.
  bytes[0] = kVersion;
  std::copy(hash.begin(), hash.end(), bytes.begin() + 1);
  std::string text;
  text.reserve(1 + kIdChars);
  text += 'u';
  encode(text, bytes.data(), bytes.size());
  return NodeId(std::move(text));
}

std::optional<std::array<std::uint8_t, 32>> NodeId::hash() const {
  // Exactly 44 characters of the alphabet decode to 33 bytes with no unused
  // bits; any other length or character is not an id.
  if (text_.size() != 1 + kIdChars || text_.front() != 'u') return std::nullopt;
  std::array<std::uint8_t, kIdBytes> bytes{};
  const auto* chars = reinterpret_cast<const unsigned char*>(text_.data() + 1);
  for (std::size_t g = 0; g < kIdChars / 4; ++g) {
    const std::int32_t a = kDigits[chars[4 * g]], b = kDigits[chars[4 * g + 1]], c = kDigits[chars[4 * g + 2]],
                       d = kDigits[chars[4 * g + 3]];
    // A single -1 sets the sign bit of the combined value, so one test covers four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    bytes[3 * g] = static_cast<std::uint8_t>(v >> 16);
    bytes[3 * g + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[3 * g + 2] = static_cast<std::uint8_t>(v);
  }
  // Well-formed base64 with another version byte is refused too, so `parse` rejects it.
  if (bytes[0] != kVersion) return std::nullopt;
  std::array<std::uint8_t, 32> hash{};
  std::copy(bytes.begin() + 1, bytes.end(), hash.begin());
  return hash;
}

std::optional<NodeId> NodeId::parse(std::string_view text) {
  NodeId id{std::string(text)};
  if (!id.hash()) return std::nullopt;
  return id;
}

// Eight hash bytes give 11 characters: two groups of four, then three. The version byte and the
// `u` are left out, so the result does not parse as an id. Text that is no id comes back
// unchanged.
std::string NodeId::short_form() const {
  const auto hash = this->hash();
  if (!hash) return text_;
  std::string out;
  encode(out, hash->data(), kShortBytes);
  return out;
}

std::string short_id(std::string_view text) { return NodeId(std::string(text)).short_form(); }

// Drops the counter, so two clock values that differ only there give the same time. Micros that
// `from_unix_micros` refuses give a default Time.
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

// Accepts any string without checking its form, so a malformed id is noticed only when `hash`
// returns nothing. `out` is left alone when the value is not a string.
bool Codec<NodeId>::read(NodeId& out, Node in, ReadContext& cx) {
  std::string text;
  if (!Codec<std::string>::read(text, in, cx)) return false;
  out = NodeId(std::move(text));
  return true;
}

bool Codec<NodeId>::write(const NodeId& in, Sink& out) { return Codec<std::string>::write(in.text(), out); }

}  // namespace platform::json
