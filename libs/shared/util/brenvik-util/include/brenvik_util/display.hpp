#pragma once
// Making untrusted text safe to show.
//
// `terminal_safe` / `encode_terminal`: control characters become visible
// escapes, so a reviewed line cannot move a terminal's cursor or recolour it.
//   U+0000–001F, U+007F    "\x" + 2 lower-case hex digits   (line feed: \x0a)
//   U+0080–009F            "\u{" + 4 lower-case hex digits + "}"
//   strict only: U+200B–200F, U+2028–202E, U+2060–206F, U+FEFF, as "\u{…}"
//
// `model_scalar`: text embedded as an attribute-like scalar in markup that a
// model reads. " & < > become &quot; &amp; &lt; &gt;; U+0000–001F, U+007F,
// U+0085, U+2028 and U+2029 become "&#x" + lower-case hex (at least 2 digits)
// + ";". The apostrophe stays.
//
// The input is meant to be UTF-8; bytes that are not are copied unchanged.

#include <string>
#include <string_view>

namespace brenvik_util::display {

enum class Strictness { kControlsOnly, kWithInvisibleFormatting };

std::string encode_terminal(std::string_view text, Strictness strictness);
inline std::string terminal_safe(std::string_view text) {
  return encode_terminal(text, Strictness::kControlsOnly);
}

std::string model_scalar(std::string_view text);

}  // namespace brenvik_util::display
