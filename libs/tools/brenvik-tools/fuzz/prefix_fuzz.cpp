// Both byte-budget cuts always give a prefix of the input within the budget;
// for valid UTF-8 it ends on a character boundary and is valid UTF-8 itself;
// the line-safe cut ends after a line feed whenever one fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <brenvik_tools/context_limits.hpp>
#include <brenvik_util/string.hpp>
#include <platform/text/utf8.hpp>

namespace {

void check_prefix(std::string_view text, std::string_view kept, std::size_t max) {
  if (kept.data() != text.data() || kept.size() > text.size()) std::abort();
  if (kept.size() < text.size() && kept.size() > max) std::abort();
  if (kept.size() == text.size() && text.size() > max) std::abort();
  if (!platform::text::is_valid_utf8(text)) return;
  // In valid text the cut never falls inside a character.
  if (kept.size() < text.size() && (static_cast<unsigned char>(text[kept.size()]) & 0xc0) == 0x80) std::abort();
  if (!platform::text::is_valid_utf8(kept)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size + 2);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string_view cut = brenvik_util::string::truncate_to_char_boundary(text, max);
  check_prefix(text, cut, max);

  const std::string_view line_cut = brenvik_tools::context_limits::line_safe_prefix(text, max);
  check_prefix(text, line_cut, max);
  if (line_cut.size() < text.size()) {
    // Cut after the last line feed of the character-safe prefix, if any.
    const bool has_line_feed = cut.find('\n') != std::string_view::npos;
    if (has_line_feed && line_cut.back() != '\n') std::abort();
    if (has_line_feed && line_cut.size() != cut.rfind('\n') + 1) std::abort();
    if (!has_line_feed && line_cut.size() != cut.size()) std::abort();
  }
  return 0;
}
