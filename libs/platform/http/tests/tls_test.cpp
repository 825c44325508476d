// TLS trust through `ca_file` and https-only redirects, against the loopback
// HTTPS server with a certificate made by the test.
#include <gtest/gtest.h>

#include "ostrel_http/client.hpp"
#include "platform/async/cancellation.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/temp_dir.hpp"

namespace ostrel_http {
namespace {

using testing_support::HttpServer;
using HttpReply = testing_support::Reply;

// Member order matters: the certificate is made in dir_ and secure_ is built from the certificate,
// so both must exist first, and destruction in reverse order ends the servers before the directory
// goes.
class TlsTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  testing_support::TestCertificate certificate_ = testing_support::TestCertificate::make(dir_.path());
  HttpServer secure_{certificate_};
  HttpServer plain_;
  platform::async::CancellationToken token_;

  // Without trust, ca_file stays unset and the client has no trust of its own.
  Client tls_client(RedirectPolicy redirects = RedirectPolicy::none(), bool trust = true) const {
    ClientOptions options;
    options.redirects = redirects;
    if (trust) options.ca_file = certificate_.cert_file.string();
    return Client::create(std::move(options)).value();
  }
};

TEST_F(TlsTest, TrustsOnlyTheGivenCertificateFile) {
  secure_.route("GET", "/hello", HttpReply::text("hi"));
  // The client is a temporary and is gone before the body is read below. The response has to keep
  // what it needs alive, which is why a transfer's link shares ownership of the engine.
  auto trusted = tls_client().execute(Request::get(secure_.url("/hello")), token_);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status(), 200);
  EXPECT_EQ(trusted->body().read_all(token_).value(), "hi");

  // The system's store does not know the test's authority.
  auto untrusted = tls_client(RedirectPolicy::none(), false).execute(Request::get(secure_.url("/hello")), token_);
  EXPECT_FALSE(untrusted);

  // Nor does a file of another authority.
  testing_support::TempDir other_dir;
  const auto other = testing_support::TestCertificate::make(other_dir.path());
  ClientOptions options;
  options.ca_file = other.cert_file.string();
  auto wrong = Client::create(options).value().execute(Request::get(secure_.url("/hello")), token_);
  EXPECT_FALSE(wrong);
}

TEST_F(TlsTest, TrustAlsoReachesClientsWithoutAFileOfTheirOwn) {
  secure_.route("GET", "/hello", HttpReply::text("hi"));
  auto get = [&](const Client& client) { return client.execute(Request::get(secure_.url("/hello")), token_); };
  const Client early = Client::create({}).value();
  // This failure has to come before trust_also, as it shows that the later success of the same
  // client is due to that call.
  EXPECT_FALSE(get(early));

  trust_also(certificate_.cert_file.string());
  // A client made before the call trusts it as well: the trust is read per transfer.
  auto trusted = get(early);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status(), 200);
  // A client's own file still replaces every other trust.
  testing_support::TempDir other_dir;
  const auto other = testing_support::TestCertificate::make(other_dir.path());
  ClientOptions own;
  own.ca_file = other.cert_file.string();
  EXPECT_FALSE(get(Client::create(own).value()));

  // An empty argument takes the added trust back. That trust belongs to no single client, so left
  // in place it would reach later tests in the same process.
  trust_also({});
  EXPECT_FALSE(get(Client::create({}).value()));
}

TEST_F(TlsTest, HttpsOnlyRedirectsRefuseAPlainHop) {
  HttpReply to_secure = HttpReply::text("", 302);
  to_secure.headers.emplace("Location", secure_.url("/final"));
  HttpReply to_plain = HttpReply::text("", 302);
  to_plain.headers.emplace("Location", plain_.url("/final"));
  secure_.route("GET", "/to-secure", to_secure);
  secure_.route("GET", "/to-plain", to_plain);
  secure_.route("GET", "/final", HttpReply::text("secure end"));
  // The plain server could answer this hop, so a client that followed it would succeed and be
  // noticed.
  plain_.route("GET", "/final", HttpReply::text("plain end"));
  const Client client = tls_client(RedirectPolicy::limited_to_https(10));

  // Following a redirect to https first shows that redirects work at all, so the refusal below
  // comes from the scheme of the target.
  auto followed = client.execute(Request::get(secure_.url("/to-secure")), token_);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body().read_all(token_).value(), "secure end");

  auto refused = client.execute(Request::get(secure_.url("/to-plain")), token_);
  EXPECT_FALSE(refused);
  // A count of zero shows that the hop was refused before any request went out in plain text, not
  // after its reply came back.
  EXPECT_EQ(plain_.request_count(), 0u);
}

}  // namespace
}  // namespace ostrel_http
