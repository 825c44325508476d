/*
 * Checks the HTML sanitizer from several sides. Fixed inputs are compared with literal expected
 * output, a second list compares `sanitize` with `detail::sanitize_tree` on the same input, and
 * `url_scheme` is tested directly because link filtering turns on the scheme. The tests that
 * sanitize markup build their policy with `answer_policy`, so a change there shifts the expected
 * strings as well. A last test feeds very deep nesting to show that the stack holds.
 */
#include "platform/html/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::html {
namespace {

// Starts from the formatted-text preset and widens it with two elements. The expected strings
// below depend on these exact settings, so an attribute added here can make a fixture fail that
// counts on it being dropped.
Policy answer_policy() {
  Policy p = Policy::formatted_text();
  // Written on every link that is kept, after its surviving attributes and in place of any rel of
  // its own. It appears even when the href was refused: a `javascript:` link still comes out as
  // `<a rel="noopener noreferrer">`.
  p.link_rel = "noopener noreferrer";
  // The last argument holds attributes forced to a fixed value whatever the input says. With
  // `disabled="no" name="n"` in the source, the output carries `disabled=""` and no name.
  p.allow("input", {"type", "checked"}, {{"disabled", ""}});
  // `autoplay` is not listed, so the video fixture loses it. Attributes without a value are
  // written with an empty one, as in `controls=""`.
  p.allow("video", {"src", "controls", "preload", "playsinline"});
  return p;
}

// Covers the different fates of an element. Script and style vanish with their content, while svg,
// form and unknown tags are unwrapped and leave their children. Inside an iframe the parser reads
// markup as plain text, so a script there survives only as escaped text.
TEST(Sanitize, Fixtures) {
  const struct {
    std::string_view name;
    std::string_view html;
    // The complete output, compared byte for byte, so attribute order, double quotes and escaping
    // all count. A double quote becomes `&quot;` in an attribute value but stays as it is in text.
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
    // Names the failing case; without it a failure would point only at the shared expectation in
    // the loop.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sanitize(c.html, policy), c.want);
  }
}

// Markup read without gumbo's tree must come out as the tree walk writes it,
// including the places where the tree builder moves, adds or drops things.
TEST(Sanitize, QuickReadingMatchesTheTree) {
  // Inputs only, since the tree walk supplies the expected result. The case with a NUL passes its
  // length of 10 explicitly, because a view built from the bare literal would stop at the NUL and
  // test just `<p>a`.
  const std::string_view cases[] = {
      // What the Markdown renderer writes.
      "<h2>Title</h2>\n<p>Some <em>text</em> with <strong>bold</strong>, <code>x &lt; y</code> and "
      "<a href=\"https://a.example/?a=1&amp;b=2\" title=\"t &quot;q&quot;\">a link</a>.</p>\n",
      "<ul>\n<li>one</li>\n<li><input type=\"checkbox\" disabled=\"\" /> two<ul>\n<li>inner</li>\n</ul>\n</li>\n</ul>\n",
      "<ol start=\"3\">\n<li>\n<p>para</p>\n</li>\n</ol>\n<hr />\n<blockquote>\n<p>q</p>\n</blockquote>\n",
      "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>b</td>\n</tr>\n"
      "</tbody>\n</table>\n",
      "<pre><code class=\"language-c\">int a = b &amp;&amp; c;\n</code></pre>\n",
      "<p><img src=\"https://i.example/a.png\" alt=\"alt &amp; more\" /> &#39;quoted&#x27; caf\xC3\xA9 \xF0\x9F\x99\x82</p>",
      "<p><del>gone</del><br />\nnext</p><video controls preload=\"metadata\" playsinline "
      "src=\"https://m.example/v.mp4?a=1&amp;b=&quot;2&quot;\"></video>",
      "<p><a href=\"javascript:alert(1)\">x</a><a href=\"/relative\">y</a><a href=\"&#106;avascript:z\">z</a></p>",
      "<p>a > b & c &amp d</p>",
      // Where the tree builder changes the structure.
      "<p>a<div>b</div>c</p>",
      "<p>a<ul><li>b</li></ul>",
      "<ul><li>a<li>b</ul>",
      "<ul><li><p>a<li>b</ul>",
      "<dl><dt>a<dd>b<dt>c</dl>",
      "<table><tr><td>a</td></tr></table>",
      "<table>text<tr><td>a</td></tr></table>",
      "<table><tbody><tr><td>a</td></tr></tbody><p>x</p></table>",
      "<td>a</td><tr>b</tr><caption>c</caption>",
      "<pre>\nfirst line</pre>",
      "<pre>&#10;first line</pre>",
      "<a href=\"https://a.example/\">a<a href=\"https://b.example/\">b</a></a>",
      "<h1>a<h2>b</h2></h1>",
      "<p><em>a</p></em>",
      "<em><strong>a</em></strong>",
      "</p>",
      "<br></br>",
      "<div/>x</div>",
      "<p>unclosed <em>tags <code>here",
      // Attributes and text the quick reading leaves to gumbo.
      "<a href='https://a.example/' title=x>a</a>",
      "<img src=\"https://a.example/\" src=\"https://b.example/\">",
      "<IMG SRC=\"https://a.example/\"><P>x</P>",
      "<p title=\"a\"title=\"b\">x</p>",
      "<p>&copy; &nbsp; &ampx; &#0; &#x80; &#xD800; &#1114112; &#65534;</p>",
      "<p>a\rb\r\nc</p>",
      std::string_view("<p>a\0b</p>", 10),
      "<p>\x01\x7F\xC2\x85</p>",
      "<p>bad \xFF utf-8 \xC0\xAF</p>",
      "<p>a<!-- comment -->b<script>x</script>c</p>",
      "<p>a < b</p>",
      "<section>x</section><span onclick=\"x\">y</span>",
      "",
  };
  const Policy policy = answer_policy();
  for (const std::string_view html : cases) {
    SCOPED_TRACE(std::string(html));
    // Shows agreement, not correctness: a mistake made by both paths passes here, and only the
    // literal outputs in the fixtures can catch it.
    EXPECT_EQ(sanitize(html, policy), detail::sanitize_tree(html, policy));
  }
}

// The scheme comes back in lower case, with leading spaces and control characters skipped and a
// newline inside it removed, so `\x01java\nscript:x` gives `javascript`. It must start with a
// letter, and a slash before the colon means there is none, as in `a/b:c`.
TEST(Sanitize, UrlScheme) {
  const struct {
    std::string_view url;
    // None means the URL has no scheme, which differs from an empty one: `:x` and the empty string
    // both expect none.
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

// Recursion here would overflow the stack and crash the test program instead of failing an
// expectation, so reaching the checks at all is the main result.
TEST(Sanitize, DeepNestingNeedsNoRecursion) {
  std::string html;
  // Deep enough to break a recursive walk; gumbo itself is quadratic in depth,
  // so callers bound the depth of what they feed it.
  for (int i = 0; i < 20000; ++i) html += "<blockquote>";
  // The text sits inside the innermost of the 20000 open elements, none of which is closed in the
  // input.
  html += "x";
  const std::string out = sanitize(html, answer_policy());
  // The tag name has no `x`, so a match can only be the innermost text, which shows that the walk
  // got to the bottom.
  EXPECT_NE(out.find('x'), std::string::npos);
  // Looks at the two outermost levels only; the number of levels written and their closing tags
  // are not checked.
  EXPECT_TRUE(out.starts_with("<blockquote><blockquote>"));
}

}  // namespace
}  // namespace platform::html
