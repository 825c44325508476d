#include "brenvik_auth/storage/credential_source.hpp"

#include <platform/text/utf8.hpp>

namespace brenvik_auth::storage::credential_source {

namespace {

// Bytes that are not UTF-8 are not text: only ASCII white space at the ends is
// certain to be white space there.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string saved_slot(std::string_view provider_id) {
  if (provider_id == "ostrel") return "ostrel-api-key";
  return std::string(provider_id);
}

std::optional<std::string> clean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::text::is_valid_utf8(*text) ? platform::text::trim(*text) : trim_ascii(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace brenvik_auth::storage::credential_source
