/*
 * Checks the helpers that turn durations and untrusted text into something fit to show: short
 * durations, escapes for terminals and for model input, and cuts that respect UTF-8. Each test is
 * mainly a table of inputs and exact outputs, so a changed character in the output format fails
 * here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "brenvik_util/display.hpp"
#include "brenvik_util/duration.hpp"
#include "brenvik_util/string.hpp"

namespace brenvik_util {
namespace {

using namespace std::chrono_literals;

// The unit is the largest one that gives at least 1, with seconds at the top: 1500 ns becomes
// 1.5µs, but 300 s does not become minutes. Negative durations read as zero.
TEST(ShortDuration, LargestFittingUnitWithoutTrailingZeros) {
  const struct {
    std::string_view name;
    std::chrono::nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {"whole seconds", 120s, "120s"},
      {"five minutes", 300s, "300s"},
      {"one and a half seconds", 1500ms, "1.5s"},
      {"one second and a nanosecond", 1s + 1ns, "1.000000001s"},
      {"milliseconds", 250ms, "250ms"},
      {"milliseconds with fraction", 1ms + 500ns, "1.0005ms"},
      {"microseconds", 12us, "12\u00b5s"},
      {"microseconds with fraction", 1500ns, "1.5\u00b5s"},
      {"nanoseconds", 7ns, "7ns"},
      {"zero", 0ns, "0ns"},
      {"negative", -5s, "0ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(duration::short_form(c.duration), c.text);
  }
}

TEST(Display, EncodeTerminal) {
  using display::Strictness;
  // The NUL case passes its length because a plain literal would end at the NUL. The last case
  // splits its literal because a hex escape would take the following b as another digit.
  const struct {
    std::string_view name;
    std::string_view text;
    Strictness strictness;
    std::string_view encoded;
  } cases[] = {
      {"escape, tab, NEL", "a\x1b[31m\tb\u0085c", Strictness::kControlsOnly, "a\\x1b[31m\\x09b\\u{0085}c"},
      {"line feed and DEL", "x\ny\x7f", Strictness::kControlsOnly, "x\\x0ay\\x7f"},
      {"NUL", std::string_view("\0", 1), Strictness::kControlsOnly, "\\x00"},
      {"C1 upper end", "\u009f", Strictness::kControlsOnly, "\\u{009f}"},
      {"letters and emoji pass", "\u00e9\u4e2d\U0001F600", Strictness::kControlsOnly, "\u00e9\u4e2d\U0001F600"},
      {"zero-width space passes when not strict", "a\u200bb", Strictness::kControlsOnly, "a\u200bb"},
      {"zero-width space when strict", "a\u200bb", Strictness::kWithInvisibleFormatting, "a\\u{200b}b"},
      {"bidi override when strict", "\u202e\u2066\ufeff", Strictness::kWithInvisibleFormatting,
       "\\u{202e}\\u{2066}\\u{feff}"},
      {"just outside the strict ranges", "\u200a\u2010\u202f\u205f\u2070", Strictness::kWithInvisibleFormatting,
       "\u200a\u2010\u202f\u205f\u2070"},
      {"invalid bytes copied", "a\xff" "b", Strictness::kControlsOnly, "a\xff" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display::encode_terminal(c.text, c.strictness), c.encoded);
  }
  EXPECT_EQ(display::terminal_safe("a\u200b\n"), "a\u200b\\x0a");
}

// Ampersands written by the escaping are not escaped again: < gives &lt;, while an & in the input
// gives &amp;.
TEST(Display, ModelScalar) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"markup characters and line feed", "<a href=\"x\">&\n", "&lt;a href=&quot;x&quot;&gt;&amp;&#x0a;"},
      {"apostrophe stays", "it's", "it's"},
      {"NUL and DEL", std::string_view("\0\x7f", 2), "&#x00;&#x7f;"},
      {"NEL and line separators", "\u0085\u2028\u2029", "&#x85;&#x2028;&#x2029;"},
      {"other C1 controls stay", "\u0086", "\u0086"},
      {"non-ASCII passes", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display::model_scalar(c.text), c.escaped);
  }
}

// The limit counts bytes, and a cut inside a character moves back to its start. The three
// characters start at bytes 0, 2 and 4, so a limit of 5 keeps 4 bytes.
TEST(TruncateToCharBoundary, NeverSplitsACharacter) {
  const std::string three = "\u00e9\u00e9\u00e9";  // three 2-byte characters
  const struct {
    std::string_view name;
    std::string_view text;
    std::size_t max;
    std::string_view kept;
  } cases[] = {
      {"cut inside the third character", three, 5, "\u00e9\u00e9"},
      {"cut inside the first character", three, 1, ""},
      {"exact length", three, 6, three},
      {"above the length", three, 100, three},
      {"zero", three, 0, ""},
      {"four-byte character", "a\U0001F600b", 4, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view kept = string::truncate_to_char_boundary(c.text, c.max);
    EXPECT_EQ(kept, c.kept);
    // The pointer must match even when nothing is kept. The result is a view, valid only while the
    // input lives.
    EXPECT_EQ(kept.data(), c.text.data()) << "borrows the input";
  }
}

}  // namespace
}  // namespace brenvik_util
