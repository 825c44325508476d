#pragma once
// Decoding of text in a named character set to UTF-8, as an HTTP client reads a
// body whose content type names its charset.

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// The value of the "charset" parameter of a content type
// ("text/plain; charset=ISO-8859-1" gives "ISO-8859-1"; quotes are removed).
std::optional<std::string> charset_parameter(std::string_view content_type);

enum class Ending {
  kComplete,   // the bytes are the whole text: a broken last character is replaced
  kTruncated,  // the bytes were cut short: a broken last character is dropped
};

// The name of the encoding a label stands for in the web's label table
// ("latin1" gives "windows-1252", " UTF8 " gives "UTF-8"); nullopt for a label
// outside the table.
std::optional<std::string_view> encoding_name(std::string_view label);

// Decodes `bytes` from `charset` (a label as found in a content type; empty
// means UTF-8) into UTF-8, as web clients read it. Never fails: a byte-order
// mark picks UTF-8 or UTF-16 whatever the label says (and is removed), a label
// outside the web's table reads as UTF-8 (even one iconv would know), and
// malformed sequences become U+FFFD. The labels "us-ascii" and "iso-8859-1"
// read as windows-1252, whose holes 0x81, 0x8D, 0x8F, 0x90 and 0x9D are the C1
// controls of the same number.
std::string decode(std::string_view bytes, std::string_view charset, Ending ending = Ending::kComplete);

}  // namespace platform::text
