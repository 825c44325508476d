#include "platform/html/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::html {
namespace {

Policy answer_policy() {
  Policy p = Policy::formatted_text();
  p.link_rel = "noopener noreferrer";
  p.allow("input", {"type", "checked"}, {{"disabled", ""}});
  p.allow("video", {"src", "controls", "preload", "playsinline"});
  return p;
}

TEST(Sanitize, Fixtures) {
  const struct {
    std::string_view name;
    std::string_view html;
    std::string_view want;
  } cases[] = {
      {"formatting kept", "<p>a <em>b</em> <strong>c</strong><br>d</p>", "<p>a <em>b</em> <strong>c</strong><br>d</p>"},
      {"script goes with its content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"style goes with its content", "<style>p{}</style><p>x</p>", "<p>x</p>"},
      {"comment goes", "<p>a<!-- secret -->b</p>", "<p>ab</p>"},
      {"event attribute dropped", "<img src=\"https://i.example/a.png\" onerror=\"alert(1)\" alt=\"a\">",
       "<img src=\"https://i.example/a.png\" alt=\"a\">"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"entity-encoded javascript", "<a href=\"&#106;avascript:alert(1)\">x</a>",
       "<a rel=\"noopener noreferrer\">x</a>"},
      {"tab inside the scheme", "<a href=\"java&#x09;script:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"upper-case scheme with leading space", "<a href=\" JAVASCRIPT:alert(1)\">x</a>",
       "<a rel=\"noopener noreferrer\">x</a>"},
      {"data image", "<img src=\"data:image/png;base64,AAAA\" alt=\"d\">", "<img alt=\"d\">"},
      {"relative link", "<a href=\"/x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"scheme-relative link", "<a href=\"//evil.example/\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"allowed schemes", "<a href=\"HTTPS://a.example/\">1</a><a href=\"http://b.example/\">2</a><a href=\"mailto:c@d.example\">3</a>",
       "<a href=\"HTTPS://a.example/\" rel=\"noopener noreferrer\">1</a><a href=\"http://b.example/\" rel=\"noopener noreferrer\">2</a>"
       "<a href=\"mailto:c@d.example\" rel=\"noopener noreferrer\">3</a>"},
      {"own rel replaced", "<a href=\"https://a.example/\" rel=\"opener\" target=\"_top\">x</a>",
       "<a href=\"https://a.example/\" rel=\"noopener noreferrer\">x</a>"},
      {"svg unwrapped, its script removed", "<svg><script>alert(1)</script><text>t</text></svg>", "t"},
      {"svg onload", "<svg onload=\"alert(1)\"><a href=\"https://x.example\">a</a></svg>", "a"},
      {"iframe unwrapped, its text escaped", "<iframe src=\"https://x.example\"><script>alert(1)</script></iframe>",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"greater-than in an attribute", "<a href=\"https://a.example/\" title=\"a>[1]\">x</a>",
       "<a href=\"https://a.example/\" title=\"a&gt;[1]\" rel=\"noopener noreferrer\">x</a>"},
      {"quote in an attribute", "<img alt='say \"hi\"' src=\"https://i.example/\">",
       "<img alt=\"say &quot;hi&quot;\" src=\"https://i.example/\">"},
      {"text escaped", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\"</p>", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\"</p>"},
      {"task box forced disabled", "<input type=\"checkbox\" checked=\"\" disabled=\"no\" name=\"n\">",
       "<input type=\"checkbox\" checked=\"\" disabled=\"\">"},
      {"video", "<video controls preload=\"metadata\" playsinline src=\"https://m.example/a.mp4\" autoplay></video>",
       "<video controls=\"\" preload=\"metadata\" playsinline=\"\" src=\"https://m.example/a.mp4\"></video>"},
      {"unknown element unwrapped", "<custom-tag x=\"1\">in</custom-tag><form action=\"https://x\"><p>f</p></form>",
       "in<p>f</p>"},
      {"object and embed", "<object data=\"x.swf\"><embed src=\"x.swf\"></object>", ""},
      {"table with alignment", "<table><tr><td align=\"left\" style=\"color:red\">c</td></tr></table>",
       "<table><tbody><tr><td align=\"left\">c</td></tr></tbody></table>"},
      {"code class kept", "<pre><code class=\"language-rust\">fn</code></pre>",
       "<pre><code class=\"language-rust\">fn</code></pre>"},
      {"unclosed tags closed", "<p><em>a", "<p><em>a</em></p>"},
      {"bare text", "plain & simple", "plain &amp; simple"},
  };
  const Policy policy = answer_policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sanitize(c.html, policy), c.want);
  }
}

TEST(Sanitize, UrlScheme) {
  const struct {
    std::string_view url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://a", "https"},     {"  Mailto:x", "mailto"}, {"\x01java\nscript:x", "javascript"},
      {"/relative", std::nullopt}, {"a/b:c", std::nullopt}, {":x", std::nullopt},
      {"1http:x", std::nullopt},  {"web+x:y", "web+x"},     {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(url_scheme(c.url), c.want);
  }
}

TEST(Sanitize, DeepNestingNeedsNoRecursion) {
  std::string html;
  // Deep enough to break a recursive walk; gumbo itself is quadratic in depth,
  // so callers bound the depth of what they feed it.
  for (int i = 0; i < 20000; ++i) html += "<blockquote>";
  html += "x";
  const std::string out = sanitize(html, answer_policy());
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_TRUE(out.starts_with("<blockquote><blockquote>"));
}

}  // namespace
}  // namespace platform::html
