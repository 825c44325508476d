/*
 * Drives the sign-in client against a scripted account service that records each request and can
 * be given a reply for a chosen endpoint. The cookie, key name and base URL tests send nothing;
 * the others compare both the returned text and what reached the service. Error cases queue one
 * bad reply and leave the other endpoints to their normal answers. The key tests start from a
 * seeded list, so that order, count and the keys left over show what was deleted.
 */
#include "ostrel_vovi_signin/signin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testing_support/account_service/account_service.hpp>

namespace ostrel_vovi_signin {
namespace {

using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;
using testing_support::account_service::error_reply;
using testing_support::account_service::not_json;
using testing_support::Reply;
using Token = platform::async::CancellationToken;

// Fixed values, so the expected texts and the key check do not depend on the process's service
// settings. The initializers follow the member order: display domain, then key prefix.
ServiceNames names() { return {"ostrel.ai", "ov_"}; }

// The suffix lets a test add to the base URL, such as a trailing slash. A failed construction is
// recorded and gives null.
std::unique_ptr<Signin> client_of(const AccountService& service, std::string suffix = {}) {
  auto made = Signin::at(service.api_base() + suffix, names());
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? std::move(*made) : nullptr;
}

// "METHOD path?query" of every request the service saw.
std::vector<std::string> lines(const AccountService& service) {
  // Keeps the order in which the service recorded the requests, which the minting test relies on.
  std::vector<std::string> out;
  for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// In the trimming case, " a = b=c ; Path=/" is cut at the semicolon, split at the first equals
// sign into " a " and " b=c ", and trimmed to "a=b=c". In the byte case the tab in "c=\t1" is
// allowed and then trimmed away, while the control byte and the UTF-8 letter discard their
// headers.
TEST(SigninCookies, SetCookieValuesAreStoredByNameAndJoined) {
  struct Case {
    std::string_view name;
    std::vector<std::string> set_cookies;
    std::string header;
  } cases[] = {
      {"attributes after the semicolon are dropped", {"a=1; Path=/; HttpOnly"}, "a=1"},
      {"a later value replaces the pair", {"a=1; Path=/", "a=2"}, "a=2"},
      {"two cookies keep their order", {"a=1", "b=2"}, "a=1; b=2"},
      {"replacing moves the pair last", {"a=1", "b=2", "a=3"}, "b=2; a=3"},
      {"no equals sign is ignored", {"flag; Secure", "a=1"}, "a=1"},
      {"an empty name is ignored", {"=x", " =y", "a=1"}, "a=1"},
      {"name and value are trimmed; the value splits at the first =", {" a = b=c ; Path=/"}, "a=b=c"},
      {"an empty value is kept", {"a="}, "a="},
      {"a byte outside printable ASCII skips the value", {"a=\x01", "b=\xC3\xA9", "c=\t1"}, "c=1"},
      {"an empty header is skipped", {"", ";a=1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so no cookie carries over. Nothing is sent, and the host need
    // not exist.
    auto signin = Signin::at("https://accounts.test/v1", names());
    ASSERT_TRUE(signin);
    ostrel_http::Headers headers;
    // Appended, not set, so that repeated Set-Cookie headers all survive in the order listed.
    for (const auto& value : c.set_cookies) headers.append("Set-Cookie", value);
    // An unrelated header that must not turn up among the cookies.
    headers.append("X-Other", "z=9");
    (*signin)->absorb_cookies(headers);
    EXPECT_EQ((*signin)->cookie_header(), c.header);
  }
}

TEST(SigninKeyName, IsTheAppNameAndTheFirstFourPublicKeyBytes) {
  // RFC 8032 test 1's public key.
  const std::array<std::uint8_t, 32> key{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                         0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                         0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  // The bytes d7, 5a, 98 and 01 each give two digits, so the last keeps its leading zero.
  EXPECT_EQ(key_name(key), "Ostrel Vovi \u00B7 d75a9801");
  EXPECT_EQ(key_name({}), "Ostrel Vovi \u00B7 00000000");
}

// Covers construction only. Plain http is accepted for the loopback address and refused for
// another host.
TEST(SigninBaseUrl, OnlyHttpsOrLoopbackStartsAndTrailingSlashesGo) {
  struct Case {
    std::string_view base;
    bool starts;
  } cases[] = {
      {"https://api.ostrel.ai/v1", true}, {"https://api.ostrel.ai/v1///", true}, {"http://127.0.0.1:9/v1", true},
      {"http://example.com/v1", false},   {"ftp://api.ostrel.ai/v1", false},     {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto made = Signin::at(c.base, names());
    EXPECT_EQ(made.has_value(), c.starts);
    if (!made) {
      EXPECT_EQ(made.error(), kStartFailed);
    }
  }
  // Looks at the stored base itself, which the table above does not, to show that both slashes are
  // gone.
  auto slashed = Signin::at("https://api.ostrel.ai/v1//", names());
  ASSERT_TRUE(slashed);
  EXPECT_EQ((*slashed)->base(), "https://api.ostrel.ai/v1");
}

TEST(SigninRequestCode, SendsTheTrimmedEmailAndMapsStatuses) {
  AccountService service;
  // The extra slash makes the target check below meaningful: if it were kept, the path would hold
  // a double slash.
  auto signin = client_of(service, "/");
  auto id = signin->request_code("  me@example.com \n", true, Token::none());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "otp-1");
  const auto sent = service.requests_to(Endpoint::kOtpGenerate);
  ASSERT_EQ(sent.size(), 1U);
  // Compares the exact text, so the blanks around the address must be gone and the fields must
  // come in the order their record lists them.
  EXPECT_EQ(sent[0].body, R"({"email":"me@example.com","is_signup":true})");
  EXPECT_EQ(sent[0].target, "/v1/auth/otp/generate");
  EXPECT_FALSE(sent[0].header("Cookie"));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // The last case is well-formed JSON with an id, so only its size can make it fail: kBodyLimit
  // filler bytes plus 9 bytes of wrapping pass the 1 MiB limit by 9.
  struct Case {
    std::string_view name;
    testing_support::Response reply;
    std::string error;
  } cases[] = {
      {"429", error_reply(429, "slow down"), "Too many attempts. Wait a few minutes and try again."},
      {"404", error_reply(404, "none"), "No ostrel account for that email. Create one to continue."},
      {"500", error_reply(500, "boom"), "Could not send the code. Check the email and try again."},
      {"not JSON", not_json(200), "ostrel.ai sent an unexpected response"},
      {"no id", Reply::json(R"({"other":"x"})"), "ostrel.ai sent an unexpected response"},
      {"over 1 MiB", Reply::json(R"({"id":")" + std::string(kBodyLimit, 'x') + R"("})"),
       "ostrel.ai sent an unexpected response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is meant for the next request to this endpoint. One client can serve all the
    // cases, because request_code keeps nothing between calls.
    service.enqueue(Endpoint::kOtpGenerate, c.reply);
    auto failed = signin->request_code("me@example.com", true, Token::none());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

TEST(SigninRequestCode, InvalidEmailsNeverReachTheNetwork) {
  AccountService service;
  auto signin = client_of(service);
  for (std::string_view email : {"", "   ", "no-at-sign", " \t "}) {
    SCOPED_TRACE(email);
    auto failed = signin->request_code(email, true, Token::none());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kInvalidEmail);
  }
  // The error text alone would not show that the check came before the request; the empty record
  // does.
  EXPECT_TRUE(service.requests().empty());
}

TEST(SigninUnreachable, NamesTheDisplayDomainInBothForms) {
  // The address outlives the service, which is destroyed at the end of the inner block, so the
  // requests below go where nothing answers any more.
  std::string base;
  {
    AccountService gone;
    base = gone.api_base();
  }
  auto signin = Signin::at(base, names());
  ASSERT_TRUE(signin);
  auto code = (*signin)->request_code("me@example.com", true, Token::none());
  EXPECT_EQ(code.error(), "Could not reach ostrel.ai. Check your connection.");
  // Fails at its first request, the code check, which uses the longer text. get_authenticated,
  // called directly below, uses the short one.
  auto minted = (*signin)->verify_and_mint("otp-1", "A1B2C3", "name", Token::none());
  EXPECT_EQ(minted.error(), "Could not reach ostrel.ai. Check your connection.");
  auto got = (*signin)->get_authenticated(base + "/accounts", Token::none());
  EXPECT_EQ(got.error(), "Could not reach ostrel.ai");
}

// A key list of 101: page one holds two keys of this device's name, one that
// differs only in case and one awkward id; page two holds a third same-named key.
struct SeededService {
  // Each test that builds one of these gets a service of its own, with its own keys and request
  // record.
  AccountService service;
  const std::string name = "Ostrel Vovi \u00B7 d75a9801";
  std::vector<std::string> ids;
  SeededService() {
    ids.push_back(service.add_api_key(name, "old-1"));
    ids.push_back(service.add_api_key("ostrel vovi \u00B7 d75a9801", "case-1"));
    // An id with a slash and a question mark, which must reach the service as one escaped path
    // segment.
    ids.push_back(service.add_api_key(name, "a/b?c"));
    // An id that cannot be a path segment, so its key is skipped although the name matches.
    ids.push_back(service.add_api_key(name, ".."));
    // The four keys above and these 96 fill the first page of 100, which pushes "laptop" and
    // "page-two" past what the client reads.
    for (int i = 0; i < 96; ++i) ids.push_back(service.add_api_key("other " + std::to_string(i)));
    ids.push_back(service.add_api_key("Laptop", "laptop"));
    ids.push_back(service.add_api_key(name, "page-two"));
  }
};

// Five listed names could tempt a careless match, but only "old-1" and "a/b?c" may go. "case-1"
// differs in case, ".." cannot be addressed, and "page-two" is not on the page that was read.
TEST(SigninVerifyAndMint, MintsFirstThenDeletesOnlyFirstPageSameNamedKeys) {
  SeededService seeded;
  auto signin = client_of(seeded.service);
  auto minted = signin->verify_and_mint("otp-7", "  A1B2C3 ", seeded.name, Token::none());
  ASSERT_TRUE(minted) << minted.error() << testing::PrintToString(lines(seeded.service));
  EXPECT_THAT(minted->key, testing::StartsWith("ov_"));
  EXPECT_EQ(minted->email, "user@example.com");
  EXPECT_EQ(minted->account_id, "acct 1/x");
  // ElementsAre fixes both order and number: the list is read before the key is created, deletions
  // come last, and there is no request at all for "..".
  EXPECT_THAT(lines(seeded.service),
              testing::ElementsAre("POST /v1/auth/otp/verify", "GET /v1/accounts",
                                   "GET /v1/auth/apikeys?account_id=acct%201%2Fx&items_per_page=100",
                                   "POST /v1/auth/apikeys", "DELETE /v1/auth/apikeys/old-1",
                                   "DELETE /v1/auth/apikeys/a%2Fb%3Fc"));
  const auto requests = seeded.service.requests();
  EXPECT_EQ(requests[0].body, R"({"id":"otp-7","token":"A1B2C3"})");
  EXPECT_FALSE(requests[0].header("Cookie"));
  // Starts at 1 because the code check goes out before there is a session; everything after it,
  // deletions included, must carry the cookie.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Cookie"), std::string(testing_support::account_service::kSessionCookie));
  }
  // The create request carries the account id as it is, with its space and slash; only the query
  // string above needed it encoded.
  EXPECT_EQ(requests[3].body, R"({"name":")" + seeded.name + R"(","account_id":"acct 1/x"})");
  std::vector<std::string> left;
  for (const auto& key : seeded.service.api_keys()) left.push_back(key.id);
  EXPECT_THAT(left, testing::Contains("case-1"));
  EXPECT_THAT(left, testing::Contains("page-two"));
  EXPECT_THAT(left, testing::Contains(".."));
  EXPECT_THAT(left, testing::Not(testing::Contains("old-1")));
  // The new key stays: it was never in the list read before it existed.
  EXPECT_EQ(seeded.service.api_keys().back().secret, minted->key);
  // The new key bears the same name as the deleted ones, so the next sign-in from this device can
  // find it.
  EXPECT_EQ(seeded.service.api_keys().back().name, seeded.name);
}

TEST(SigninVerifyAndMint, FailuresStopAtTheirStepWithTheirText) {
  // The count shows where the sequence stopped: 1 for the code check, 2 for the account, 3 for the
  // key list and 4 for the creation. A deletion would make it 5 or more, so the last four cases
  // also prove that none was tried.
  struct Case {
    std::string_view name;
    Endpoint endpoint;
    testing_support::Response reply;
    std::string error;
    std::size_t requests;  // how many reached the service
  } cases[] = {
      {"verify 400", Endpoint::kOtpVerify, error_reply(400, "x"), "That code is incorrect or expired. Try again.", 1},
      {"verify 422", Endpoint::kOtpVerify, error_reply(422, "x"), "That code is incorrect or expired. Try again.", 1},
      {"verify 500", Endpoint::kOtpVerify, error_reply(500, "x"), "Sign-in failed. Try again.", 1},
      {"accounts refused", Endpoint::kAccounts, error_reply(401, "x"), "Your sign-in session was not accepted", 2},
      {"accounts body", Endpoint::kAccounts, Reply::json(R"({"accounts":[]})"), "Could not read your ostrel account",
       2},
      {"accounts over 1 MiB",
       Endpoint::kAccounts,
       Reply::json(R"({"selected_account_id":")" + std::string(kBodyLimit, 'a') + R"("})"),
       "Could not read your ostrel account",
       2},
      {"key list refused", Endpoint::kApiKeysList, error_reply(403, "x"), "Your sign-in session was not accepted", 3},
      {"key list body", Endpoint::kApiKeysList, Reply::json(R"({"data":{}})"),
       "Could not read your existing access keys", 3},
      {"create refused", Endpoint::kApiKeysCreate, error_reply(402, "x"),
       "Could not create an access key for your account", 4},
      {"create body", Endpoint::kApiKeysCreate, not_json(200), "ostrel.ai sent an unexpected response", 4},
      {"wrong prefix", Endpoint::kApiKeysCreate, Reply::json(R"({"secret":"sk_live_123"})"),
       "ostrel.ai returned an invalid key", 4},
      {"too short", Endpoint::kApiKeysCreate, Reply::json(R"({"secret":"ov"})"), "ostrel.ai returned an invalid key",
       4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the count starts at zero and the seeded keys are complete.
    SeededService seeded;
    // Only the named endpoint misbehaves; the steps before it get the service's normal answers.
    seeded.service.enqueue(c.endpoint, c.reply);
    auto signin = client_of(seeded.service);
    auto minted = signin->verify_and_mint("otp-1", "A1B2C3", seeded.name, Token::none());
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error(), c.error);
    EXPECT_EQ(seeded.service.requests().size(), c.requests);
    // The device's earlier keys are all still there.
    EXPECT_EQ(seeded.service.api_keys().front().id, "old-1");
  }
}

// The blank code is tried first, while the record is still empty, so the check on it proves that
// nothing was sent.
TEST(SigninVerifyAndMint, AnAnswerWithoutAnEmailStillMintsAndAnEmptyCodeSendsNothing) {
  AccountService service;
  // Leaves the address out of the sign-in answer; the key must still be minted, with an empty
  // email in the result.
  service.script_signin({.email = std::nullopt});
  auto signin = client_of(service);
  auto empty = signin->verify_and_mint("otp-1", "   ", "k", Token::none());
  EXPECT_EQ(empty.error(), kEnterCode);
  EXPECT_TRUE(service.requests().empty());
  auto minted = signin->verify_and_mint("otp-1", "A1B2C3", "k", Token::none());
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_EQ(minted->email, "");
}

}  // namespace
}  // namespace ostrel_vovi_signin
