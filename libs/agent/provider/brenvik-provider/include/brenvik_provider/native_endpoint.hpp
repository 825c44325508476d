#pragma once
// The endpoint rules of native routes (the application's own model
// connections): https to any host, or http only to an exact loopback host,
// with a clean authority and path. An endpoint that passes is identified by
// the SHA-256 of its normalised text.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brenvik_provider::registry::native_endpoint {

struct EndpointError {
  enum class Kind {
    kInvalid,   // "Invalid native provider endpoint"
    kInsecure,  // "Native provider endpoint requires HTTPS or an exact loopback host"
  };
  Kind kind = Kind::kInvalid;
  std::string message() const;
};

// The endpoint with one trailing "/" removed, when it passes every rule.
tl::expected<std::string, EndpointError> validate_native_endpoint(std::string_view endpoint);

// 64 lower-case hexadecimal digits of the SHA-256 of the normalised endpoint;
// none for an endpoint that fails the rules.
std::optional<std::string> native_endpoint_identity(std::string_view endpoint);

}  // namespace brenvik_provider::registry::native_endpoint
