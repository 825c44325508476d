// Bytes opened as a Claude.ai export ZIP from memory, with small limits.
// Nothing crashes, the limits hold, and every text that comes out is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/text/utf8.hpp>

#include "memory_importers/claude_ai.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(std::string_view text) { check(platform::text::is_valid_utf8(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ai = memory_importers::claude_ai;
  memory_importers::ImportLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto exported = ai::export_of_zip(bytes, "fuzz/export.zip", limits);
  if (!exported) {
    check_text(exported.error().message());
    return 0;
  }
  check(exported->source_bytes <= limits.max_bytes * limits.max_entries);
  for (const auto& note : exported->notes) {
    check_text(note.place);
    check_text(note.reason);
  }
  for (const auto& c : exported->conversations) {
    const auto t = ai::to_transcript(c, "fuzz/export.zip");
    check_text(t.title);
    for (const auto& m : t.messages) check_text(m.content);
  }
  return 0;
}
