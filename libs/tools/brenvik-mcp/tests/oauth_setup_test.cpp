// The OAuth set-up of a remote server: authorized_client and login_revision
// against a loopback authorization server, with records seeded by hand.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_oauth.hpp>
#include <brenvik_mcp/native_oauth/store.hpp>
#include <brenvik_mcp/sse/legacy_sdk.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/mcp_client/oauth_support.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>

namespace {

namespace json = platform::json;
namespace oauth = platform::mcp_client::oauth;
namespace native_oauth = brenvik_mcp::native_oauth;
using brenvik_mcp::McpError;
using native_oauth::Record;
using native_oauth::Store;
using platform::async::CancellationToken;
using testing_support::Reply;
using testing_support::Request;

CancellationToken no_cancel() { return CancellationToken::none(); }

// The one value that unlike causes are expected to equal: a damaged record, a foreign url, a
// document that fails its checks, a guard held elsewhere. A test that compares with it also pins
// that the cause does not show in the error.
const McpError kAuthFailed = McpError::auth_failed("MCP authorization failed");

// Member order matters here: the runtime is given the address of the clock, so the clock must be
// built before it and destroyed after it, and the initializer of `url` calls the server, so the
// server must come first.
struct SetupFixture : ::testing::Test {
  testing_support::TempDir dir;
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  testing_support::HttpServer server;
  // Tests may point this at another path, but must do so before seeding: `store()`, `seed()` and
  // `set_up()` read it at the time of the call, and a record written for one url is refused for
  // another.
  std::string url = server.url("/mcp");

  // Builds a new store from the present `url` at every call, so what a test reads back comes from
  // the folder and not from an object that `seed()` used.
  Store store() const { return Store(dir.path(), url, runtime.handle()); }

  // A record with tokens; `issuer` and `client_id` as given.
  void seed(std::string client_id = "client-1", std::optional<std::string> issuer = std::nullopt,
            std::optional<std::string> secret = "s3cret", std::optional<std::string> redirect = std::nullopt,
            bool tokens = true, std::optional<std::string> revision = std::nullopt) {
    Record record;
    record.url = url;
    oauth::StoredCredentials credentials;
    credentials.client_id = std::move(client_id);
    // With `tokens` false the record still has credentials with a client id, just no token
    // response. That is a different state from a record without credentials, which the client
    // configuration test writes by hand.
    if (tokens) {
      credentials.token_response = *json::parse(
          R"({"access_token":"old-access","token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-1"})");
      // Stamped from the manual clock, so the 3600 s lifetime is counted from a time the tests
      // control.
      credentials.token_received_at = native_oauth::now(clock);
    }
    credentials.issuer = std::move(issuer);
    record.credentials = std::move(credentials);
    record.client_secret = std::move(secret);
    record.redirect_uri = std::move(redirect);
    record.login_revision = std::move(revision);
    // An ASSERT inside a helper returns from the helper alone. After a failed write the calling
    // test runs on, so later failures in it may be mere consequences of this one.
    ASSERT_TRUE(store().write(record, no_cancel()));
  }

  // The server's address without a path. It is also the default issuer of `publish_metadata()`, so
  // seeding with `origin()` gives a record whose issuer matches the published one and whose tokens
  // are kept.
  std::string origin() const { return server.url(""); }

  // Authorization-server metadata at the origin's root location.
  void publish_metadata(std::optional<std::string> issuer = std::nullopt) {
    const std::string doc = R"({"issuer":")" + issuer.value_or(origin()) + R"(","authorization_endpoint":")" +
                            server.url("/authorize") + R"(","token_endpoint":")" + server.url("/token") + R"("})";
    // For a url with a path, such as /mcp, the root location is the last of the four metadata
    // candidates. A set-up therefore sends several requests before it finds this document, and
    // tests that count requests compare with a number taken beforehand.
    server.route("GET", "/.well-known/oauth-authorization-server", Reply::json(doc));
  }

  // Requests in the order the server lists them, since its start and not since the last call.
  // Comparing the whole vector checks the order and also that nothing extra was sent.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Runs on the runtime with the manual clock. If the set-up has to wait for time to pass, this
  // call blocks until another thread advances the clock, so a test that expects a wait must call
  // it from a thread of its own.
  tl::expected<native_oauth::AuthorizedClient, McpError> set_up() {
    return native_oauth::authorized_client(runtime.handle(), dir.path(), url, no_cancel());
  }
};

// Discovery of the authorization server has to wait until there are tokens to use it for. Both
// cases must end alike, with an authorization-required error from the manager and no request; they
// differ in the login revision, where a missing record is not the same as a record without a
// revision.
TEST_F(SetupFixture, WithoutTokensNothingIsSentAndTheClientHasNoToken) {
  struct Case {
    std::string name;
    bool record;
    std::optional<std::string> revision;
  } cases[] = {{"no record", false, std::nullopt}, {"record without tokens", true, "rev-7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier pass stored, so that "no record" holds whatever the order of the
    // cases. On the first pass the folder may not exist, which `remove_all` accepts.
    std::filesystem::remove_all(dir.path() / "mcp-oauth");
    if (c.record) seed("client-1", std::nullopt, "s3cret", std::nullopt, false, c.revision);
    auto client = set_up();
    ASSERT_TRUE(client) << client.error().message();
    auto token = client->manager()->token(no_cancel());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().get<platform::mcp_client::OAuthError>()->kind,
              platform::mcp_client::OAuthError::Kind::kAuthorizationRequired);
    EXPECT_FALSE(client->manager()->client());
    // An absolute count over both passes: the fixture's server is shared by them, and neither may
    // send anything.
    EXPECT_EQ(server.request_count(), 0u);
    auto revision = native_oauth::login_revision(runtime.handle(), dir.path(), url, no_cancel());
    ASSERT_TRUE(revision);
    EXPECT_EQ(*revision, c.record ? native_oauth::LoginRevision::recorded(c.revision)
                                  : native_oauth::LoginRevision::no_record());
  }
}

// The bytes go straight into the record file, past `Store::write`, because a damaged document or a
// repeated key could not be made from a `Record`. "Other url" differs by one trailing slash and is
// refused, so the url is compared exactly. An empty revision stays an empty string, while null and
// the array form give a recorded revision without a value.
TEST_F(SetupFixture, LoginRevisionReadsTheRecordAsItStands) {
  struct Case {
    std::string name;
    std::string bytes;
    tl::expected<native_oauth::LoginRevision, McpError> expected;
  } cases[] = {
      {"revision", R"({"url":")" + url + R"(","login_revision":"r1"})", native_oauth::LoginRevision::recorded("r1")},
      {"null revision", R"({"url":")" + url + R"(","login_revision":null})",
       native_oauth::LoginRevision::recorded(std::nullopt)},
      {"empty revision", R"({"url":")" + url + R"(","login_revision":""})", native_oauth::LoginRevision::recorded("")},
      {"array of five", R"([")" + url + R"(",null,null,null,null])", native_oauth::LoginRevision::recorded(std::nullopt)},
      {"other url", R"({"url":")" + url + R"(/","login_revision":"r1"})", tl::unexpected(kAuthFailed)},
      {"damaged", R"({"url":)", tl::unexpected(kAuthFailed)},
      {"revision twice", R"({"url":")" + url + R"(","login_revision":"a","login_revision":"b"})",
       tl::unexpected(kAuthFailed)},
  };
  const auto path = store().path();
  // An `ofstream` creates the file but not its folder, and nothing has been stored yet that would
  // have made it.
  std::filesystem::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // `login_revision` reads the file. Truncation keeps the tail of a longer earlier case from
    // staying behind the new bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto got = native_oauth::login_revision(runtime.handle(), dir.path(), url, no_cancel());
    EXPECT_EQ(got, c.expected);
    if (!c.expected) {
      // authorized_client refuses the same record.
      auto client = set_up();
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), kAuthFailed);
    }
  }
  // A record that cannot be read must fail before discovery starts, so even the refused set-ups
  // above leave the count at zero.
  EXPECT_EQ(server.request_count(), 0u);
}

// A path gives four candidates: both well-known names put before the path, the OpenID name after
// it, then the OAuth name at the root. A trailing slash is dropped first, so /mcp/ gives the same
// paths as /mcp. Without a path the inserted and appended forms would coincide and two remain. A
// port is kept, and text that is no url gives an empty list.
TEST(MetadataCandidates, InOrderWithoutQueryOrFragment) {
  struct Case {
    std::string url;
    std::vector<std::string> expected;
  } cases[] = {
      {"https://a.example/api/mcp?x=1#f",
       {"https://a.example/.well-known/oauth-authorization-server/api/mcp",
        "https://a.example/.well-known/openid-configuration/api/mcp",
        "https://a.example/api/mcp/.well-known/openid-configuration",
        "https://a.example/.well-known/oauth-authorization-server"}},
      {"https://a.example/mcp/",
       {"https://a.example/.well-known/oauth-authorization-server/mcp",
        "https://a.example/.well-known/openid-configuration/mcp",
        "https://a.example/mcp/.well-known/openid-configuration",
        "https://a.example/.well-known/oauth-authorization-server"}},
      {"https://a.example?q",
       {"https://a.example/.well-known/oauth-authorization-server", "https://a.example/.well-known/openid-configuration"}},
      {"https://a.example:8443/",
       {"https://a.example:8443/.well-known/oauth-authorization-server",
        "https://a.example:8443/.well-known/openid-configuration"}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(oauth::metadata_candidates(c.url), c.expected);
  }
}

TEST(SecureEndpoint, HttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    bool secure;
  } cases[] = {
      {"https://a.example/token", true},   {"http://127.0.0.1:8080/token", true},
      {"http://localhost/token", true},    {"http://[::1]:1/token", true},
      {"http://LOCALHOST:5/t", true},      {"http://a.example/token", false},
      {"http://127.0.0.2/token", false},   {"http://localhost.a.example/t", false},
      {"ftp://127.0.0.1/token", false},    {"token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(oauth::secure_endpoint(c.url), c.secure);
  }
}

TEST_F(SetupFixture, NoMetadataTriesEveryLocationThenTheDerivedTokenEndpoint) {
  // Set before `seed()`, so that the record carries this url. The query must not appear in any of
  // the discovery requests below.
  url = server.url("/api/mcp?tenant=7");
  seed();
  server.route("POST", "/token", Reply::json(R"({"access_token":"new-access","token_type":"Bearer"})"));
  // Opened before the set-up and kept to the end of the test, so that the search for secrets
  // covers discovery as well as the refresh. Debug level lets in the detailed lines, where a token
  // would be likeliest to slip through.
  platform::log::Capture capture(platform::log::Level::kDebug);
  auto client = set_up();
  ASSERT_TRUE(client) << client.error().message();
  // Two protected-resource locations come first, with the path and then at the root, followed by
  // the four metadata candidates. Nothing is routed for these six, so each one fails and the next
  // is tried.
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "GET /.well-known/oauth-protected-resource/api/mcp",
                         "GET /.well-known/oauth-protected-resource",
                         "GET /.well-known/oauth-authorization-server/api/mcp",
                         "GET /.well-known/openid-configuration/api/mcp",
                         "GET /api/mcp/.well-known/openid-configuration",
                         "GET /.well-known/oauth-authorization-server",
                     }));
  EXPECT_TRUE(capture.contains("falling back to legacy OAuth endpoints derived from the base URL"));
  auto metadata = client->manager()->metadata();
  ASSERT_TRUE(metadata);
  // The derived endpoints sit at the origin and not below /api/mcp: the path of the server url
  // plays no part in them.
  EXPECT_EQ(metadata->authorization_endpoint, server.url("/authorize"));
  EXPECT_EQ(metadata->token_endpoint, server.url("/token"));
  EXPECT_EQ(metadata->registration_endpoint, server.url("/register"));
  // No document named an issuer, so none may be made up from the base url.
  EXPECT_FALSE(metadata->issuer);

  auto refreshed = client->manager()->refresh(client->manager()->generation(), no_cancel());
  ASSERT_TRUE(refreshed);
  // Shows that the derived endpoint is really used for the refresh and not just reported in the
  // metadata.
  EXPECT_EQ(paths().back(), "POST /token");
  // Neither the tokens nor the secret reach a log line.
  for (const auto& record : capture.records()) {
    for (const char* secret : {"old-access", "refresh-1", "s3cret", "new-access"}) {
      EXPECT_EQ(record.formatted().find(secret), std::string::npos) << record.formatted();
    }
  }
}

TEST_F(SetupFixture, ProtectedResourceNamesTheAuthorizationServer) {
  // An issuer with a path, which makes the metadata request show where the well-known part goes:
  // before /tenants/a, not after it.
  const std::string issuer = server.url("/tenants/a");
  server.route("GET", "/.well-known/oauth-protected-resource/mcp",
               Reply::json(R"({"resource":")" + url + R"(","authorization_servers":[")" + issuer + R"("]})"));
  server.route("GET", "/.well-known/oauth-authorization-server/tenants/a",
               Reply::json(R"({"issuer":")" + issuer + R"(","token_endpoint":")" + server.url("/tenants/a/token") +
                           R"("})"));
  // The stored issuer equals the one in the metadata. With a different one the set-up would drop
  // the tokens, and the checks on the client and the token below would have nothing to find.
  seed("client-1", issuer);
  auto client = set_up();
  ASSERT_TRUE(client) << client.error().message();
  // The search ends at the first document found, on both levels: the root protected-resource
  // location and the three other metadata candidates are not asked.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /.well-known/oauth-protected-resource/mcp",
                                               "GET /.well-known/oauth-authorization-server/tenants/a"}));
  EXPECT_EQ(client->manager()->metadata()->token_endpoint, server.url("/tenants/a/token"));
  EXPECT_EQ(client->manager()->metadata()->issuer, issuer);
  // Issuers equal, a secret stored: the client is configured with it.
  auto configured = client->manager()->client();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->client_id, "client-1");
  EXPECT_EQ(configured->client_secret, "s3cret");
  // The record has no redirect uri, and the configuration shows that as an empty string.
  EXPECT_EQ(configured->redirect_uri, "");
  EXPECT_EQ(client->manager()->token(no_cancel())->access_token, "old-access");
}

// A document that is found but wrong ends the set-up; it is not skipped in favour of the next
// location or the derived endpoints. The "not json" case shows this, as it sits at the second of
// the four candidates. URL and ORIGIN stand for addresses that are known once the case's server
// runs.
TEST_F(SetupFixture, DocumentsThatFailTheirChecksFailTheSetUp) {
  struct Case {
    std::string name;
    std::string path;
    std::string document;
  } cases[] = {
      {"resource of another server", "/.well-known/oauth-protected-resource/mcp",
       R"({"resource":"https://elsewhere.example/mcp","authorization_servers":["https://as.example"]})"},
      {"no authorization server", "/.well-known/oauth-protected-resource/mcp", R"({"resource":"URL"})"},
      {"plain http authorization server", "/.well-known/oauth-protected-resource/mcp",
       R"({"resource":"URL","authorization_servers":["http://as.example"]})"},
      {"metadata of another issuer", "/.well-known/oauth-authorization-server",
       R"({"issuer":"https://as.example","token_endpoint":"ORIGIN/token"})"},
      {"metadata without issuer", "/.well-known/oauth-authorization-server", R"({"token_endpoint":"ORIGIN/token"})"},
      {"plain http token endpoint", "/.well-known/oauth-authorization-server",
       R"({"issuer":"ORIGIN","token_endpoint":"http://as.example/token"})"},
      {"no token endpoint", "/.well-known/oauth-authorization-server", R"({"issuer":"ORIGIN"})"},
      {"not json", "/.well-known/openid-configuration/mcp", "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, because a route left from an earlier case would answer in a later
    // one. The fixture's own server takes no part here.
    testing_support::HttpServer fresh;
    url = fresh.url("/mcp");
    std::string document = c.document;
    for (auto [from, to] : {std::pair<std::string, std::string>{"URL", url}, {"ORIGIN", fresh.url("")}}) {
      // Looks for the word right after a quote, so it is replaced at the start of a JSON string
      // and nowhere else, and `at + 1` leaves the quote in place: "ORIGIN/token" becomes the
      // server's address followed by /token. The search starts over each time and ends because the
      // text put in does not begin with the word.
      for (auto at = document.find('"' + from); at != std::string::npos; at = document.find('"' + from)) {
        document.replace(at + 1, from.size(), to);
      }
    }
    fresh.route("GET", c.path, Reply::json(document));
    // Seeded without an issuer, so the failure comes from the document and not from a change of
    // issuer.
    seed();
    auto client = set_up();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), kAuthFailed);
    // The record is left as it was.
    auto kept = store().load_credentials(no_cancel());
    // The three parts are tested in order, since each is reached through the one before: the read
    // worked, credentials exist, and the tokens are still in them. A failed discovery must not
    // cost the user the sign-in.
    ASSERT_TRUE(kept && *kept && (*kept)->token_response);
  }
}

// Tokens belong to the issuer that gave them, so a new issuer drops them in every case. The client
// id survives if it is an https url with a path beyond the root, as such an id is not bound to one
// authorization server; an id like client-1 goes with the tokens.
TEST_F(SetupFixture, AChangedIssuerDropsTheTokens) {
  struct Case {
    std::string name;
    std::string client_id;
    bool client_id_kept;
  } cases[] = {
      {"portable client id document", "https://app.example/oauth/client.json", true},
      {"plain client id", "client-1", false},
      {"https client id with only the root path", "https://app.example/", false},
      {"http client id with a path", "http://app.example/client.json", false},
  };
  publish_metadata();
  server.route("POST", "/mcp", [](const Request& request) -> testing_support::Response {
    // Any Authorization header gets a good answer. A token that slipped through would make the
    // post succeed and so fail the checks at the end of the loop.
    if (request.header("Authorization")) return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    return Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.client_id, "https://previous-issuer.example");
    // Opened anew in each pass, so a warning from an earlier case cannot satisfy this one.
    platform::log::Capture capture(platform::log::Level::kWarn);
    auto client = set_up();
    ASSERT_TRUE(client) << client.error().message();
    auto record = store().record(no_cancel());
    ASSERT_TRUE(record);
    if (c.client_id_kept) {
      ASSERT_TRUE(*record);
      // The secret stays in the stored record even though it is not handed to the client, which is
      // checked after the branches.
      EXPECT_EQ((*record)->client_secret, "s3cret");
      EXPECT_TRUE(capture.contains("authorization server issuer changed; discarding tokens but keeping portable CIMD client ID"));
      ASSERT_TRUE((*record)->credentials);
      EXPECT_EQ((*record)->credentials->client_id, c.client_id);
      // The record now carries the new issuer, so the next set-up finds the two equal.
      EXPECT_EQ((*record)->credentials->issuer, origin());
      EXPECT_FALSE((*record)->credentials->token_response);
      ASSERT_TRUE(client->manager()->client());
      EXPECT_EQ(client->manager()->client()->client_id, c.client_id);
    } else {
      EXPECT_TRUE(capture.contains("authorization server issuer changed; clearing stored credentials bound to the previous issuer"));
      // Accepts both outcomes: no record at all, or a record left without credentials.
      EXPECT_FALSE(*record && (*record)->credentials);
    }
    // The secret is not configured, and the first request carries no token.
    EXPECT_FALSE(client->manager()->client() && client->manager()->client()->client_secret);
    const std::size_t before = server.request_count();
    auto answer = client->client_object()->post_message(url, std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                                        {}, no_cancel());
    EXPECT_FALSE(answer);
    // Exactly one more request: with no token there is nothing to refresh, so the 401 leads
    // neither to a call of the token endpoint nor to a repeat.
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_FALSE(server.requests().back().header("Authorization"));
  }
}

TEST_F(SetupFixture, ClientConfigurationNeedsSecretCredentialsAndTokens) {
  publish_metadata();
  struct Case {
    std::string name;
    std::optional<std::string> secret;
    std::optional<std::string> redirect;
    bool tokens;
    std::optional<oauth::ClientConfig> expected;
  } cases[] = {
      {"secret and redirect", "s3cret", "http://127.0.0.1:9/cb", true,
       oauth::ClientConfig{"client-1", "http://127.0.0.1:9/cb", "s3cret", {}}},
      {"secret without redirect", "s3cret", std::nullopt, true, oauth::ClientConfig{"client-1", "", "s3cret", {}}},
      {"no secret: the stored client id only", std::nullopt, std::nullopt, true,
       oauth::ClientConfig{"client-1", "", std::nullopt, {}}},
      {"no tokens: nothing", "s3cret", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer matches the published metadata, so what differs between the cases is the secret,
    // the redirect and the tokens, and not the handling of a changed issuer.
    seed("client-1", origin(), c.secret, c.redirect, c.tokens);
    auto client = set_up();
    ASSERT_TRUE(client) << client.error().message();
    auto got = client->manager()->client();
    // Compares presence before contents. Once both sides agree, the early `continue` covers the
    // case without a configuration, and the reads below have a value on either side.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->client_id, c.expected->client_id);
    EXPECT_EQ(got->redirect_uri, c.expected->redirect_uri);
    EXPECT_EQ(got->client_secret, c.expected->client_secret);
  }
  // A record with a secret but no credentials: nothing configured, nothing sent.
  std::filesystem::remove(store().path());
  // Built by hand because `seed()` stores credentials in every record it writes.
  Record bare;
  bare.url = url;
  bare.client_secret = "s3cret";
  ASSERT_TRUE(store().write(bare, no_cancel()));
  // The cases above have sent their discovery requests, so the check is on the difference and not
  // on zero.
  const std::size_t before = server.request_count();
  auto client = set_up();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->manager()->client());
  EXPECT_EQ(server.request_count(), before);
}

// The url is checked before anything is sent to it: http needs a loopback host, ftp is refused
// even on loopback, and text that is no url is refused too. The same folder serves the https call
// at the end, which must succeed without a stored record.
TEST_F(SetupFixture, PlainHttpToAnotherHostIsRefused) {
  for (std::string other : {"http://a.example/mcp", "ftp://127.0.0.1/mcp", "no url"}) {
    SCOPED_TRACE(other);
    auto client = native_oauth::authorized_client(runtime.handle(), dir.path(), other, no_cancel());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), kAuthFailed);
  }
  // https to any host is fine (nothing stored, nothing sent).
  EXPECT_TRUE(native_oauth::authorized_client(runtime.handle(), dir.path(), "https://a.example/mcp", no_cancel()));
}

TEST_F(SetupFixture, ARefreshGuardHeldElsewhereFailsTheSetUp) {
  seed();
  auto held = store().lock_refresh(no_cancel());
  ASSERT_TRUE(held);
  std::optional<tl::expected<native_oauth::AuthorizedClient, McpError>> result;
  std::atomic<bool> done{false};
  // The set-up waits for the guard on the manual clock, which stands still unless this thread
  // moves it. Called directly, it would never return.
  std::thread setting_up([&] {
    result = set_up();
    done = true;
  });
  while (!done) {
    (void)clock.wait_for_sleepers(1, std::chrono::milliseconds(20));
    // Time moves in small steps until the set-up gives up, so the test does not depend on how long
    // the limit is or how often the guard is tried.
    clock.advance(std::chrono::milliseconds(10));
  }
  // `result` is a plain variable written by the other thread, so it is read after the join.
  setting_up.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), kAuthFailed);
  // Releases the guard this test holds, so that the last set-up meets just what the failed one may
  // have left.
  held->reset();
  // No guard is left behind: the next set-up takes it at once.
  publish_metadata();
  // Nobody advances the manual clock any more, so a guard left behind would keep this call
  // waiting.
  EXPECT_TRUE(set_up());
}

// Two clients of one record (as two processes would be) refused at once: one
// refresh; the other adopts the rotated token instead of spending the spent
// refresh token (which would lose the sign-in).
TEST_F(SetupFixture, TwoClientsRefusedAtOnceRefreshOnce) {
  platform::async::Runtime real;  // the refresh lease waits on a real clock here
  publish_metadata();
  seed("client-1", origin());
  std::atomic<int> grants{0};
  server.route("POST", "/token", [&](const Request& request) -> testing_support::Response {
    ++grants;
    // The count was raised just above, so 1 means the first grant. The first use of refresh-1 is
    // answered with refresh-2; a second use gets invalid_grant, as from a server that rotates its
    // refresh tokens.
    if (request.body.find("refresh_token=refresh-1") != std::string::npos && grants == 1) {
      return Reply::json(R"({"access_token":"new-access","token_type":"Bearer","refresh_token":"refresh-2"})");
    }
    return Reply::json(R"({"error":"invalid_grant"})", 400);
  });
  server.route("POST", "/mcp", [](const Request& request) -> testing_support::Response {
    // The stored old-access is refused, so both clients must come to hold new-access before either
    // gets an answer.
    if (request.header("Authorization") == "Bearer new-access") {
      return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }
    return Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
  });
  auto first = native_oauth::authorized_client(real.handle(), dir.path(), url, no_cancel());
  // Set up before either posts, so that both start with old-access in hand. Set up after a
  // refresh, the second would read the new token from the record and there would be no race to
  // test.
  auto second = native_oauth::authorized_client(real.handle(), dir.path(), url, no_cancel());
  ASSERT_TRUE(first && second);
  std::vector<std::thread> posting;
  std::atomic<int> answered{0};
  for (auto* client : {&*first, &*second}) {
    // `client` is captured by value because the loop variable changes with the next pass; the rest
    // is captured by reference and outlives the threads, which are joined below.
    posting.emplace_back([&, client] {
      auto answer = client->client_object()->post_message(url, std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                                          {}, no_cancel());
      if (answer) ++answered;
    });
  }
  for (auto& t : posting) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(grants, 1);
  auto stored = store().load_credentials(no_cancel());
  ASSERT_TRUE(stored && *stored);
  // The rotated token must have reached the record. With refresh-1 still stored, a later refresh
  // from this record would be refused.
  EXPECT_EQ(*(*stored)->token_response->find("refresh_token"), json::Value("refresh-2"));
}

// The legacy transport of a server with OAuth sends through the OAuth
// client's own HTTP client, with its token.
TEST_F(SetupFixture, TheLegacyTransportUsesTheOAuthClientsHttpClient) {
  publish_metadata();
  // Moves the url to /sse before seeding. The metadata published above is still found, as it sits
  // at the root of the same origin.
  url = server.url("/sse");
  seed("client-1", origin());
  testing_support::Event end;
  server.route("GET", "/sse", [end](const Request& request) -> testing_support::Response {
    // The stream opens for the stored token alone, so a successful connect proves that the token
    // was sent.
    if (request.header("Authorization") != "Bearer old-access") {
      return Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
    }
    // The endpoint event names a relative address, which is resolved against the server and
    // checked below. The hold keeps the stream open after the event, so the transport is examined
    // while it is live.
    return testing_support::StreamedReply::event_stream({{.data = "event: endpoint\ndata: /messages\n\n"}, {.hold = end}});
  });
  auto client = set_up();
  ASSERT_TRUE(client) << client.error().message();
  auto transport = brenvik_mcp::sse::legacy_sdk::LegacySseTransport::connect_with_auth(url, {}, *client, no_cancel());
  ASSERT_TRUE(transport) << transport.error().message();
  EXPECT_EQ((*transport)->message_url().str(), server.url("/messages"));
  // One pooled client: the transport's is the OAuth client's, not one of its own.
  EXPECT_EQ(&(*transport)->http_client().client().options(), &client->http().client().options());
  // The transport is dropped while the stream is still held open; the event then lets the server's
  // handler finish.
  transport->reset();
  end.set();
}

// The connection has one deadline. A set-up that waited 20 s for a refresh
// guard held elsewhere leaves the legacy opening 10 s, not a fresh 30.
TEST_F(SetupFixture, TheLegacyOpeningEndsWithTheConnectionsOneDeadline) {
  using namespace std::chrono_literals;
  // No record is seeded for this url, so the set-up itself sends nothing, and the one request
  // counted at the end is the opening of the stream.
  url = server.url("/sse");
  testing_support::Event never;
  server.route("GET", "/sse", Reply{.hold = never});  // the answer never comes
  auto held = store().lock_refresh(no_cancel());
  ASSERT_TRUE(held);
  brenvik_mcp::native::ConnectOptions options;
  options.oauth_folder = dir.path();
  std::optional<tl::expected<brenvik_mcp::native::NativeClient, McpError>> result;
  std::atomic<bool> done{false};
  std::thread connecting([&] {
    result = brenvik_mcp::native::NativeClient::connect_with_oauth(runtime.handle(), options,
                                                                   brenvik_mcp::native::SseTransport{url, {}}, no_cancel());
    done = true;
  });
  // Read after the thread was started, yet still the time at which the connection begins, because
  // this clock moves just when the lines below advance it.
  const auto started = clock.now();
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the connection is under way, its deadline set
  clock.advance(20s);                       // ... and has waited 20 s for the guard
  held->reset();
  // The set-up takes the guard at its next try and opens the stream.
  while (!done && !server.wait_for_requests(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::milliseconds(10));
  // What is left of the 30 s, and a little more: the opening must end there.
  clock.advance(35s - (clock.now() - started));
  // The clock now stands at 35 s. The single deadline of 30 s has passed, whereas a fresh 30 s
  // begun at about 20 s would run until about 50, so a connection that is done by now kept to the
  // one deadline.
  const bool ended = testing_support::wait_until([&] { return done.load(); });
  if (!ended) clock.advance(60s);  // let a fresh limit of the opening run out too
  connecting.join();
  // Releases the handler that still holds the answer, after the join, so that the release cannot
  // be what ended the opening.
  never.set();
  // Asserted after the join: leaving the test with a joinable thread would terminate the whole
  // program.
  ASSERT_TRUE(ended) << "the opening outlived the connection's deadline";
  ASSERT_TRUE(result && !*result);
  // The error is the timeout itself and not the authorization failure that a guard held to the end
  // produces in the earlier test.
  EXPECT_EQ(result->error(), McpError::timeout());
  EXPECT_EQ(server.request_count(), 1u);
}

// The OAuth road of the connection: a server that refuses every token gets
// one refresh and one repeat, then the challenge is the connection's error.
TEST_F(SetupFixture, ConnectionsThroughTheOAuthClient) {
  publish_metadata();
  // The answer brings no new refresh token, so a client that has to refresh more than once must go
  // on using the one it had.
  server.route("POST", "/token", Reply::json(R"({"access_token":"new-access","token_type":"Bearer"})"));
  server.route("*", "/mcp", Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=\"mcp\""}}});
  server.route("GET", "/sse", Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=\"mcp\""}}});
  struct Case {
    std::string name;
    std::string path;
    bool legacy;
  } cases[] = {{"streamable http", "/mcp", false}, {"legacy sse", "/sse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    url = server.url(c.path);
    // Each case starts without the new-access token that the refresh in the earlier case may have
    // stored.
    std::filesystem::remove_all(dir.path() / "mcp-oauth");
    seed("client-1", origin());
    // The server remembers the requests of both cases; those before this index belong to the
    // earlier one.
    const std::size_t before = server.request_count();
    brenvik_mcp::native::ConnectOptions options;
    options.oauth_folder = dir.path();
    brenvik_mcp::native::NativeTransport transport;
    if (c.legacy) {
      transport = brenvik_mcp::native::SseTransport{url, {}};
    } else {
      transport = brenvik_mcp::native::HttpTransport{url, {}};
    }
    auto connected = brenvik_mcp::native::NativeClient::connect_inner(runtime.handle(), options, transport, no_cancel());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), McpError::Kind::AuthChallenge) << connected.error().message();
    EXPECT_EQ(connected.error().status(), 401);
    auto requests = server.requests();
    std::vector<std::string> seen;
    for (std::size_t i = before; i < requests.size(); ++i) {
      // Leaves out the discovery requests, whose number is not the subject here.
      if (requests[i].path != c.path && requests[i].path != "/token") continue;
      // A dash stands for a missing header, which makes it visible that the token request carries
      // no bearer token.
      seen.push_back(requests[i].path + " " + requests[i].header("Authorization").value_or("-"));
    }
    // Each refused request: one refresh, one repeat (the start-up may send
    // more than one request, each treated alike).
    ASSERT_GE(seen.size(), 3u);
    ASSERT_EQ(seen.size() % 3, 0u);
    for (std::size_t i = 0; i < seen.size(); i += 3) {
      SCOPED_TRACE(i);
      // The first group starts with the token from the record. A later one starts with the
      // refreshed token, which is refused as well and refreshed again.
      const std::string first = i == 0 ? " Bearer old-access" : " Bearer new-access";
      // For /mcp the first group reads: /mcp with old-access, /token without a header, /mcp with
      // new-access. A second repeat or a missing refresh would shift the groups and fail here or
      // at the check on the remainder.
      EXPECT_EQ(std::vector<std::string>(seen.begin() + i, seen.begin() + i + 3),
                (std::vector<std::string>{c.path + first, "/token -", c.path + " Bearer new-access"}));
    }
  }
}

}  // namespace
