#pragma once
// Where saved keys live in the credential document, and how a key text is
// tidied before use. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace brenvik_auth::storage::credential_source {

// The slot a provider's saved key is kept under: "ostrel" gives
// "ostrel-api-key"; any other id (the empty one included) is itself.
std::string saved_slot(std::string_view provider_id);

// The text without Unicode white space at either end; none when absent or
// nothing is left.
std::optional<std::string> clean(const std::optional<std::string>& text);

}  // namespace brenvik_auth::storage::credential_source
