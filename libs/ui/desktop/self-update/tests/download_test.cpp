// Downloads and checks against the loopback HTTPS server.
#include <gtest/gtest.h>

#include <platform/async/cancellation.hpp>

#include "ostrel_self_update/check.hpp"
#include "ostrel_self_update/http_adapter.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/temp_dir.hpp"

namespace ostrel_self_update {
namespace {

using testing_support::HttpServer;
using testing_support::Reply;

// Member order matters: the certificate is made inside dir_ and server_ is built from it, so both
// must be declared earlier. plain_ gets no certificate and serves as the http target that a
// redirect must not reach.
class DownloadTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  testing_support::TestCertificate certificate_ = testing_support::TestCertificate::make(dir_.path());
  HttpServer server_{certificate_};
  HttpServer plain_;
  platform::async::CancellationToken token_;

  // Passes the test certificate as the CA file, so that the client accepts server_. The default
  // limit of 1024 bytes is the one the body sizes below are chosen around.
  tl::expected<std::string, UpdateError> fetch(const std::string& url, std::size_t limit = 1024) const {
    return http_adapter::get(url, {.limit = limit, .ca_file = certificate_.cert_file.string()}, token_);
  }
};

TEST_F(DownloadTest, ReadsTheWholeBodyWithItsUserAgent) {
  // Exactly as long as the limit, which must still pass; the 1025 bytes of "/big" in the next test
  // must not.
  server_.route("GET", "/a.tar.gz", Reply::text(std::string(1024, 'x')));
  const auto body = fetch(server_.url("/a.tar.gz"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 1024u);
  EXPECT_EQ(server_.requests().at(0).header("User-Agent"), "ostrel-self-update/0.1.0");
}

TEST_F(DownloadTest, FailuresAreDownloadErrors) {
  Reply truncated = Reply::text("short");
  // The header promises 500 bytes while the body holds 5, so the transfer ends early.
  truncated.declared_length = 500;
  Reply to_plain = Reply::text("", 302);
  to_plain.headers.emplace("Location", plain_.url("/a"));
  Reply loop = Reply::text("", 302);
  loop.headers.emplace("Location", server_.url("/loop"));
  server_.route("GET", "/missing", Reply::text("no", 404));
  server_.route("GET", "/big", Reply::text(std::string(1025, 'x')));
  server_.route("GET", "/truncated", truncated);
  server_.route("GET", "/to-plain", to_plain);
  server_.route("GET", "/loop", loop);
  plain_.route("GET", "/a", Reply::text("plain"));

  // Where `prefix_only` is set, only the opening of the message is pinned, and the loop checks
  // that some detail follows it.
  const struct {
    std::string_view name;
    std::string url;
    std::string message;  // exact, or the start when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {"404", server_.url("/missing"),
       "could not download the update: " + server_.url("/missing") + " answered 404 Not Found", false},
      {"over the limit", server_.url("/big"),
       "could not download the update: " + server_.url("/big") + " is larger than 1024 bytes", false},
      {"a body shorter than promised", server_.url("/truncated"), "could not download the update: ", true},
      {"a redirect to http", server_.url("/to-plain"), "could not download the update: ", true},
      {"endless redirects", server_.url("/loop"), "could not download the update: ", true},
      {"nothing listening", "https://127.0.0.1:1/a", "could not download the update: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = fetch(c.url);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, UpdateError::Kind::kDownload);
    if (c.prefix_only) {
      EXPECT_TRUE(body.error().message().starts_with(c.message)) << body.error().message();
      EXPECT_GT(body.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(body.error().message(), c.message);
    }
  }
  // The redirect to http has to be refused before a connection is made, not after the reply
  // arrives. On server_, four routes take one request each and the loop takes its first plus ten
  // followed redirects: 15 in all, within the bound of 16 below.
  EXPECT_EQ(plain_.request_count(), 0u);
  // At most ten redirects were followed.
  EXPECT_LE(server_.requests().size(), 5u + 11u);
}

TEST_F(DownloadTest, CheckOffersANewerReleaseAndRefusesABigManifest) {
  // The two platforms carry different URLs, so the offered URL shows which entry was picked.
  server_.route("GET", "/manifest.json",
                Reply::json(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a","signature":"s"},)"
                            R"("linux-aarch64":{"url":"https://x/b","signature":"s"}}})"));
  const std::string ca = certificate_.cert_file.string();
  const auto offer = check(server_.url("/manifest.json"), "0.1.10", token_, ca);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->url, std::string("https://x/") + (manifest::platform_key() == "linux-x86_64" ? "a" : "b"));

  // The running version equals the one in the manifest: the check succeeds but holds no offer. An
  // error would make value() throw and so fail the test.
  EXPECT_FALSE(check(server_.url("/manifest.json"), "0.2.0", token_, ca).value().has_value());

  // One byte over the manifest limit. The body is only spaces, yet the error expected is the size
  // one, so the limit has to act before any parsing.
  server_.route("GET", "/huge.json", Reply::json(std::string(http_adapter::kManifestLimit + 1, ' ')));
  const auto huge = check(server_.url("/huge.json"), "0.1.10", token_, ca);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "could not download the update: " + server_.url("/huge.json") + " is larger than 1048576 bytes");
}

}  // namespace
}  // namespace ostrel_self_update
