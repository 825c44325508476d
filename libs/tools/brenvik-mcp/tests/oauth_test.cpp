/*
 * Exercises the on-disk OAuth credential store, and the HTTP adapter and token manager used with
 * it, in a temporary directory and against loopback servers. The store tests seed or save a
 * record, call the store again, and compare loaded values, raw bytes, file modes or errors. The
 * manager tests mostly seed tokens through the store, then build and initialise a manager over a
 * copy of it, and use request counts to show what reached the network. The fixtures put a manual
 * clock into the runtime, so a thread sleeping in the store moves on when the test advances that
 * clock. The last tests start child processes that hold the lease file or are killed while
 * writing.
 */
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_mcp/native_http.hpp>
#include <brenvik_mcp/native_oauth/http_adapter.hpp>
#include <brenvik_mcp/native_oauth/store.hpp>
#include <brenvik_mcp/sse/legacy_sdk.hpp>
#include <ostrel_http/request.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/mcp_client/oauth.hpp>
#include <platform/mcp_client/oauth_support.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>

namespace {

namespace json = platform::json;
namespace oauth = platform::mcp_client::oauth;
using brenvik_mcp::native_oauth::Record;
using brenvik_mcp::native_oauth::Store;
using platform::async::CancellationToken;
using platform::mcp_client::OAuthError;

CancellationToken none() { return CancellationToken::none(); }

// Reads in binary mode so tests can compare exact bytes. A file that can't be opened gives an
// empty string, the same as an empty file, so existence needs its own check.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits: a regular file with st_mode 0100600 yields 0600. Because
  // info starts zeroed, a path that can't be examined yields 0, which matches none of the expected
  // modes.
  return info.st_mode & 07777;
}

// Compares the detail text as well as the kind, so a kInternal failure with other wording does not
// count. Changing that text in the store breaks each test that calls this.
bool is_internal(const platform::Error& error) {
  const auto* failure = error.get<OAuthError>();
  return failure != nullptr && failure->kind == OAuthError::Kind::kInternal &&
         failure->detail == "Unable to access MCP OAuth profile";
}

// An empty token_response_json leaves token_response unset, which gives credentials with a client
// id and no tokens. Any other text must be valid JSON, because the parse result is dereferenced
// without a check.
oauth::StoredCredentials credentials(std::string client_id, std::string token_response_json,
                                     std::optional<std::uint64_t> received_at = std::nullopt) {
  oauth::StoredCredentials out;
  out.client_id = std::move(client_id);
  if (!token_response_json.empty()) out.token_response = *json::parse(token_response_json);
  out.token_received_at = received_at;
  return out;
}

// Member order matters: the runtime takes the clock's address, and the store takes the directory,
// the url and the runtime's handle. Members are built in this order and destroyed in reverse, so
// the store goes before what it was built from.
struct StoreFixture : ::testing::Test {
  testing_support::TempDir dir;
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  // These tests contact no server; the url picks the record's file name and must match the url
  // inside the record.
  std::string url = "http://127.0.0.1:1/mcp";
  Store store{dir.path(), url, runtime.handle()};

  // Bypasses the store, so a test can plant bytes the store itself would not write. The folder is
  // created here because the store may not have written anything yet. The temporary stream closes
  // at the end of its statement, so the bytes are in the file before the next call reads it.
  void seed(std::string_view bytes) {
    std::filesystem::create_directories(store.path().parent_path());
    std::ofstream(store.path(), std::ios::binary) << bytes;
  }
  // The qualified name is needed, since a plain now would find this member. Using the store's
  // helper on the same manual clock lets tests expect exact expiry values.
  std::uint64_t now() const { return brenvik_mcp::native_oauth::now(clock); }
};

TEST_F(StoreFixture, FileNamesAreTheUrlsHashAsGiven) {
  // One trailing slash is enough to get a different file, so the url is not normalised before it
  // is hashed.
  Store slash(dir.path(), url + "/", runtime.handle());
  EXPECT_NE(store.path(), slash.path());
  for (const Store* each : {&store, &slash}) {
    auto name = each->path().filename().string();
    ASSERT_EQ(name.size(), 64u + 5u);
    EXPECT_EQ(name.substr(64), ".json");
    // The first character outside lowercase hex is the dot at index 64, so the 64 characters
    // before it are all hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(each->path().parent_path(), dir.path() / "mcp-oauth");
  }
}

TEST(RecordBytes, ReadAndWrittenForms) {
  const std::string url = "https://a.example/mcp";
  // The array form is positional, in the key order the serialiser uses, with login_revision last.
  // Five elements are accepted and leave the revision unset, while four are refused. In the object
  // form an unknown key such as other is accepted, but a missing url or a repeated known key is
  // not.
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
    std::optional<std::string> login_revision = std::nullopt;
  } cases[] = {
      {"object", R"({"url":"https://a.example/mcp","login_revision":"r1","other":1})", true, "r1"},
      {"only url", R"({"url":"https://a.example/mcp"})", true},
      {"array of six", R"(["https://a.example/mcp",null,null,"s","r","rev"])", true, "rev"},
      {"array of five", R"(["https://a.example/mcp",null,5,"s","r"])", true},
      {"array of four", R"(["https://a.example/mcp",null,5,"s"])", false},
      {"no url", R"({"credentials":null})", false},
      {"url twice", R"({"url":"https://a.example/mcp","url":"https://a.example/mcp"})", false},
      {"revision twice", R"({"url":"https://a.example/mcp","login_revision":"a","login_revision":"b"})", false},
      {"expiry not integer", R"({"url":"https://a.example/mcp","expires_at":"5"})", false},
      {"credentials without client id", R"({"url":"https://a.example/mcp","credentials":{}})", false},
      {"empty", "", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = brenvik_mcp::native_oauth::parse_record(c.bytes);
    ASSERT_EQ(record.has_value(), c.valid);
    if (!c.valid) {
      // Malformed input of each kind ends in the same internal error. The loop then moves on,
      // because a failed result has no record to look at.
      EXPECT_TRUE(is_internal(record.error()));
      continue;
    }
    EXPECT_EQ(record->url, url);
    EXPECT_EQ(record->login_revision, c.login_revision);
  }

  // The whole string is compared, so key order and the absence of spaces are part of the contract.
  // Unset optionals such as issuer and redirect_uri are written as null rather than left out, and
  // empty scopes become an empty array.
  Record full;
  full.url = url;
  full.credentials = credentials("c1", R"({"access_token":"a","token_type":"Bearer"})", 7);
  full.expires_at = 9;
  full.client_secret = "sec";
  EXPECT_EQ(brenvik_mcp::native_oauth::serialize_record(full),
            R"({"url":"https://a.example/mcp","credentials":{"client_id":"c1","token_response":)"
            R"({"access_token":"a","token_type":"Bearer"},"granted_scopes":[],"token_received_at":7,"issuer":null},)"
            R"("expires_at":9,"client_secret":"sec","redirect_uri":null,"login_revision":null})");
}

TEST_F(StoreFixture, SaveAndLoadCarryTheExpiryAndKeepTheRefreshToken) {
  // The seed has a secret, a redirect and a revision but no credentials. Saving credentials has to
  // merge into this record, not replace it. The unknown key x is there to show that a rewrite
  // drops what the record type does not hold.
  seed(R"({"url":")" + url + R"(","client_secret":"sec","redirect_uri":"http://127.0.0.1/cb","login_revision":"r1","x":1})");
  const std::uint64_t t = now();
  ASSERT_TRUE(store.save_credentials(
      credentials("c1", R"({"access_token":"a1","token_type":"Bearer","expires_in":3600,"refresh_token":"r1"})", t),
      none()));
  auto saved = store.record(none());
  ASSERT_TRUE(saved && *saved);
  // The expiry is the receipt time plus expires_in, here t + 3600.
  EXPECT_EQ((*saved)->expires_at, t + 3600);
  EXPECT_EQ((*saved)->client_secret, "sec");
  EXPECT_EQ((*saved)->redirect_uri, "http://127.0.0.1/cb");
  EXPECT_EQ((*saved)->login_revision, "r1");
  EXPECT_EQ(slurp(store.path()).find("\"x\""), std::string::npos);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_EQ(mode_of(store.path().parent_path()), 0700u);

  // Loading counts the lifetime from now to the stored expiry.
  clock.advance(std::chrono::seconds(3700));
  // The clock is now 100 seconds past the stored expiry of t + 3600. The remaining lifetime is
  // clamped to 0 instead of going negative or wrapping, and the receipt time is reported as now,
  // so the two values still describe the same expiry.
  auto loaded = store.load_credentials(none());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->token_received_at, now());
  EXPECT_EQ(*(*loaded)->token_response->find("expires_in"), json::Value(0));

  // Same client without a new refresh token keeps the old one; another client does not.
  struct Case {
    std::string name;
    std::string client_id;
    std::string response;
    std::optional<std::string> refresh_token;
  } cases[] = {
      {"same client, missing", "c1", R"({"access_token":"a2","token_type":"Bearer"})", "r1"},
      {"same client, null", "c1", R"({"access_token":"a3","token_type":"Bearer","refresh_token":null})", "r1"},
      {"other client", "c2", R"({"access_token":"a4","token_type":"Bearer"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts c1 with r1 back before each case, so no case depends on what the previous one left in
    // the file.
    ASSERT_TRUE(store.save_credentials(credentials("c1", R"({"access_token":"a1","token_type":"Bearer","refresh_token":"r1"})"), none()));
    ASSERT_TRUE(store.save_credentials(credentials(c.client_id, c.response), none()));
    auto got = store.load_credentials(none());
    ASSERT_TRUE(got && *got);
    const json::Value* refresh = (*got)->token_response->find("refresh_token");
    if (c.refresh_token) {
      ASSERT_NE(refresh, nullptr);
      EXPECT_EQ(*refresh, json::Value(*c.refresh_token));
    } else {
      // An absent field and an explicit null both mean there is no refresh token. A token issued
      // to c1 must not be carried over to c2.
      EXPECT_TRUE(refresh == nullptr || refresh->is_null());
    }
    // No expires_in: no stored expiry.
    EXPECT_FALSE((*store.record(none()))->expires_at.has_value());
  }
}

TEST_F(StoreFixture, ExpirySaturatesAndFallsBackToNow) {
  // A plain 64-bit sum of 5 and 18446744073709551615 would wrap round to 4, making a token with a
  // huge lifetime look long expired. The sum stops at the maximum instead.
  ASSERT_TRUE(store.save_credentials(
      credentials("c", R"({"access_token":"a","token_type":"Bearer","expires_in":18446744073709551615})", 5), none()));
  EXPECT_EQ((*store.record(none()))->expires_at, std::numeric_limits<std::uint64_t>::max());
  // No receipt time is passed here, so the 60 seconds count from the clock's current time.
  ASSERT_TRUE(store.save_credentials(credentials("c", R"({"access_token":"a","token_type":"Bearer","expires_in":60})"), none()));
  EXPECT_EQ((*store.record(none()))->expires_at, now() + 60);
}

TEST_F(StoreFixture, DropRejectedTokensOnlyForTheSameTokens) {
  seed(R"({"url":")" + url +
       R"(","credentials":{"client_id":"c","token_response":{"access_token":"a","token_type":"Bearer","refresh_token":"r"},"granted_scopes":["s"],"token_received_at":1,"issuer":"https://i"},"expires_at":5,"client_secret":"sec", "redirect_uri":null,"login_revision":"v"})");
  // The seed has a space before redirect_uri, which the serialiser does not write. Equal bytes
  // later therefore show that the file was not rewritten at all, not merely that its values
  // survived.
  const std::string before = slurp(store.path());
  // The refresh token matches but the access token differs, and that is enough to leave the record
  // alone. This protects newer tokens from a caller that reports a failure of older ones.
  ASSERT_TRUE(store.drop_rejected_tokens(
      credentials("c", R"({"access_token":"other","token_type":"Bearer","refresh_token":"r"})"), none()));
  EXPECT_EQ(slurp(store.path()), before);

  // Only the tokens and client id are given; the stored scopes, receipt time and issuer differ
  // from the argument and do not prevent the match. What belongs to the tokens is cleared,
  // including scopes and expiry, while client id, issuer, secret and revision stay.
  ASSERT_TRUE(store.drop_rejected_tokens(
      credentials("c", R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})"), none()));
  auto record = store.record(none());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->credentials->client_id, "c");
  EXPECT_EQ((*record)->credentials->issuer, "https://i");
  EXPECT_FALSE((*record)->credentials->token_response);
  EXPECT_FALSE((*record)->credentials->token_received_at);
  EXPECT_TRUE((*record)->credentials->granted_scopes.empty());
  EXPECT_FALSE((*record)->expires_at);
  EXPECT_EQ((*record)->client_secret, "sec");
  EXPECT_EQ((*record)->login_revision, "v");
}

TEST_F(StoreFixture, BadRecordsFailAndStayAsTheyAre) {
  // Each case fails for one reason. The first url differs by a trailing slash, and the oversized
  // record is valid JSON with the right url and an ignorable extra key, so its size of just over 1
  // MiB is what gets it refused.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"other url", R"({"url":"http://127.0.0.1:1/mcp/"})"},
      {"empty", ""},
      {"oversized", R"({"url":")" + url + R"(","x":")" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.bytes);
    auto loaded = store.load_credentials(none());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(is_internal(loaded.error()));
    // Saving fails too, so a record that can't be read is not silently overwritten and its bytes
    // stay in place.
    auto saved = store.save_credentials(credentials("c", ""), none());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(is_internal(saved.error()));
    EXPECT_EQ(slurp(store.path()), c.bytes);
    // Clearing works even on a record that can't be read, which makes it the way out of this
    // state. The second call finds no file and still succeeds. After that a save starts a fresh
    // record.
    ASSERT_TRUE(store.clear_credentials(none()));
    ASSERT_TRUE(store.clear_credentials(none()));
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    EXPECT_TRUE(store.save_credentials(credentials("c", ""), none()));
  }
}

TEST_F(StoreFixture, LinkedFolderAndWideModes) {
  std::filesystem::create_directories(dir.path() / "mcp-oauth");
  ::chmod((dir.path() / "mcp-oauth").c_str(), 0755);
  // The folder already exists with mode 0755, so the save has to tighten it to 0700; setting the
  // mode at creation alone would not be enough.
  ASSERT_TRUE(store.save_credentials(credentials("c", ""), none()));
  EXPECT_EQ(mode_of(dir.path() / "mcp-oauth"), 0700u);

  // A link in place of the folder is refused and what it points at is untouched.
  testing_support::TempDir other;
  // A second directory is needed because the first already has a real mcp-oauth folder where the
  // link has to go.
  Store linked(other.path(), url, runtime.handle());
  // The link's target exists and is a usable folder, so the refusal comes from the link itself and
  // not from a dangling path.
  std::filesystem::create_directories(other.path() / "elsewhere");
  std::filesystem::create_directory_symlink(other.path() / "elsewhere", other.path() / "mcp-oauth");
  auto saved = linked.save_credentials(credentials("c", ""), none());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(is_internal(saved.error()));
  EXPECT_TRUE(std::filesystem::is_empty(other.path() / "elsewhere"));
}

TEST_F(StoreFixture, RefreshGuardWaitsOnTheRuntimeClock) {
  auto held = store.lock_refresh(none());
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::filesystem::exists(store.path().parent_path() / "refresh" /
                                      (store.path().stem().string() + ".running.lock")));
  // A second taker retries every 10 ms of the manual clock and gets the
  // guard once the holder lets go.
  std::atomic<bool> done{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // Contends through a copy, so the guard has to work across Store objects. The guard obtained
    // on the next line is a temporary and is dropped at once, which leaves the lease free for the
    // second half of the test.
    Store copy = store;
    got = copy.lock_refresh(none()).has_value();
    done = true;
  });
  // Once the waiter sleeps on the clock, it has tried the lease at least once and found it taken.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(10));
  // One more try is due after 10 ms, but the first guard is still held, so it can't succeed yet.
  EXPECT_FALSE(got);
  held->reset();
  // The waiter may already be asleep again when the guard is released, so the clock has to keep
  // moving. The 20 ms limit on the wait keeps this loop from hanging when the waiter has finished
  // and no longer sleeps.
  while (!done) {
    (void)clock.wait_for_sleepers(1, std::chrono::milliseconds(20));
    clock.advance(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_TRUE(got);

  // Busy for all 3000 tries (30 s of the clock): the internal failure.
  auto holder = store.lock_refresh(none());
  ASSERT_TRUE(holder);
  const auto started = clock.now();
  done = false;
  std::optional<tl::expected<std::unique_ptr<oauth::RefreshGuard>, platform::Error>> result;
  std::thread giving_up([&] {
    result = store.lock_refresh(none());
    done = true;
  });
  while (!done) {
    (void)clock.wait_for_sleepers(1, std::chrono::milliseconds(20));
    clock.advance(std::chrono::milliseconds(10));
  }
  giving_up.join();
  // The outer optional shows that the thread stored a result, the inner check that the result is a
  // failure.
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(is_internal(result->error()));
  // 3000 tries at 10 ms make 30 s. The loop may step the clock a little further before it sees
  // done, hence a lower bound and not an exact value.
  EXPECT_GE(clock.now() - started, std::chrono::seconds(30));
}

// --- The executor and the refresh path against loopback servers ---

struct OAuthServerFixture : StoreFixture {
  testing_support::HttpServer server;
  std::shared_ptr<brenvik_mcp::native_oauth::http_adapter::Http> http =
      *brenvik_mcp::native_oauth::http_adapter::Http::make();

  // The port is known once the server exists, after the base class has built its store with the
  // placeholder url. The store is rebuilt here because both its file name and its url check depend
  // on the real one.
  void SetUp() override { url = server.url("/mcp"); store = Store(dir.path(), url, runtime.handle()); }

  // The manager gets its own copy of the store, and the two meet through the record file. A test
  // can therefore change the record behind a running manager by writing through the fixture's
  // store. Call initialise on the result before using it, as the tests do.
  std::shared_ptr<oauth::OAuthManager> manager(std::optional<std::string> secret = "s3cret") {
    auto shared = std::make_shared<Store>(store);
    return std::make_shared<oauth::OAuthManager>(shared, http, runtime.handle(),
                                                 oauth::ManagerConfig{server.url("/token"), std::move(secret)});
  }
  // The tokens are pasted into JSON without escaping, so pass plain characters. With no receipt
  // time given, the expiry is 3600 seconds after the clock's current time. A failed assertion here
  // returns from this helper but does not stop the calling test.
  void seed_tokens(std::string access, std::string refresh) {
    ASSERT_TRUE(store.save_credentials(
        credentials("client-1", R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
                                    refresh + "\"}"),
        none()));
  }
};

TEST_F(OAuthServerFixture, PerformFlagRedirectsAndBodyCap) {
  server.route("GET", "/moved", testing_support::Reply{.status = 302, .headers = {{"Location", "/doc"}}, .body = "moved"});
  server.route("GET", "/doc", testing_support::Reply::json(R"({"ok":true})"));
  // Dropping the 6 characters of "/loop/" leaves the number: /loop/3 redirects to /loop/4. The
  // chain has no end, so the client's own limit must stop it.
  server.route_prefix("GET", "/loop/", [&](const testing_support::Request& request) -> testing_support::Response {
    int n = std::stoi(request.path.substr(6));
    return testing_support::Reply{.status = 302, .headers = {{"Location", "/loop/" + std::to_string(n + 1)}}};
  });
  // 262144 bytes is exactly 256 KiB and must pass; one byte more must fail.
  server.route("GET", "/exact", testing_support::Reply::text(std::string(262144, 'a')));
  server.route("GET", "/over", testing_support::Reply::text(std::string(262145, 'a')));
  server.route("POST", "/bad", testing_support::Reply::json(R"({"error":"invalid_request"})", 400));

  auto get = [&](std::string path, bool no_redirect) {
    oauth::OAuthHttpRequest request;
    request.url = server.url(path);
    request.no_redirect = no_redirect;
    return http->perform(request, none());
  };
  auto flagged = get("/moved", true);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->status, 302);
  EXPECT_EQ(flagged->body, "moved");
  auto followed = get("/moved", false);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, R"({"ok":true})");
  EXPECT_FALSE(get("/loop/0", false));
  // The flagged request took 1, the followed one 2 (/moved, then /doc), and the loop 11: /loop/0
  // plus ten redirects up to /loop/10.
  EXPECT_EQ(server.request_count(), 1u + 2u + 11u);

  auto exact = get("/exact", true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 262144u);
  auto over = get("/over", true);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().chain().find("MCP OAuth document exceeds 256 KiB"), std::string::npos);

  // An error status comes back as a normal response with its body, so the caller can read the
  // OAuth error code in it.
  oauth::OAuthHttpRequest post;
  post.method = "POST";
  post.url = server.url("/bad");
  post.body = "x=1";
  auto bad = http->perform(post, none());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"invalid_request"})");
}

TEST_F(OAuthServerFixture, RefreshRotatesAndIsStored) {
  seed_tokens("old-access", "refresh-1");
  server.route("POST", "/token", testing_support::Reply::json(
                                     R"({"access_token":"new-access","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-2"})"));
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto token = client->token(none());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "old-access");
  // The seeded token still has its full 3600 seconds, so it is handed out without a token request.
  EXPECT_EQ(server.request_count(), 0u);

  // The generation names the token the caller considers bad, which lets the manager tell a current
  // complaint from one about a token already replaced.
  auto refreshed = client->refresh(client->generation(), none());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->access_token, "new-access");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The exact form body matters to RotatingAuthorization::grant below, which cuts the refresh
  // token out from between its own key and client_id.
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=refresh-1&client_id=client-1&client_secret=s3cret");
  auto stored = store.load_credentials(none());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*(*stored)->token_response->find("refresh_token"), json::Value("refresh-2"));
  // The new lifetime of 600 seconds replaces the seeded 3600.
  EXPECT_EQ((*store.record(none()))->expires_at, now() + 600);
}

TEST_F(OAuthServerFixture, ATokenAnotherProcessRotatedInIsAdopted) {
  seed_tokens("old-access", "refresh-1");
  // This answer is a trap: if the manager sent the refresh token it loaded at initialise, the
  // refresh would fail.
  server.route("POST", "/token", testing_support::Reply::json(R"({"error":"invalid_grant"})", 400));
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  // Another process refreshed meanwhile: refresh-1 is spent.
  seed_tokens("rotated-access", "refresh-2");
  // The manager rereads the record before spending its refresh token, finds newer tokens there and
  // takes them, so no request goes out.
  auto refreshed = client->refresh(client->generation(), none());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->access_token, "rotated-access");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OAuthServerFixture, InvalidGrantDropsTheTokensAndAsksForSignIn) {
  seed_tokens("old-access", "refresh-1");
  server.route("POST", "/token", testing_support::Reply::json(R"({"error":"invalid_grant"})", 400));
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto refreshed = client->refresh(client->generation(), none());
  ASSERT_FALSE(refreshed);
  const auto* failure = refreshed.error().get<OAuthError>();
  ASSERT_NE(failure, nullptr);
  // The refusal surfaces as a need to sign in, not as an internal failure, so callers can tell the
  // two apart.
  EXPECT_EQ(failure->kind, OAuthError::Kind::kAuthorizationRequired);
  auto record = store.record(none());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->credentials->client_id, "client-1");
  EXPECT_FALSE((*record)->credentials->token_response);
  // Nothing left to send.
  EXPECT_FALSE(client->token(none()));
  // The count stays at 1 after the token call above: with the tokens dropped, the rejected refresh
  // token is not tried again.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OAuthServerFixture, TokenRequestsFollowNoRedirect) {
  testing_support::HttpServer elsewhere;
  elsewhere.route("POST", "/token", testing_support::Reply::json(
                                        R"({"access_token":"stolen","token_type":"Bearer"})"));
  // Status 307 keeps the method and body, so following it would hand the refresh token and client
  // secret to the second server.
  server.route("POST", "/token",
               testing_support::Reply{.status = 307, .headers = {{"Location", elsewhere.url("/token")}}});
  seed_tokens("old-access", "refresh-1");
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto refreshed = client->refresh(client->generation(), none());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // The failure's text carries neither the refresh token nor the secret.
  EXPECT_EQ(refreshed.error().chain().find("refresh-1"), std::string::npos);
  EXPECT_EQ(refreshed.error().chain().find("s3cret"), std::string::npos);
}

TEST_F(OAuthServerFixture, AnExpiredTokenIsRefreshedBeforeUse) {
  seed_tokens("old-access", "refresh-1");
  server.route("POST", "/token", testing_support::Reply::json(
                                     R"({"access_token":"new-access","token_type":"Bearer","expires_in":600})"));
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  // Moves exactly to the expiry, now = seeded time + 3600. At that moment the token already counts
  // as expired, so the token call itself has to do the refresh.
  clock.advance(std::chrono::seconds(3600));
  auto token = client->token(none());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "new-access");
  // The response named no new refresh token: the one used stays.
  EXPECT_EQ(*(*store.load_credentials(none()))->token_response->find("refresh_token"), json::Value("refresh-1"));
}

TEST_F(OAuthServerFixture, NoRecordSendsNothing) {
  auto client = manager();
  // A missing record is not an error at this stage; it shows up when a token is asked for.
  ASSERT_TRUE(client->initialise(none()));
  auto token = client->token(none());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().get<OAuthError>()->kind, OAuthError::Kind::kAuthorizationRequired);
  EXPECT_FALSE(client->refresh(client->generation(), none()));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace

namespace {

TEST_F(OAuthServerFixture, RefusedBearerBringsOneRefreshAndOneRepeat) {
  seed_tokens("old-access", "refresh-1");
  server.route("POST", "/token", testing_support::Reply::json(
                                     R"({"access_token":"new-access","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-2"})"));
  // Read by the server's handler and changed by the test, hence atomic.
  std::atomic<bool> accept_new{true};
  server.route("POST", "/mcp", [&](const testing_support::Request& request) -> testing_support::Response {
    if (accept_new && request.header("Authorization") == "Bearer new-access") {
      return testing_support::Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }
    return testing_support::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}, .body = ""};
  });
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto plain = brenvik_mcp::native_http::client_object(*brenvik_mcp::native_http::HttpClient::identity());
  auto authorized = oauth::with_bearer(plain, client);

  auto answer = authorized->post_message(url, std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, none());
  ASSERT_TRUE(answer) << answer.error().chain();
  auto requests = server.requests();
  // The three are the refused message, the token request and the repeated message.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(requests[1].path, "/token");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer new-access");

  // A second refusal after the refresh is final.
  accept_new = false;
  auto refused = authorized->post_message(url, std::nullopt, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {}, none());
  ASSERT_FALSE(refused);
  // Three more again: the refused message, a token request and one refused repeat. A client that
  // kept retrying would go past this count.
  EXPECT_EQ(server.request_count(), 3u + 3u);
}

// An authorization server with rotating refresh tokens that takes a reused
// refresh token for a stolen one: the whole family is revoked, and with it
// the sign-in. The resource accepts only the newest access token.
struct RotatingAuthorization {
  // Guards all the fields below, since requests may be handled on different threads and the test
  // reads the results as well.
  std::mutex mutex;
  int generation = 1;  // refresh-1 is the stored one; nothing is accepted yet
  bool revoked = false;
  std::string accepted;
  int grants = 0;

  testing_support::Response grant(const testing_support::Request& request) {
    std::lock_guard lock(mutex);
    ++grants;
    // The key refresh_token= is 14 characters long. In the body
    // grant_type=refresh_token&refresh_token=refresh-1&client_id=client-1 it starts at index 25,
    // since the earlier refresh_token is followed by an ampersand, and &client_id starts at 48.
    // The length is 48 - 25 - 14 = 9, which gives refresh-1.
    const std::string presented = request.body.substr(request.body.find("refresh_token=") + 14,
                                                      request.body.find("&client_id") - request.body.find("refresh_token=") - 14);
    if (revoked || presented != "refresh-" + std::to_string(generation)) {
      // Revocation is permanent: even the right refresh token is refused afterwards, and clearing
      // accepted shuts out the current access token too.
      revoked = true;
      accepted.clear();
      return testing_support::Reply::json(R"({"error":"invalid_grant"})", 400);
    }
    // The first grant moves the generation from 1 to 2 and issues access-2 with refresh-2, so
    // refresh-1 is spent from here on.
    ++generation;
    accepted = "access-" + std::to_string(generation);
    return testing_support::Reply::json(R"({"access_token":")" + accepted + R"(","token_type":"Bearer","refresh_token":"refresh-)" +
                                        std::to_string(generation) + "\"}");
  }
  bool accepts(const std::optional<std::string>& authorization) {
    std::lock_guard lock(mutex);
    // Without the empty check, a bare "Bearer " header would match while nothing has been granted.
    // A missing header matches nothing.
    return !accepted.empty() && authorization == "Bearer " + accepted;
  }
};

// Two requests sent with the same token and both refused: one refresh, and
// both are repeated with its token, over either transport, whether the second
// refusal comes while the refresh runs or after it has completed.
TEST_F(OAuthServerFixture, RequestsRefusedWithOneTokenShareOneRefresh) {
  struct Case {
    std::string name;
    bool legacy;
    bool second_refused_after_the_refresh;
  } cases[] = {
      {"streamable http, refused together", false, false},
      {"streamable http, second refusal late", false, true},
      {"legacy sse, refused together", true, false},
      {"legacy sse, second refusal late", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_tokens("old-access", "refresh-1");
    // Each case gets a new authorization, counter and order, so counts from one case don't leak
    // into the next. They are shared pointers because the handler captures by value and must still
    // work on the same objects.
    auto authorization = std::make_shared<RotatingAuthorization>();
    server.route("POST", "/token", [authorization](const testing_support::Request& r) { return authorization->grant(r); });
    auto arrived = std::make_shared<testing_support::Counter>();
    auto order = std::make_shared<std::atomic<int>>(0);
    testing_support::Event repeated;
    const bool late = c.second_refused_after_the_refresh;
    server.route("POST", "/mcp", [=](const testing_support::Request& r) mutable -> testing_support::Response {
      if (authorization->accepts(r.header("Authorization"))) {
        repeated.set();
        return testing_support::Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
      }
      if (r.header("Authorization") == "Bearer old-access") {
        // Both went out with the old token before either is refused.
        const bool second = ++*order == 2;
        // Blocks the first request until the second has arrived. Otherwise the first could be
        // refused and refreshed early, and the second would leave with the new token and never be
        // refused.
        arrived->add();
        (void)arrived->wait_for(2);
        // In the late cases the second refusal waits until a repeated request has been accepted.
        // By then the refresh is complete, so the second caller complains about a token that has
        // already been replaced.
        if (late && second) (void)repeated.wait();
      }
      return testing_support::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
    });
    auto client = manager();
    ASSERT_TRUE(client->initialise(none()));
    auto plain = brenvik_mcp::native_http::HttpClient::identity();
    ASSERT_TRUE(plain);
    auto authorized = oauth::with_bearer(brenvik_mcp::native_http::client_object(*plain), client);
    std::atomic<int> answered{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i) {
      requests.emplace_back([&] {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        if (c.legacy) {
          auto request = ostrel_http::Request::post(url);
          request.header("content-type", "application/json");
          request.body(body);
          auto answer = brenvik_mcp::sse::legacy_sdk::send(plain->client(), request, client, none());
          // A returned answer alone is not proof of success on this path, so the status is checked
          // as well.
          if (answer && answer->status() == 200) ++answered;
        } else if (authorized->post_message(url, std::nullopt, body, {}, none())) {
          ++answered;
        }
      });
    }
    for (auto& t : requests) t.join();
    EXPECT_EQ(answered, 2);
    {
      // The server's threads write these under its lock.
      std::lock_guard lock(authorization->mutex);
      // A second refresh with refresh-1 would raise grants to 2 and set revoked, so both values
      // show that the callers shared one.
      EXPECT_EQ(authorization->grants, 1);
      EXPECT_FALSE(authorization->revoked);
    }
    auto stored = store.load_credentials(none());
    ASSERT_TRUE(stored && *stored && (*stored)->token_response);
    EXPECT_EQ(*(*stored)->token_response->find("refresh_token"), json::Value("refresh-2"));
  }
}

// A caller that stops while the token request is out: its wait ends at once,
// the refresh goes on to its end and saves the rotated token, which the next
// caller refused with the old token takes without a second request.
TEST_F(OAuthServerFixture, AStoppedWaitLeavesTheRefreshToFinishAndSave) {
  seed_tokens("old-access", "refresh-1");
  testing_support::Event release;
  auto rotated = testing_support::Reply::json(
      R"({"access_token":"new-access","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-2"})");
  // The reply is held back until release is set, which keeps the token request open for as long as
  // the test needs.
  rotated.hold = release;
  server.route("POST", "/token", rotated);
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto first = client->token(none());
  ASSERT_TRUE(first);

  CancellationToken stop;
  std::optional<tl::expected<platform::mcp_client::TokenSnapshot, platform::Error>> waited;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    waited = client->refresh(first->generation, stop);
    returned = true;
  });
  ASSERT_TRUE(server.wait_for_requests(1));  // the server holds the refresh token now
  stop.cancel();
  const bool ended = testing_support::wait_until([&] { return returned.load(); });
  if (!ended) release.set();  // let a caller that waits on finish before failing
  caller.join();
  ASSERT_TRUE(ended) << "the stopped caller waited for the token request";
  ASSERT_TRUE(waited && !*waited);
  // The manager still answers while the request is out.
  auto meanwhile = client->token(none());
  ASSERT_TRUE(meanwhile);
  // The seeded token has not expired and the rotation is not finished, so the old token is still
  // the current one.
  EXPECT_EQ(meanwhile->access_token, "old-access");

  release.set();
  // Passes the old generation, as a caller refused with the old token would. Whether the refresh
  // is still finishing or already saved, this caller receives its outcome, and the request count
  // stays at 1.
  auto next = client->refresh(first->generation, none());
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(next->access_token, "new-access");
  EXPECT_NE(next->generation, first->generation);
  EXPECT_EQ(server.request_count(), 1u);
  auto stored = store.load_credentials(none());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*(*stored)->token_response->find("refresh_token"), json::Value("refresh-2"));
}

TEST_F(OAuthServerFixture, NoTokenGoesOutBare) {
  server.route("POST", "/mcp", testing_support::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}});
  auto client = manager();
  ASSERT_TRUE(client->initialise(none()));
  auto authorized = oauth::with_bearer(
      brenvik_mcp::native_http::client_object(*brenvik_mcp::native_http::HttpClient::identity()), client);
  // Without a stored token the message is still sent, just without the header. The refusal then
  // brings no token request and no repeat, so the server sees one request.
  auto refused = authorized->post_message(url, std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, none());
  ASSERT_FALSE(refused);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
}

}  // namespace

// --- Other processes: a lease held by a child, a writer killed mid-write ---

#include <platform/process/process.hpp>

namespace {

TEST_F(StoreFixture, TheRefreshGuardOfAChildProcessKeepsUsOut) {
  // Make the lease file as the store does, then let `flock` hold it in a child.
  { ASSERT_TRUE(store.lock_refresh(none())); }
  // The lease file stays in place after the guard is dropped; it is the lock on the file, not the
  // file's existence, that keeps others out.
  const auto lease = store.path().parent_path() / "refresh" / (store.path().stem().string() + ".running.lock");
  ASSERT_TRUE(std::filesystem::exists(lease));
  // flock takes an exclusive lock and runs the shell, which reports and then sits in cat until its
  // input closes. The lock therefore lasts for as long as the test keeps the pipe open.
  platform::process::Command command("flock", {"-x", lease.string(), "sh", "-c", "echo locked; cat"});
  command.stdin_mode = platform::process::Stdio::kPipe;
  auto child = platform::process::Child::spawn(command);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  auto in = child->take_stdin();
  // Waits for the child's word before competing for the lease; without this the test thread could
  // take it first.
  auto locked = out->read_line(64, none());
  ASSERT_TRUE(locked);
  ASSERT_EQ(*locked, "locked");

  std::atomic<bool> done{false};
  std::optional<tl::expected<std::unique_ptr<oauth::RefreshGuard>, platform::Error>> result;
  std::thread taking([&] {
    result = store.lock_refresh(none());
    done = true;
  });
  // Steps the clock through all the tries, since the child does not let go and the taker has to
  // run out of attempts.
  while (!done) {
    (void)clock.wait_for_sleepers(1, std::chrono::milliseconds(20));
    clock.advance(std::chrono::milliseconds(10));
  }
  taking.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(is_internal(result->error()));

  // Once the holder is gone the guard is ours.
  in->close();
  // The child must have exited before the next try. A taker that found the lease still held would
  // sleep on the manual clock, which nobody is advancing any more, and the test would hang.
  ASSERT_TRUE(child->wait(none()));
  EXPECT_TRUE(store.lock_refresh(none()));
}

// Run as a child by the next test: writes records until killed.
TEST(RecordWriterChild, WritesUntilKilled) {
  const char* root = std::getenv("OV_RECORD_WRITER_ROOT");
  // Without the variable the test skips itself, so an ordinary run does not enter the endless loop
  // below.
  if (root == nullptr) GTEST_SKIP() << "run by KilledWritersLeaveAReadableRecord";
  platform::async::Runtime runtime;
  Store store(root, std::getenv("OV_RECORD_WRITER_URL"), runtime.handle());
  for (std::uint64_t i = 0;; ++i) {
    Record record;
    record.url = store.url();
    // The 4096-character token makes each write larger, which gives the kill more chance to land
    // in the middle of one.
    record.credentials = credentials("client", R"({"access_token":")" + std::string(4096, 'a') + std::to_string(i) +
                                                   R"(","token_type":"Bearer"})");
    record.login_revision = std::to_string(i);
    if (!store.write(record, none())) return;
    // Announced after the first write has succeeded, so the parent can count on a record being
    // there. The flush is needed because output to a pipe is buffered and the loop never ends on
    // its own.
    if (i == 0) std::printf("writing\n"), std::fflush(stdout);
  }
}

TEST_F(StoreFixture, KilledWritersLeaveAReadableRecord) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Starts this same test binary again, with a filter that leaves just the writer.
    platform::process::Command command("/proc/self/exe", {"--gtest_filter=RecordWriterChild.WritesUntilKilled"});
    command.set_env("OV_RECORD_WRITER_ROOT", dir.path().string());
    command.set_env("OV_RECORD_WRITER_URL", url);
    // The child runs one test by name, whichever shard this run is.
    command.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
    auto child = platform::process::Child::spawn(command);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    for (;;) {
      // The test framework prints its own lines first, so lines are skipped until the writer's
      // own. A failed read means the child ended before its first record was written.
      auto line = out->read_line(1 << 16, none());
      ASSERT_TRUE(line) << "the writer ended early";
      if (*line == "writing") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));  // lands at a different point each round
    // SIGKILL can't be caught, so the writer gets no chance to finish or tidy up. Delays run from
    // 0 to 57 ms over the 20 rounds.
    child->kill_group(SIGKILL);
    (void)child->wait(none());
    // The writer has been waited for, so nothing changes the file during this read. The record
    // must parse and be present, whichever write was cut off, and the next round writes over what
    // this one left.
    auto record = store.record(none());
    ASSERT_TRUE(record) << record.error().chain();
    ASSERT_TRUE(*record);
    EXPECT_TRUE((*record)->login_revision);
  }
}

}  // namespace
