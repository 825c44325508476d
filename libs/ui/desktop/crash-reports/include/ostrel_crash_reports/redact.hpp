#pragma once
// Redaction of texts that leave the machine in a support bundle: secrets the
// caller knows by value, and API keys and tokens recognised by their issuers'
// prefixes. Works on any text; never fails.

#include <span>
#include <string>
#include <string_view>

namespace ostrel_crash_reports::redact {

// The access-key prefix of our own account service (two lower-case letters
// and "_"), redacted like the issuers' prefixes.
inline constexpr std::string_view kAccountKeyPrefix = "ov_";

// Known secrets first (trimmed; 11 bytes or shorter are skipped) become
// "[redacted key]"; then every token (ASCII letters, digits, "-", "_", "*")
// whose lower-case form starts with a listed prefix and is longer than it
// becomes that prefix + "[redacted]".
std::string redact_with(std::string_view text, std::span<const std::string> secrets);

}  // namespace ostrel_crash_reports::redact
