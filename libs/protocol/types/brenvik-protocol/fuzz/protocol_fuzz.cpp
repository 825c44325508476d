// Any text read as each record gives the record or one error, never a crash;
// a record that reads writes back to text that reads to an equal record and
// writes the same bytes again, directly and through its Value; the canonical
// text of any value is the byte-ordered compact text and survives a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/json/json.hpp>

#include "brenvik_protocol/approval.hpp"
#include "brenvik_protocol/execution.hpp"
#include "brenvik_protocol/json_value.hpp"
#include "brenvik_protocol/update.hpp"

namespace json = platform::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  const auto read = json::read_text<T>(text);
  if (!read) return;
  const std::string written = json::write_text(*read);
  const auto again = json::read_text<T>(written);
  check(again.has_value() && *again == *read);
  check(json::write_text(*again) == written);
  check(json::to_text(json::write_value(*read)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<brenvik_protocol::approval::ToolApproval>(text);
  round_trip<brenvik_protocol::approval::PermissionCheckRequest>(text);
  round_trip<brenvik_protocol::execution::Authority>(text);
  round_trip<brenvik_protocol::update::ToolLifecyclePhase>(text);

  if (const auto value = json::parse(text)) {
    const std::string canonical = brenvik_protocol::json_value::canonical_json(*value);
    check(canonical == json::to_text(*value, {.keys = json::KeyOrder::kByteOrder}));
    const auto back = json::parse(canonical);
    check(back.has_value() && *back == *value);
    check(brenvik_protocol::json_value::canonical_json(*back) == canonical);
  }
  return 0;
}
