// The caption reader never fails on any bytes, its blocks have finite times
// and valid UTF-8 text, and a cut document gives a prefix of the whole
// document's blocks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/text/utf8.hpp>

#include "sb_ingest/youtube.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const auto blocks = sb_ingest::youtube::parse_transcript(doc);
  for (const auto& b : blocks) {
    if (b.text.empty() || !platform::text::is_valid_utf8(b.text)) std::abort();
    for (const char* key : {"start", "end"}) {
      const auto* v = b.locator.find(key);
      if (v == nullptr || !v->is_number() || !v->as_f64() || !std::isfinite(*v->as_f64())) std::abort();
    }
  }
  const auto cut = sb_ingest::youtube::parse_transcript(doc.substr(0, size / 2));
  if (cut.size() > blocks.size()) std::abort();
  for (std::size_t i = 0; i < cut.size(); ++i)
    if (cut[i].text != blocks[i].text || !(cut[i].locator == blocks[i].locator)) std::abort();
  (void)sb_ingest::youtube::unescape(doc);
  return 0;
}
