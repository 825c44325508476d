/*
 * Checks memory names and converts the account state between its in-memory form and JSON text.
 * Reading and writing share one wire struct and one field table, so both use the same keys.
 * Decoding moves the parsed fields into the state and stops at the first malformed pair; encoding
 * copies them back out. The only lasting state is the field table, built on first use.
 */
#include "vovi_memory_runtime/manage/account.hpp"

#include <optional>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

namespace vovi_memory_runtime::manage {
namespace {

namespace json = platform::json;

// The stored form: `absorbing` as arrays, each checked to hold two ids.
struct AccountWire {
  std::optional<std::string> personal;
  // Tells a personal id that was cleared (true with null) from one never recorded (false);
  // personal_id() looks at the default memory only in the second case.
  bool personal_set = false;
  std::vector<std::string> forgotten;
  std::vector<std::vector<std::string>> absorbing;
};

const json::Record<AccountWire>& describe(json::Tag<AccountWire>) {
  static const json::Record<AccountWire> r{"AccountState", {
      json::field("personal", &AccountWire::personal, json::null_when_absent),
      json::field("personal_set", &AccountWire::personal_set, json::defaulted),
      json::field("forgotten", &AccountWire::forgotten, json::defaulted),
      json::field("absorbing", &AccountWire::absorbing, json::defaulted),
  }};
  return r;
}

}  // namespace

// The limit counts code points, not bytes: 80 four-byte characters, 320 bytes, still pass, while
// 81 ASCII letters do not. Blank input trims to nothing and fails with the same error as a control
// character.
Result<std::string> valid_name(std::string_view name) {
  const std::string_view trimmed = platform::text::trim(name);
  std::size_t count = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto decoded = platform::text::decode_at(trimmed, at);
    if (!decoded.valid || platform::text::is_control(decoded.code_point)) {
      return tl::unexpected(std::string(kInvalidName));
    }
    at += decoded.length;
    ++count;
  }
  if (count < 1 || count > 80) return tl::unexpected(std::string(kInvalidName));
  return std::string(trimmed);
}

tl::expected<AccountState, std::string> decode_account(std::string_view text) {
  auto wire = json::read_text<AccountWire>(text);
  if (!wire) return tl::unexpected(wire.error().message());
  AccountState state{std::move(wire->personal), wire->personal_set, std::move(wire->forgotten), {}};
  for (auto& pair : wire->absorbing) {
    if (pair.size() != 2) return tl::unexpected(std::string("an absorb needs a source and a target"));
    state.absorbing.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return state;
}

std::string encode_account(const AccountState& state) {
  AccountWire wire{state.personal, state.personal_set, state.forgotten, {}};
  for (const auto& [source, target] : state.absorbing) wire.absorbing.push_back({source, target});
  std::string text;
  text.reserve(128);
  json::write_text(text, wire, {.layout = json::Layout::kIndented});
  return text;
}

}  // namespace vovi_memory_runtime::manage
