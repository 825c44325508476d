#pragma once
// Request admission: the last check before a model request leaves the
// application, made by a gate that knows which credential authority will issue
// the request.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel_request_phases::admission {

// Which kind of credential, and which credential, issues a request. Two records
// are the same authority when both texts are equal.
struct CredentialAuthority {
  std::string source;    // the credential source's name, as given to `derive`
  std::string identity;  // 64 lower-case hexadecimal characters

  friend bool operator==(const CredentialAuthority&, const CredentialAuthority&) = default;
};

// The comparable record of a credential source. Slot sources ("configured",
// "stored_key", ...) ignore `identity`; account sources ("chatgpt_subscription",
// "grok_subscription") need a non-empty one. Any other name (compared exactly)
// gives none. Never fails.
std::optional<CredentialAuthority> derive(std::string_view source, std::optional<std::string_view> identity);

}  // namespace ostrel_request_phases::admission
