// Page paragraphs and PDF strings: paragraphs are non-empty and trimmed, and
// decoding gives valid UTF-8 for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/text/utf8.hpp>

#include "sb_ingest/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& paragraph : sb_ingest::pdf::paragraphs(bytes)) {
    if (paragraph.empty() || paragraph.front() == ' ' || paragraph.back() == ' ') std::abort();
  }
  if (!platform::text::is_valid_utf8(sb_ingest::pdf::decode_pdf_string(bytes))) std::abort();
  (void)sb_ingest::pdf::placeholder(bytes);
  return 0;
}
