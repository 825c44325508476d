#include "brenvik_auth/storage/credential_source.hpp"

#include "unicode.hpp"

namespace brenvik_auth::storage::credential_source {

std::string saved_slot(std::string_view provider_id) {
  if (provider_id == "ostrel") return "ostrel-api-key";
  return std::string(provider_id);
}

std::optional<std::string> clean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace brenvik_auth::storage::credential_source
