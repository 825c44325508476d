// The service override file of test builds: which files are taken, what they
// change, and the words that say why one is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ostrel_services/defaults.hpp"
#include "ostrel_services/services.hpp"

#if OV_SERVICE_OVERRIDES
#include "ostrel_http/client.hpp"
#include "ostrel_services/overrides.hpp"
#include "platform/async/cancellation.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/temp_dir.hpp"
#endif

namespace ostrel_services {
namespace {

#if OV_SERVICE_OVERRIDES

using ::testing::HasSubstr;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller opens the file.
void write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

class OverridesTest : public ::testing::Test {
 protected:
  // Declared first because the certificate is made inside it, and so destroyed last.
  testing_support::TempDir dir_;
  testing_support::TestCertificate certificate_ = testing_support::TestCertificate::make(dir_.path());
  // Taken from the build, not from `current()`, so tests that only read do not depend on what has
  // been installed.
  Services base_ = built_in();
};

TEST_F(OverridesTest, TakesEveryMemberInTheFormTheProgramUses) {
  // Goes into the JSON text as it is, so the path must hold no quote or backslash.
  const std::string pem = certificate_.cert_file.string();
  // Several values are given in a longer spelling than the one expected back: the trailing slashes
  // of `signin_base`, `search_origin` and `model_hub` are dropped. The update check is left out
  // here and covered by the next test.
  const std::string text = R"({
    "hosted_endpoint": "http://127.0.0.1:41000/v1",
    "signin_base": "http://127.0.0.1:41000/auth/",
    "display_domain": "localhost",
    "api_host": "127.0.0.1:41000",
    "account_web": "http://localhost:41000/account",
    "search_origin": "http://127.0.0.1:41001/",
    "model_hub": "http://[::1]:41003/hub/",
    "video_origin": "http://127.0.0.1:41002",
    "ca_file": ")" + pem + R"("
  })";
  auto read = overrides::read(text, base_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->hosted_endpoint, "http://127.0.0.1:41000/v1");
  EXPECT_EQ(read->signin_base, "http://127.0.0.1:41000/auth");
  EXPECT_EQ(read->display_domain, "localhost");
  EXPECT_EQ(read->api_host, "127.0.0.1:41000");
  EXPECT_EQ(read->account_web, "http://localhost:41000/account");
  EXPECT_EQ(read->search_origin, "http://127.0.0.1:41001");
  EXPECT_EQ(read->model_hub, "http://[::1]:41003/hub");
  EXPECT_EQ(read->video_origin, "http://127.0.0.1:41002");
  EXPECT_EQ(read->ca_file, pem);
}

TEST_F(OverridesTest, MembersNotNamedKeepTheirValues) {
  const struct {
    std::string_view name;
    std::string_view text;
    // Null when the result should equal the base in every field.
    std::string Services::*changed;
    std::string_view value;
  } cases[] = {
      {"empty object", "{}", nullptr, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr, ""},
      {"https anywhere", R"({"search_origin": "https://search.example.com"})", &Services::search_origin,
       "https://search.example.com"},
      {"a real-looking domain", R"({"display_domain": "example.co.uk"})", &Services::display_domain, "example.co.uk"},
      {"update check at once", R"({"first_update_check_seconds": "0"})", &Services::first_update_check_seconds, "0"},
      {"update check after a day", R"({"first_update_check_seconds": "86400"})",
       &Services::first_update_check_seconds, "86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = overrides::read(c.text, base_);
    ASSERT_TRUE(read) << read.error();
    // Comparing whole values also catches a change to a field the text did not name.
    Services expected = base_;
    if (c.changed != nullptr) expected.*c.changed = c.value;
    EXPECT_EQ(*read, expected);
  }
}

TEST_F(OverridesTest, TheSignInBaseFollowsTheEndpointOnlyWhereTheBuildHasItFollow) {
  const std::string moved = R"({"hosted_endpoint": "http://127.0.0.1:41000/v1"})";
  // Both bases are set up by hand, so the outcome does not depend on whether the build's own two
  // addresses are equal.
  Services follows = base_;
  follows.signin_base = follows.hosted_endpoint;
  EXPECT_EQ(overrides::read(moved, follows)->signin_base, "http://127.0.0.1:41000/v1");

  // A sign-in base that differs from the endpoint stays where it is when only the endpoint moves.
  Services own = base_;
  own.signin_base = "https://signin.example.com";
  EXPECT_EQ(overrides::read(moved, own)->signin_base, "https://signin.example.com");

  // Naming both members wins over following, even with a base that would follow.
  const std::string both = R"({"hosted_endpoint": "http://127.0.0.1:41000/v1", "signin_base": "http://127.0.0.1:9/v1"})";
  EXPECT_EQ(overrides::read(both, follows)->signin_base, "http://127.0.0.1:9/v1");
}

TEST_F(OverridesTest, RefusesWhatTheProgramCouldNotUseAndSaysWhich) {
  // An absolute path to a readable file, so the missing certificate line is the only ground left
  // for refusing it.
  const std::string not_pem = (dir_.path() / "key.txt").string();
  write(not_pem, "not a certificate");
  const struct {
    std::string_view name;
    std::string text;
    // A part of the message. The longer ones fix the wording of a form or the list of names; the
    // rest only show that the right member is blamed. The misspelt case has two unknown names,
    // which tests the plural and the file's order.
    std::string_view said;
  } cases[] = {
      {"not JSON", "{\"hosted_endpoint\": ", "is not valid JSON"},
      {"not an object", R"(["http://127.0.0.1:1/v1"])", "must hold one JSON object"},
      {"misspelt member", R"({"hosted_endpiont": "http://127.0.0.1:1/v1", "cafile": "/x"})",
       "unknown members \"hosted_endpiont\", \"cafile\" (known: hosted_endpoint,"},
      {"number", R"({"api_host": 41000})", "api_host must be a string"},
      {"http elsewhere", R"({"hosted_endpoint": "http://api.example.com/v1"})",
       "hosted_endpoint must be an https URL whose path is /v1, or http on 127.0.0.1, [::1] or localhost (it is "
       "\"http://api.example.com/v1\")"},
      {"http on a private address", R"({"search_origin": "http://10.0.0.1:8080"})", "search_origin must be"},
      {"another scheme", R"({"model_hub": "ftp://127.0.0.1/hub"})", "model_hub must be"},
      {"endpoint path", R"({"hosted_endpoint": "http://127.0.0.1:1/v2"})", "hosted_endpoint must be"},
      {"endpoint slash", R"({"hosted_endpoint": "http://127.0.0.1:1/v1/"})", "hosted_endpoint must be"},
      {"user in URL", R"({"signin_base": "https://me@signin.example.com"})", "signin_base must be"},
      {"query", R"({"account_web": "https://example.com/account?x=1"})", "account_web must be"},
      {"origin with a path", R"({"video_origin": "http://127.0.0.1:41002/watch"})", "video_origin must be"},
      {"upper-case domain", R"({"display_domain": "Example.com"})", "display_domain must be"},
      {"one-label domain", R"({"display_domain": "example"})", "display_domain must be"},
      {"host with a path", R"({"api_host": "api.example.com/v1"})", "api_host must be"},
      {"port out of range", R"({"api_host": "api.example.com:70000"})", "api_host must be"},
      {"relative CA file", R"({"ca_file": "cert.pem"})", "ca_file must be the absolute path"},
      {"missing CA file", R"({"ca_file": "/nonexistent/ca.pem"})", "ca_file must be"},
      {"CA file without certificates", R"({"ca_file": ")" + not_pem + R"("})", "ca_file must be"},
      {"seconds as a number", R"({"first_update_check_seconds": 5})", "first_update_check_seconds must be a string"},
      {"negative seconds", R"({"first_update_check_seconds": "-1"})",
       "first_update_check_seconds must be a number of seconds in decimal digits, at most 86400"},
      {"fractional seconds", R"({"first_update_check_seconds": "1.5"})", "first_update_check_seconds must be"},
      {"no seconds", R"({"first_update_check_seconds": ""})", "first_update_check_seconds must be"},
      {"more than a day", R"({"first_update_check_seconds": "86401"})", "first_update_check_seconds must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = overrides::read(c.text, base_);
    // Must come first, since `error()` may be used only when there is no value.
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr(c.said));
  }
}

TEST_F(OverridesTest, AFileThatCannotBeReadIsNamed) {
  const auto missing = dir_.path() / "missing.json";
  const auto large = dir_.path() / "large.json";
  // Well-formed JSON of 65,558 bytes: 65,536 letters and 22 around them. It has to be refused for
  // its size, before its overlong domain is looked at.
  write(large, "{\"display_domain\": \"" + std::string(overrides::kMaxFileBytes, 'a') + "\"}");
  const auto bad = dir_.path() / "bad.json";
  write(bad, R"({"video_origin": 1})");
  const struct {
    std::string_view name;
    std::filesystem::path file;
    // Everything that follows the file's name. The whole message is compared, so the words in
    // front of the name are fixed as well.
    std::string said;
  } cases[] = {
      {"missing", missing, " could not be read: No such file or directory"},
      {"a folder", dir_.path(), " is not a file"},
      {"too large", large, " is larger than 64 KiB"},
      {"bad member", bad, ": video_origin must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = overrides::read_file(c.file, base_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the service override file " + c.file.string() + c.said);
  }
}

// The one test that changes the process's values: what the variable names
// becomes `current()`, and its CA file reaches every HTTP client.
TEST_F(OverridesTest, TheVariablesFileBecomesTheProcesssValues) {
  const std::string variable(overrides::kVariable);
  // Removes a value the surrounding environment may have set, so the first call really sees the
  // variable unset.
  unsetenv(variable.c_str());
  // Compares the contained bool: an error would not equal false, so this also shows that the call
  // succeeded.
  EXPECT_EQ(overrides::apply_from_environment(), false);
  EXPECT_EQ(current(), built_in());

  const auto bad = dir_.path() / "bad.json";
  write(bad, R"({"hosted_endpoint": "http://example.com/v1"})");
  setenv(variable.c_str(), bad.c_str(), 1);
  auto refused = overrides::apply_from_environment();
  // Tests for an error, not for a contained false; the two look alike in this form.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr(bad.string()));
  // Still the build's values, because the refusal came before anything was installed.
  EXPECT_EQ(current(), built_in());

  // Started before the file is written, since its address goes into the file, and kept alive until
  // the request below is done.
  testing_support::HttpServer secure(certificate_);
  secure.route("GET", "/v1/models", testing_support::Reply::text("{}"));
  const auto good = dir_.path() / "good.json";
  write(good, R"({"hosted_endpoint": ")" + secure.url("/v1") + R"(", "ca_file": ")" +
                  certificate_.cert_file.string() + R"("})");
  setenv(variable.c_str(), good.c_str(), 1);
  auto applied = overrides::apply_from_environment();
  ASSERT_TRUE(applied) << applied.error();
  // The assertion above shows only that there was no error; the bool tells that a file was
  // applied.
  EXPECT_TRUE(*applied);
  EXPECT_EQ(current().hosted_endpoint, secure.url("/v1"));
  // A member the file does not name keeps the build's value.
  EXPECT_EQ(current().display_domain, built_in().display_domain);

  platform::async::CancellationToken token;
  // The client is created after the override took effect and is given no certificate of its own,
  // so reaching the server relies on the CA file from the override.
  auto reached = ostrel_http::Client::create({}).value().execute(
      ostrel_http::Request::get(current().hosted_endpoint + "/models"), token);
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_EQ(reached->status(), 200);

  // The variable, the added certificates and the installed values all belong to the process and
  // would carry over into later tests. Installing `built_in()` does not clear the earlier install;
  // it publishes a new value equal to the build's.
  unsetenv(variable.c_str());
  ostrel_http::trust_also({});
  install(built_in());
}

#endif

}  // namespace
}  // namespace ostrel_services
