// Session records from arbitrary bytes: every record kind is read from the
// text and from its parsed Value; reading never crashes, and a record that
// reads writes back to a text and a Value that read to the same record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <platform/json/json.hpp>

#include "brenvik_message/session_record/file_part.hpp"
#include "brenvik_message/session_record/message.hpp"
#include "brenvik_message/session_record/message_with_parts.hpp"
#include "brenvik_message/session_record/part.hpp"
#include "brenvik_message/session_record/tool.hpp"
#include "brenvik_message/session_record/usage.hpp"

namespace {

namespace json = platform::json;
namespace sr = brenvik_message::session_record;

template <class T>
void round_trip(const T& record) {
  const std::string text = json::write_text(record);
  auto again = json::read_text<T>(text);
  if (!again || !(*again == record)) std::abort();
  const json::Value value = json::write_value(record);
  auto from_value = json::read_value<T>(value);
  if (!from_value || !(*from_value == record)) std::abort();
}

template <class T>
void check(std::string_view text, const std::optional<json::Value>& value) {
  if (auto record = json::read_text<T>(text)) round_trip(*record);
  if (!value) return;
  if (auto record = json::read_value<T>(*value)) round_trip(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> value;
  if (auto parsed = json::parse(text)) value = std::move(*parsed);
  check<sr::Message>(text, value);
  check<sr::MessagePart>(text, value);
  check<sr::MessageWithParts>(text, value);
  check<std::vector<sr::MessageWithParts>>(text, value);
  check<sr::ToolPart>(text, value);
  check<sr::ToolState>(text, value);
  check<sr::ToolLifecycleSnapshot>(text, value);
  check<sr::FilePart>(text, value);
  check<sr::TokenUsage>(text, value);
  check<sr::MessageError>(text, value);
  return 0;
}
