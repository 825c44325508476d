/*
 * Checks the rules by which a native provider endpoint is accepted and normalised, and the
 * identity derived from it. Validation gives back either the text without one trailing slash or
 * one of two messages. The identity is the SHA-256 digest of that normalised text in hex, so what
 * validation keeps or drops also decides which endpoints count as the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenvik_provider/native_endpoint.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"

namespace brenvik_provider::registry::native_endpoint {
namespace {

// Two kinds of refusal: this one for text that is not an acceptable endpoint at all, the next for
// a well-formed address whose scheme and host do not go together.
constexpr std::string_view kInvalid = "Invalid native provider endpoint";
constexpr std::string_view kInsecure = "Native provider endpoint requires HTTPS or an exact loopback host";

TEST(NativeEndpoint, Rules) {
  const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
  const struct {
    std::string_view name;
    std::string endpoint;
    // A view, so a row may name only a literal or long_path here, both of which outlive the table;
    // the endpoint is an owned string because some rows put theirs together on the spot.
    std::string_view result;  // the normalised endpoint, or the message
  } cases[] = {
      {"https with path", "https://api.example.com/v1", "https://api.example.com/v1"},
      {"one trailing slash dropped", "https://api.example.com/v1/", "https://api.example.com/v1"},
      {"only one slash dropped", "https://api.example.com/v1//", "https://api.example.com/v1/"},
      {"upper-case scheme and host kept", "HTTPS://API.Example.COM/V1/", "HTTPS://API.Example.COM/V1"},
      {"bare https host", "https://example.com", "https://example.com"},
      {"https with port", "https://example.com:8443/v1", "https://example.com:8443/v1"},
      {"http to 127.0.0.1", "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
      {"http to localhost in upper case", "HTTP://LOCALHOST:1234/v1/", "HTTP://LOCALHOST:1234/v1"},
      {"http to [::1]", "http://[::1]:8080/v1", "http://[::1]:8080/v1"},
      {"https to an IPv6 host", "https://[2001:db8::1]/v1", "https://[2001:db8::1]/v1"},
      {"path characters and escapes", "https://h.example/a-b._~!$&'()*+,;=:@/%41%7e", "https://h.example/a-b._~!$&'()*+,;=:@/%41%7e"},
      {"2048 bytes", long_path, long_path},
      {"2049 bytes", long_path + "a", kInvalid},
      {"http to another 127 address", "http://127.0.0.2:11434/v1", kInsecure},
      {"http to another IPv6 address", "http://[::2]/v1", kInsecure},
      {"http to a name", "http://api.example.com/v1", kInsecure},
      {"http to a loopback look-alike", "http://localhost.example.com/v1", kInsecure},
      {"http to an expanded IPv6 loopback", "http://[0:0:0:0:0:0:0:1]/v1", kInsecure},
      {"another scheme", "ftp://example.com/v1", kInsecure},
      {"no scheme separator", "example.com/v1", kInvalid},
      {"user name", "https://user@example.com/v1", kInvalid},
      {"user and password", "https://user:pw@example.com/v1", kInvalid},
      {"query", "https://example.com/v1?x=1", kInvalid},
      {"fragment", "https://example.com/v1#f", kInvalid},
      {"empty query", "https://example.com/v1?", kInvalid},
      {"port 0", "https://example.com:0/v1", kInvalid},
      {"port 65536", "https://example.com:65536/v1", kInvalid},
      {"port of six digits", "https://example.com:000443/v1", kInvalid},
      {"colon without port", "https://example.com:/v1", kInvalid},
      {"label starting with a dash", "https://-bad.example.com/v1", kInvalid},
      {"label ending with a dash", "https://bad-.example.com/v1", kInvalid},
      {"empty label", "https://a..example.com/v1", kInvalid},
      {"label of 64 characters", "https://" + std::string(64, 'a') + ".com/", kInvalid},
      {"underscore in host", "https://a_b.example.com/", kInvalid},
      {"blank", "https://example.com/v 1", kInvalid},
      {"tab", "https://example.com/\tv1", kInvalid},
      {"backslash", "https://example.com\\v1", kInvalid},
      {"not ASCII", "https://example.com/v\xc3\xa9", kInvalid},
      {"escape of a control character", "https://example.com/%0a", kInvalid},
      {"escape of DEL", "https://example.com/%7F", kInvalid},
      {"broken escape", "https://example.com/%4", kInvalid},
      {"bracket in path", "https://example.com/[v1]", kInvalid},
      {"IPv6 without closing bracket", "https://[::1/v1", kInvalid},
      {"bracketed text not IPv6", "https://[example]/v1", kInvalid},
      {"empty", "", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_native_endpoint(c.endpoint);
    // One column serves both outcomes, as a normalised endpoint never reads like one of the
    // messages.
    EXPECT_EQ(result ? *result : result.error().message(), c.result);
  }
}

// Spellings that normalise to the same text share an identity; a different case in the host does
// not normalise away and gives another one.
TEST(NativeEndpoint, IdentityIsTheDigestOfTheNormalisedText) {
  const auto identity = native_endpoint_identity("https://api.example.com/v1/");
  ASSERT_TRUE(identity);
  // The slash is dropped before hashing, so the expected digest is taken from the text without it.
  EXPECT_EQ(*identity, platform::crypto::to_hex(*platform::crypto::sha256("https://api.example.com/v1")));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(identity->size(), 64u);
  EXPECT_EQ(identity, native_endpoint_identity("https://api.example.com/v1"));
  EXPECT_NE(identity, native_endpoint_identity("https://API.example.com/v1"));
  // An endpoint that fails validation has no identity: plain http to a named host here, a query on
  // the next line.
  EXPECT_FALSE(native_endpoint_identity("http://api.example.com/v1"));
  EXPECT_FALSE(native_endpoint_identity("https://example.com/v1?x"));
}

}  // namespace
}  // namespace brenvik_provider::registry::native_endpoint
