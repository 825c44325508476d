// The URL Standard's conformance data from web-platform-tests, read in place
// from the shared test data: every entry whose input or base is an http,
// https, ws or wss URL. A "failure" entry must be refused; any other must give
// the expected href, unless it is one of the accepted divergences below, which
// must be refused (never accepted with another meaning).
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <platform/json/json.hpp>

#include "ostrel_http/url.hpp"

namespace ostrel_http {
namespace {

namespace json = platform::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scheme the input starts with, as the parser reads it (tabs and newlines
// dropped, C0 controls and spaces trimmed), lower-cased; empty when none.
std::string leading_scheme(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "";
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

bool is_special(std::string_view scheme) { return is_web_scheme(scheme) || scheme == "ftp"; }

// Results the standard accepts and `Url` refuses, with why. A divergence may
// only ever be a refusal.
//
// 1. Every result whose scheme is not special (file: included): `Url` is the
//    HTTP client's URL and parses special schemes only.
// 2. The inputs below, by reason.
struct Divergence {
  std::string_view input;
  std::string_view reason;
};
constexpr std::string_view kControlInCredentials = "a control byte in the credentials is refused, not percent-encoded";
const Divergence kDivergences[] = {
    // DEL in a password.
    {"https://user:pass[\x7F@foo/bar", kControlInCredentials},
};

std::string str_or(const json::Value* v) { return v != nullptr && v->is_string() ? v->string() : std::string(); }

TEST(UrlConformance, WebPlatformTestsUrlData) {
  const std::string path = std::string(OV_SHARED_TESTDATA_DIR) + "/wpt-url/urltestdata.json";
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << "missing " << path;
  auto data = json::parse(text);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  ASSERT_TRUE(data->is_array());

  std::set<std::string_view> listed;
  for (const auto& d : kDivergences) listed.insert(d.input);
  std::set<std::string> diverged;
  int checked = 0;
  for (const json::Value& entry : data->array()) {
    if (!entry.is_object()) continue;  // comments
    const std::string input = str_or(entry.find("input"));
    const json::Value* base_value = entry.find("base");
    const bool has_base = base_value != nullptr && base_value->is_string();
    const std::string base_text = str_or(base_value);
    const bool failure = entry.find("failure") != nullptr;
    const std::string href = str_or(entry.find("href"));
    if (!is_web_scheme(leading_scheme(input)) && !(has_base && is_web_scheme(leading_scheme(base_text)))) continue;
    ++checked;
    SCOPED_TRACE("input <" + input + "> base <" + (has_base ? base_text : "null") + ">");

    // A base this type cannot hold (another scheme) can only matter to an input
    // of the same scheme, which is refused with it.
    tl::expected<Url, UrlError> url = tl::unexpected(UrlError{});
    auto base = has_base ? Url::parse(base_text) : tl::expected<Url, UrlError>(tl::unexpected(UrlError{}));
    url = base ? base->join(input) : Url::parse(input);

    if (failure) {
      EXPECT_FALSE(url.has_value()) << "accepted as " << url->str();
      continue;
    }
    const bool unsupported_scheme = !is_special(leading_scheme(href));
    if (unsupported_scheme || listed.count(input) != 0) {
      EXPECT_FALSE(url.has_value()) << "listed as refused, gave " << url->str() << " (expected " << href << ")";
      if (!url) diverged.insert(input);
      continue;
    }
    if (!url) {
      ADD_FAILURE() << url.error().message() << " (expected " << href << ")";
      continue;
    }
    EXPECT_EQ(url->str(), href);
    // Older entries give only some of the parts.
    if (entry.find("hostname") != nullptr) {
      EXPECT_EQ(url->host(), str_or(entry.find("hostname")));
    }
    if (entry.find("port") != nullptr) {
      EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", str_or(entry.find("port")));
    }
    if (entry.find("origin") != nullptr) {
      EXPECT_EQ(url->origin(), str_or(entry.find("origin")));
    }
  }
  EXPECT_GT(checked, 400);
  // Every listed divergence is still a real one.
  for (const auto& d : kDivergences) {
    EXPECT_EQ(diverged.count(std::string(d.input)), 1u) << "not a divergence any more: <" << d.input << ">";
  }
}

}  // namespace
}  // namespace ostrel_http
