// Web extraction of any page up to 16 KiB gives blocks or its one failure text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sb_ingest/web.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto page = sb_ingest::web::extract(html, "https://example.org/");
  if (page) {
    if (page->blocks.empty() || page->title.empty()) std::abort();
  } else if (page.error().text.empty()) {
    std::abort();
  }
  return 0;
}
