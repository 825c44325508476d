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

// Decodes `bytes` from `charset` (a label as found in a content type; empty
// means UTF-8) into UTF-8. Never fails: a byte-order mark picks UTF-8 or
// UTF-16 whatever the label says (and is removed), an unknown label reads as
// UTF-8, and malformed sequences become U+FFFD. The labels "us-ascii" and
// "iso-8859-1" read as windows-1252, as web clients read them.
std::string decode(std::string_view bytes, std::string_view charset, Ending ending = Ending::kComplete);

}  // namespace platform::text
