/*
 * Decides whether an endpoint may be used for a native provider and gives its normalised text.
 * `validate_native_endpoint` splits the endpoint as written into scheme, host, port and path and
 * checks them with the small helpers, while `Url::parse` must accept the whole as well. HTTPS may
 * go to any valid host, plain HTTP only to a loopback host in one of the accepted spellings.
 * `native_endpoint_identity` hashes the normalised text.
 */
#include "brenvik_provider/native_endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "ostrel_http/url.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"

namespace brenvik_provider::registry::native_endpoint {
namespace {

using sv = std::string_view;

constexpr std::size_t kMaxEndpointBytes = 2048;
// 253 and 63 are the DNS length limits for a whole name and for one label.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

tl::unexpected<EndpointError> invalid() { return tl::unexpected(EndpointError{EndpointError::Kind::kInvalid}); }
tl::unexpected<EndpointError> insecure() { return tl::unexpected(EndpointError{EndpointError::Kind::kInsecure}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after `is_hex` has accepted the character; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool equals_ignoring_case(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Printable ASCII from "!" to "~" except the backslash.
bool clean_bytes(sv text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < '!' || byte > '~' || c == '\\') return false;
  }
  return true;
}

bool valid_label(sv label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// Walks the labels between dots. Two dots in a row or a dot at the end give an empty label, so
// "a..b" and "example.com." are refused.
bool valid_host_name(sv host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    if (!valid_label(host.substr(start, dot == sv::npos ? sv::npos : dot - start))) return false;
    if (dot == sv::npos) return true;
    start = dot + 1;
  }
}

bool valid_ipv6(sv text) {
  std::array<unsigned char, 16> address{};
  // `inet_pton` needs a terminating null, which a view does not promise.
  const std::string copy(text);
  return ::inet_pton(AF_INET6, copy.c_str(), address.data()) == 1;
}

// After the host: nothing, or ":" and a port of 1 to 5 digits from 1 to 65535.
bool valid_port_part(sv rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  const sv digits = rest.substr(1);
  // Five digits give at most 99999, so the sum cannot overflow. Leading zeros pass: "00080" is
  // port 80.
  if (digits.empty() || digits.size() > 5) return false;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool path_char(char c) {
  static constexpr sv kAllowed = "/-._~!$&'()*+,;=:@";
  return is_alpha(c) || is_digit(c) || kAllowed.find(c) != sv::npos;
}

bool valid_path(sv path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // The bound demands two digits after "%", so a path ending in "%2" is refused.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
      // "%2F" gives 2 * 16 + 15 = 47 and passes; "%0A" gives 10 and is refused as a control
      // character.
      const int value = hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]);
      if (value < 32 || value == 127) return false;
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
      continue;
    }
    if (!path_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string EndpointError::message() const {
  return kind == Kind::kInsecure ? "Native provider endpoint requires HTTPS or an exact loopback host"
                                 : "Invalid native provider endpoint";
}

tl::expected<std::string, EndpointError> validate_native_endpoint(sv endpoint) {
  // Comes first so that the later steps see only printable ASCII of bounded length. An empty
  // endpoint passes here and fails at the missing "://".
  if (endpoint.size() > kMaxEndpointBytes || !clean_bytes(endpoint)) return invalid();

  const std::size_t separator = endpoint.find("://");
  if (separator == sv::npos) return invalid();
  const sv scheme = endpoint.substr(0, separator);
  const sv after = endpoint.substr(separator + 3);
  const std::size_t authority_end = after.find('/');
  const sv authority = after.substr(0, authority_end);
  const sv path = authority_end == sv::npos ? sv{} : after.substr(authority_end);

  // User info would stand before the host, where the split below expects the host itself.
  if (authority.find('@') != sv::npos) return invalid();
  if (endpoint.find('?') != sv::npos || endpoint.find('#') != sv::npos) return invalid();

  auto url = ostrel_http::Url::parse(endpoint);
  if (!url || url->host().empty() || url->query() || url->fragment()) return invalid();

  // Host and port as written.
  sv host;
  sv rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // For "[::1]" the bracket closes at index 4, so the three characters "::1" are checked.
    if (close == sv::npos || !valid_ipv6(authority.substr(1, close - 1))) return invalid();
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == sv::npos ? sv{} : authority.substr(colon);
    if (!valid_host_name(host)) return invalid();
  }
  if (!valid_port_part(rest)) return invalid();

  // Compares the spelling, not the address: "127.1" or "[0:0:0:0:0:0:0:1]" does not count as
  // loopback and needs HTTPS.
  const bool loopback = host == "[::1]" || host == "127.0.0.1" || equals_ignoring_case(host, "localhost");
  const bool allowed = equals_ignoring_case(scheme, "https") || (equals_ignoring_case(scheme, "http") && loopback);
  // Reached only with a valid host and port, and before the path check, so a plain HTTP endpoint
  // on another host is reported as insecure even if its path is bad too.
  if (!allowed) return insecure();

  if (!valid_path(path)) return invalid();

  std::string normalised(endpoint);
  // Removes one slash at most, and letter case is kept.
  if (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
  return normalised;
}

std::optional<std::string> native_endpoint_identity(sv endpoint) {
  auto normalised = validate_native_endpoint(endpoint);
  if (!normalised) return std::nullopt;
  auto digest = platform::crypto::sha256(*normalised);
  if (!digest) return std::nullopt;
  return platform::crypto::to_hex(*digest);
}

}  // namespace brenvik_provider::registry::native_endpoint
