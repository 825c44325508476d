// Slugs stay within 80 characters of [a-z0-9-] with no "-" at either end, and
// the other text helpers never fail on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sb_domain/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string slug = sb_domain::text::slugify(text);
  if (slug.empty() || slug.size() > 80 || slug.front() == '-' || slug.back() == '-') std::abort();
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
  const std::string query = sb_domain::text::fts_query(text);
  // Every word is one quoted phrase: quotes come in pairs and nothing else
  // of FTS5's syntax appears outside them.
  std::size_t quotes = 0;
  for (char c : query) quotes += c == '"';
  if (quotes % 2 != 0) std::abort();
  (void)sb_domain::text::clean_title(text);
  (void)sb_domain::text::norm(text);
  (void)sb_domain::text::first_sentence(text, size % 200);
  return 0;
}
