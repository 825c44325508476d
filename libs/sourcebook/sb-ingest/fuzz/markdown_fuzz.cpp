// The three Markdown functions never fail: links only shrink the text, blocks
// are trimmed and non-empty, and "para" counts 1, 2, 3 ...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sb_ingest/web.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = sb_ingest::web::clean_markdown(text);
  if (cleaned.size() > text.size()) std::abort();
  const std::string stripped = sb_ingest::web::strip_links(cleaned);
  if (stripped.size() > cleaned.size()) std::abort();
  const auto blocks = sb_ingest::web::blocks_from_markdown(stripped, "Title");
  std::int64_t expected = 0;
  for (const auto& block : blocks) {
    if (block.text.empty()) std::abort();
    const auto* para = block.locator.find("para");
    if (!para || !para->as_i64() || *para->as_i64() != ++expected) std::abort();
  }
  return 0;
}
