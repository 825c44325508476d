/*
 * Checks Url and the form-decoding helpers mostly by tables: a row's input goes through Url::parse
 * or join, and the result is compared as one serialised string. In the tables with refused inputs,
 * an empty expected string means that parse must return an error instead. The remaining tests read
 * single components or edit a parsed Url in place and compare it after the edits. Each test builds
 * its own Url values, so the tests share no state and can run in any order.
 */
#include "ostrel_http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_http {
namespace {

TEST(Url, ParsesAndNormalises) {
  const struct {
    std::string_view name;
    // Short IPv4 forms let the last number fill the remaining bytes, so 127.1 becomes 127.0.0.1.
    std::string_view input;
    std::string_view serialised;
  } cases[] = {
      {"scheme and host lower-cased", "HTTPS://Api.Example.COM/V1", "https://api.example.com/V1"},
      {"default port dropped", "http://localhost:80/a", "http://localhost/a"},
      {"https default port dropped", "https://x:443/", "https://x/"},
      {"other port kept", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"IPv4 short form", "http://127.1:9/", "http://127.0.0.1:9/"},
      {"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"IPv6 upper case", "http://[FE80:0:0:0:1:0:0:2]/", "http://[fe80::1:0:0:2]/"},
      {"IPv4-mapped IPv6 in hex", "http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"dot segments removed", "http://x/a/./b/../c", "http://x/a/c"},
      {"space and quotes encoded", "http://x/a b\"<>", "http://x/a%20b%22%3C%3E"},
      {"non-ASCII path encoded", "http://x/caf\xC3\xA9", "http://x/caf%C3%A9"},
      {"escapes kept", "http://x/a%2Fb", "http://x/a%2Fb"},
      {"query keeps its slashes", "http://x/p?a=/b c", "http://x/p?a=/b%20c"},
      {"apostrophe in special query", "http://x/?a='", "http://x/?a=%27"},
      {"backslash as slash", "http:\\\\x\\a\\b?q=\\", "http://x/a/b?q=\\"},
      {"tabs and newlines removed", " http://x/\ta\nb ", "http://x/ab"},
      {"empty fragment kept", "http://x/#", "http://x/#"},
      {"empty query kept", "http://x/?", "http://x/?"},
      {"credentials kept", "http://u:p@x/", "http://u:p@x/"},
      {"empty password dropped", "http://u:@x/", "http://u@x/"},
      {"credentials encoded", "http://a b:c@d@x/", "http://a%20b:c%40d@x/"},
      {"scheme read after newline removal", "ht\ntp:\\\\x\\a", "http://x/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse(c.input);
    // ASSERT leaves the test function on failure, because the next check dereferences url. Rows
    // after a failing one are therefore not run.
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->str(), c.serialised);
  }
}

TEST(Url, Components) {
  // Mixed case on purpose: the scheme and host must come back in lower case, while the user name
  // and password keep theirs.
  auto url = Url::parse("HTTP://User:Pw@LOCALHOST:8080/p/q?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), "localhost");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/p/q");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "frag");
  // The origin holds scheme, host and port only; credentials, path, query and fragment must not
  // show up in it.
  EXPECT_EQ(url->origin(), "http://localhost:8080");

  auto plain = Url::parse("https://example.com");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->path(), "/");
  // port() reports only a port that the serialised URL carries, so it is empty here, while
  // port_or_default() falls back to the scheme's 443.
  EXPECT_FALSE(plain->port().has_value());
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_FALSE(plain->query().has_value());
  EXPECT_FALSE(plain->fragment().has_value());
  EXPECT_EQ(plain->origin(), "https://example.com");
}

TEST(Url, HostsBeyondAsciiGoThroughIdna) {
  struct Case {
    // Some literals are split right after a hex escape because the next letter is itself a hex
    // digit: "\x84b" would be read as one escape, not as a byte followed by b.
    std::string_view input;
    // Letters are mapped to lower case before encoding, so a capital A-umlaut gives the same label
    // as the small one. The sharp s keeps a label of its own, xn--fa-hia, rather than turning into
    // "ss".
    std::string_view href;  // empty: refused
  } cases[] = {
      {"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
      {"https://\xC3\x84" "b.com/", "https://xn--b-zfa.com/"},
      {"https://B\xC3\xBC" "cher.DE/x", "https://xn--bcher-kva.de/x"},
      {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},
      {"https://XN--N3H.net/", "https://xn--n3h.net/"},
      {"https://xn--/", "https://xn--/"},
      {"https://a\xE2\x80\x8D" "b.com/", ""},  // a joiner out of context
      {"https://\xD7\x90" "a.com/", ""},        // a label that breaks the bidi rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.href.empty()) {
      // The streamed str() is evaluated only when the expectation fails, which is just when url
      // holds a value to print.
      EXPECT_FALSE(url.has_value()) << url->str();
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(url->str(), c.href);
    }
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  // The inputs fail for different reasons: no scheme, no host, a port above 65535, an unclosed
  // bracket, an IPv6 zone, a forbidden host character, or a scheme other than http and https even
  // though the URL is well formed.
  for (std::string_view input : {"", "/relative", "//host/only", "http://", "http://x:99999/", "http://[::1/",
                                 "http://[fe80::1%25eth0]/", "not a url", "file:///etc/passwd", "mcp://host/",
                                 "h1tt:/@host\x7Fname/", "http://a^b/"}) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    EXPECT_FALSE(url.has_value());
    // EXPECT does not stop the test, so this guard keeps error() from being read when parse
    // wrongly succeeded.
    if (!url) {
      EXPECT_FALSE(url.error().message().empty());
    }
  }
}

// Hosts that would let a client check one origin and reach another.
TEST(Url, HostsCompareByTheirOneSerialisedForm) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view name;
    // Inputs with an embedded NUL need the sv suffix: built from a plain char pointer, a
    // string_view would end at the first NUL and the row would test a shorter, harmless-looking
    // URL.
    std::string_view input;
    // A host whose last part is a number must be a valid IPv4 address or be refused, so foo.09
    // fails as bad octal instead of passing as a domain. In 192.168.257 the last number fills two
    // bytes, and 257 = 1 * 256 + 1 gives 1.1. The value 4294967296 is 2^32, one more than four
    // bytes can hold.
    std::string_view serialised;  // empty: refused
  } cases[] = {
      {"NUL in the host", "http://a\0b/"sv, ""},
      {"NUL before an evil suffix", "https://good.example\0.evil.example/"sv, ""},
      {"C0 control in the host", "http://a\x01b/"sv, ""},
      {"control in the credentials", "http://u\x01:p@x/"sv, ""},
      {"NUL in the credentials", "http://u:p\0@x/"sv, ""},
      {"percent-encoded NUL in the host", "http://a%00b/", ""},
      {"IPv4 out of range", "http://256.256.256.256/", ""},
      {"five parts", "http://1.2.3.4.5/", ""},
      {"hex part out of range", "http://0x100.2.3.4/", ""},
      {"ends in a bad octal number", "http://foo.09/", ""},
      {"one number too large", "http://4294967296/", ""},
      {"last part bad octal", "http://1.2.3.08/", ""},
      {"trailing dot", "http://1.2.3.4./", "http://1.2.3.4/"},
      {"short form with trailing dot", "http://192.168.257./", "http://192.168.1.1/"},
      {"percent-encoded IPv4", "http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"octal and hex parts", "http://0177.0x0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"a domain ending in a letter stays a domain", "http://1.2.3.4a/", "http://1.2.3.4a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse(c.input);
    if (c.serialised.empty()) {
      EXPECT_FALSE(url.has_value()) << url->str();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->str(), c.serialised);
  }
  auto dotted = Url::parse("http://127.0.0.1./x");
  auto plain = Url::parse("http://127.0.0.1/y");
  ASSERT_TRUE(dotted && plain);
  // The paths differ and one host has a trailing dot, yet the origins must match, so comparing
  // origins is enough to tell whether two URLs reach the same host.
  EXPECT_EQ(dotted->origin(), plain->origin());
}

TEST(Url, PathsAreTheOnesTheServerSees) {
  const struct {
    // Empty when the input is absolute and is parsed alone.
    std::string_view base;
    std::string_view input;
    // "%2e" counts as a dot in dot segments, in either case. A reference that repeats the base's
    // scheme without "//" is relative, so http:example.com becomes a path under example.org, while
    // https:/example.com/ has a different scheme and names a host.
    std::string_view resolved;
  } cases[] = {
      {"", "http://x/aaa/bbb/%2e%2e?q", "http://x/aaa/?q"},
      {"", "http://x/foo/%2E/html", "http://x/foo/html"},
      {"", "http://x/a/.%2E/b", "http://x/b"},
      {"", "http://x/a/%2e", "http://x/a/"},
      {"http://example.org/foo/bar", "http:/example.com/", "http://example.org/example.com/"},
      {"http://example.org/foo/bar", "http:example.com", "http://example.org/foo/example.com"},
      {"http://example.org/foo/bar", "https:/example.com/", "https://example.com/"},
      {"http://example.org/foo/bar", "/%2e%2e/x", "http://example.org/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.input));
    // The parsed base is dereferenced without a check, so a new row must use a base that parses.
    auto url = c.base.empty() ? Url::parse(c.input) : Url::parse(c.base)->join(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->str(), c.resolved);
  }
}

TEST(Url, JoinsReferences) {
  // The base has a directory, a last segment, a query and a fragment, so each row shows which of
  // them a reference keeps. An empty reference keeps path and query but drops "#top"; "?only"
  // keeps just the path.
  auto base = Url::parse("http://localhost:8080/sse/x?q=1#top");
  ASSERT_TRUE(base.has_value());
  const struct {
    std::string_view reference;
    std::string_view resolved;
  } cases[] = {
      {"/messages?session=abc", "http://localhost:8080/messages?session=abc"},
      {"messages?session=abc", "http://localhost:8080/sse/messages?session=abc"},
      {"?only", "http://localhost:8080/sse/x?only"},
      {"#frag", "http://localhost:8080/sse/x?q=1#frag"},
      {"", "http://localhost:8080/sse/x?q=1"},
      {"//LOCALHOST:8080/m", "http://localhost:8080/m"},
      {"../up", "http://localhost:8080/up"},
      {"https://other.example/abs", "https://other.example/abs"},
      {"\\\\evil/x", "http://evil/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    // All rows join against the same base, so join must leave it unchanged.
    auto joined = base->join(c.reference);
    ASSERT_TRUE(joined.has_value()) << joined.error().message();
    EXPECT_EQ(joined->str(), c.resolved);
  }
}

TEST(Url, PathEditing) {
  for (std::string_view endpoint : {"https://x.example/api", "https://x.example/api/"}) {
    SCOPED_TRACE(endpoint);
    auto url = Url::parse(endpoint);
    ASSERT_TRUE(url.has_value());
    // Drops the empty segment left by a trailing slash, so both endpoints reach the same result
    // instead of one gaining a double slash.
    url->pop_empty_segment();
    ASSERT_TRUE(url->push_segment("images").has_value());
    ASSERT_TRUE(url->push_segment("generations").has_value());
    EXPECT_EQ(url->str(), "https://x.example/api/images/generations");
  }
  auto root = Url::parse("https://x.example");
  ASSERT_TRUE(root.has_value());
  root->pop_empty_segment();
  // A pushed segment stays one segment: its slashes become %2F, so the ".." inside cannot climb,
  // and a literal percent becomes %25.
  ASSERT_TRUE(root->push_segment("job/../../x %y?#").has_value());
  EXPECT_EQ(root->str(), "https://x.example/job%2F..%2F..%2Fx%20%25y%3F%23");
  // A segment that is only dots would act as a path step, so it is refused.
  EXPECT_FALSE(root->push_segment("..").has_value());
  EXPECT_FALSE(root->push_segment(".").has_value());

  auto base = Url::parse("http://h/v1///");
  ASSERT_TRUE(base.has_value());
  // Replaces the whole path, including the run of empty segments, and leaves the host alone.
  base->set_path("/v1/models");
  EXPECT_EQ(base->str(), "http://h/v1/models");
  base->set_query("a b");
  // An empty string still writes the "#"; only nullopt removes the part.
  base->set_fragment("");
  EXPECT_EQ(base->str(), "http://h/v1/models?a%20b#");
  base->set_query(std::nullopt);
  base->set_fragment(std::nullopt);
  EXPECT_EQ(base->str(), "http://h/v1/models");
}

TEST(Url, FormEncodedQueryValues) {
  struct Case {
    const char* query;
    const char* name;
    // nullopt means the name does not occur, while "v" and "v=" both give an empty string.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"v=abc&t=1", "v", "abc"},
      {"t=1&v=a+b%20c", "v", "a b c"},
      {"v=first&v=second", "v", "first"},
      {"&&v=x&", "v", "x"},
      {"v", "v", ""},
      {"v=", "v", ""},
      {"%76=encoded-name", "v", "encoded-name"},
      {"v=%zz%4", "v", "%zz%4"},
      {"v=%41%42", "v", "AB"},
      {"vv=1&w=2", "v", std::nullopt},
      {"", "v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Names are compared whole and after decoding, so %76 matches v but vv does not. The first
    // match wins, and a broken escape such as %zz is kept as written.
    EXPECT_EQ(form_value(c.query, c.name), c.value);
  }
  // Decodes left to right: each plus becomes a space, %2B and %2b both become a plus, and the lone
  // percent at the end stays.
  EXPECT_EQ(form_decode("a+%2B%2b+%"), "a ++ %");
}

}  // namespace
}  // namespace ostrel_http
