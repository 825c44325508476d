/*
 * Checks the values McpError can hold and the functions that turn other failures into one. The
 * larger tests walk a table of cases, and SCOPED_TRACE adds the case name to a failure report. The
 * first tests pin the texts and causes and read a challenge from a status and its headers. The
 * later ones pass MCP client errors through the conversions, which keep what a sign-in needs and
 * drop inner details: from_error looks for authentication trouble among nested causes, and
 * protocol falls back to one fixed text when there is none.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_auth.hpp>
#include <brenvik_mcp/native_oauth.hpp>
#include <ostrel_http/headers.hpp>
#include <platform/json/parse.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/oauth.hpp>

using brenvik_mcp::McpError;
namespace mc = platform::mcp_client;
namespace auth = brenvik_mcp::native_auth;

TEST(McpError, DisplayTextsAndCauses) {
  // A lone brace is incomplete JSON and gives a real parse error. The json case builds its
  // expected text from this same error, so the parser may reword its message without breaking the
  // test.
  const auto json_error = platform::json::parse("{").error();
  struct Case {
    std::string_view name;
    McpError error;
    std::string text;
    // The errors that wrap another error have a cause, which in this table are io, json and http.
    // Those built from plain text or a status report a null one.
    bool has_cause;
  } cases[] = {
      {"server not found", McpError::server_not_found("s"), "Server not found: s", false},
      {"tool not found", McpError::tool_not_found("t"), "Tool not found: t", false},
      {"connection failed, empty", McpError::connection_failed(""), "Connection failed: ", false},
      {"process", McpError::process_error("p"), "Server process error: p", false},
      {"protocol", McpError::protocol_error("x"), "Protocol error: x", false},
      {"tool", McpError::tool_error("y"), "Tool execution failed: y", false},
      {"io", McpError::io(ENOENT), "IO error: No such file or directory (os error 2)", true},
      {"json", McpError::json(json_error), "JSON error: " + json_error.message(), true},
      {"http", McpError::http(platform::Error::text("connect refused")), "HTTP error: connect refused", true},
      {"timeout", McpError::timeout(), "Server timeout", false},
      {"initialization", McpError::initialization_failed("i"), "Server initialization failed: i", false},
      {"auth required", McpError::auth_required(), "Authentication required", false},
      {"challenge hides the header", McpError::auth_challenge(401, "Bearer secret"), "Authentication required (HTTP 401)",
       false},
      {"auth failed", McpError::auth_failed("f"), "Authentication failed: f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so the challenge case also proves that "Bearer secret" stays out
    // of the message and only the status is shown.
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
  }
  // Unlike message(), the debug form names the header field, here None, and puts text payloads in
  // quotes.
  EXPECT_EQ(McpError::auth_challenge(403, std::nullopt).debug(), "AuthChallenge { status: 403, www_authenticate: None }");
  EXPECT_EQ(McpError::connection_failed("x").debug(), "ConnectionFailed(\"x\")");
}

TEST(ResponseChallenge, ReadsStatusAndHeaders) {
  using Headers = ostrel_http::Headers;
  struct Case {
    std::string_view name;
    std::uint16_t status;
    Headers headers;
    // An empty optional means the response asks for no sign-in. A 401 is a challenge even without
    // the header, but a 403 needs a value that isn't empty: two empty values on a 403 give none,
    // while one empty value on a 401 gives an empty string.
    std::optional<auth::Challenge> expected;
    // Marks header text that is refused outright, which is an error and not an absent challenge. A
    // tab passes, but DEL (0x7f) and bytes above ASCII do not, on a 401 or a 403.
    bool invalid = false;
  } cases[] = {
      {"200 ignores headers", 200, Headers{{"WWW-Authenticate", "Bearer"}}, std::nullopt},
      {"302", 302, Headers{{"WWW-Authenticate", "Bearer"}}, std::nullopt},
      {"500", 500, Headers{}, std::nullopt},
      {"401 without header", 401, Headers{}, auth::Challenge{401, std::nullopt}},
      {"403 without header", 403, Headers{}, std::nullopt},
      {"two values joined", 401,
       Headers{{"WWW-Authenticate", "Bearer realm=\"mcp\""}, {"www-authenticate", "Basic"}},
       auth::Challenge{401, std::string("Bearer realm=\"mcp\", Basic")}},
      {"tab passes", 403, Headers{{"WWW-Authenticate", "Bearer\tscope=x"}}, auth::Challenge{403, std::string("Bearer\tscope=x")}},
      {"DEL refused", 401, Headers{{"WWW-Authenticate", "Bearer\x7f"}}, std::nullopt, true},
      {"non-ASCII refused on 403", 403, Headers{{"WWW-Authenticate", "Bearer r\xc3\xa9"}}, std::nullopt, true},
      {"403 with empty values", 403, Headers{{"WWW-Authenticate", ""}, {"WWW-Authenticate", ""}}, std::nullopt},
      {"401 with one empty value", 401, Headers{{"WWW-Authenticate", ""}}, auth::Challenge{401, std::string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth::response_challenge(c.status, c.headers);
    if (c.invalid) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "Protocol error: Invalid MCP authentication challenge");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Repeated headers match whatever the case of their name and are joined in order with a comma
    // and a space, so two headers become one challenge text.
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(OAuthMapping, TwoKindsNeedSignInTheRestFail) {
  using K = mc::OAuthError::Kind;
  EXPECT_EQ(brenvik_mcp::native_oauth::auth({K::kAuthorizationRequired, {}}), McpError::auth_required());
  // A rejected refresh token counts like missing authorization, because the user has to sign in
  // again either way. The detail "x" is dropped, as "no metadata" is in the next check.
  EXPECT_EQ(brenvik_mcp::native_oauth::auth({K::kRefreshTokenRejected, "x"}).message(), "Authentication required");
  EXPECT_EQ(brenvik_mcp::native_oauth::auth({K::kDiscovery, "no metadata"}).message(),
            "Authentication failed: MCP authorization failed");
}

TEST(FromError, WalksRealChains) {
  auto challenge = McpError::auth_challenge(401, "Bearer realm=\"x\"");
  // A start-up failure over discovery and initialize, whose send failed on a 401.
  auto send = mc::service_error(mc::ServiceError::Kind::kTransportSend, {},
                                mc::share(mc::transport_error(mc::TransportError::Kind::kIo, "401",
                                                              mc::share(challenge.to_error()))));
  // The challenge now lies four causes below startup: the inner start-up error, the send failure,
  // the transport error and then the challenge itself. A search that stopped at the first cause
  // would miss it.
  auto startup = mc::startup_error(mc::StartupError::Kind::kLegacyFallbackFailed, {},
                                   mc::share(mc::startup_error(mc::StartupError::Kind::kTransport, {}, mc::share(send))));
  struct Case {
    std::string_view name;
    platform::Error error;
    // Empty header text depends on its source: an AuthRequiredError with "" becomes a 401 without
    // a header, while an InsufficientScopeError with "" becomes a 403 that keeps the empty string.
    // No value means the chain says nothing about signing in.
    std::optional<McpError> expected;
  } cases[] = {
      {"challenge two levels down", startup, challenge},
      {"worker 401, empty challenge", platform::Error::from(mc::AuthRequiredError{""}), McpError::auth_challenge(401, std::nullopt)},
      {"worker 401 with text", mc::service_error(mc::ServiceError::Kind::kTransportSend, {},
                                                 mc::share(platform::Error::from(mc::AuthRequiredError{"Bearer"}))),
       McpError::auth_challenge(401, "Bearer")},
      {"insufficient scope keeps empty text", platform::Error::from(mc::InsufficientScopeError{"", "tools"}),
       McpError::auth_challenge(403, std::string())},
      {"oauth under a start-up", mc::startup_error(mc::StartupError::Kind::kTransport, {},
                                                   mc::share(platform::Error::from(mc::OAuthError{mc::OAuthError::Kind::kStorage, {}}))),
       McpError::auth_failed("MCP authorization failed")},
      {"timeout without cause", McpError::timeout().to_error(), std::nullopt},
      {"other McpError", McpError::connection_failed("x").to_error(), std::nullopt},
      {"closed transport", mc::service_error(mc::ServiceError::Kind::kClosed), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::from_error(c.error), c.expected);
  }
}

TEST(ProtocolConversion, KeepsAuthenticationOnly) {
  auto converted = brenvik_mcp::native::protocol(mc::service_error(
      mc::ServiceError::Kind::kTransportSend, {}, mc::share(platform::Error::from(mc::InsufficientScopeError{"Bearer", {}}))));
  EXPECT_EQ(converted.message(), "Authentication required (HTTP 403)");
  // No challenge is found here, so the code -32000 and "boom" are both lost, and the null cause
  // checked below shows that they are not kept behind the fixed text either.
  auto plain = brenvik_mcp::native::protocol(
      platform::Error::from(mc::ServiceError{mc::ServiceError::Kind::kJsonRpc, -32000, "boom"}));
  EXPECT_EQ(plain, McpError::protocol_error("MCP request failed"));
  EXPECT_EQ(plain.cause(), nullptr);
  // A job that panicked or was cancelled converts to the same text, and the panic's "x" does not
  // reach the message.
  const platform::async::JoinError panicked(platform::async::JoinError::Kind::kPanicked, "x");
  EXPECT_EQ(brenvik_mcp::native::protocol(panicked).message(), "Protocol error: MCP request failed");
  EXPECT_EQ(brenvik_mcp::native::protocol(platform::async::JoinError(platform::async::JoinError::Kind::kCancelled)),
            McpError::protocol_error("MCP request failed"));
}
