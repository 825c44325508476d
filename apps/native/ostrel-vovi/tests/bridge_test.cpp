/*
 * Pins the JavaScript text that the bridge's script builders return, and the fonts embedded with
 * it. Fixed scripts are compared character by character; values placed in them are checked as JSON
 * string literals by parsing them back. The font test decodes each embedded file and then checks
 * that the install script carries the same data. No script is run here, so a change in wording or
 * spacing fails even if the behaviour stays the same.
 */
#include "ostrel_vovi/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

#include <platform/crypto/base64.hpp>
#include <platform/json/parse.hpp>

namespace ostrel_vovi::bridge {
namespace {

// Some rows pin rules as well as text. For menu_step with three items, forward from the last gives
// (2+1+3)%3=0 and backward from the first gives (0-1+3)%3=2, so focus wraps; adding the length
// keeps the remainder from going negative. For set_theme, just the exact words dark and light get
// through: "system" and "Dark" become an empty string, which is false in JavaScript, so the theme
// attribute is deleted. The large pause shows that the delay is printed as an unsigned number.
TEST(BridgeScripts, ExactTexts) {
  const struct {
    std::string_view name;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"focus", script::focus("composer"), "setTimeout(()=>document.getElementById(\"composer\")?.focus());"},
      {"hold_focus", script::hold_focus("side"),
       "setTimeout(()=>{const el=document.getElementById(\"side\");if(!el||el.dataset.holdFocus)return;el.dataset."
       "holdFocus='1';el.addEventListener('mousedown',e=>{if(e.target.closest('input,textarea,label'))return;e."
       "preventDefault();});});"},
      {"open_dialog", script::open_dialog("app-dialog"),
       "setTimeout(()=>{const d=document.getElementById(\"app-dialog\"); if(d && !d.open)d.showModal();});"},
      {"close_dialog", script::close_dialog("app-dialog"), "document.getElementById(\"app-dialog\")?.close();"},
      {"focus_menu", script::focus_menu("m"),
       "setTimeout(()=>document.getElementById(\"m\")?.querySelector('button')?.focus());"},
      {"menu_step forward", script::menu_step(true),
       "const menu=document.activeElement?.closest('[role=menu]');if(menu){const items=[...menu.querySelectorAll("
       "'button')];const i=items.indexOf(document.activeElement);items[(i+1+items.length)%items.length]?.focus();}"},
      {"menu_step backward", script::menu_step(false),
       "const menu=document.activeElement?.closest('[role=menu]');if(menu){const items=[...menu.querySelectorAll("
       "'button')];const i=items.indexOf(document.activeElement);items[(i+-1+items.length)%items.length]?.focus();}"},
      {"open_url", script::open_url("https://a.example/"), "window.open(\"https://a.example/\", '_blank');"},
      {"set_composer", script::set_composer("hi"),
       "\n        const apply=()=>{\n            const field=document.getElementById('message-input');\n"
       "            if(!field)return false;\n            field.value=\"hi\";field.focus();field.setSelectionRange("
       "field.value.length,field.value.length);\n            return true;\n        };\n        if(!apply())"
       "setTimeout(apply,30);\n    "},
      {"set_theme dark", script::set_theme("dark"),
       "const r=document.documentElement;if('dark')r.dataset.theme='dark';else delete r.dataset.theme;"},
      {"set_theme light", script::set_theme("light"),
       "const r=document.documentElement;if('light')r.dataset.theme='light';else delete r.dataset.theme;"},
      {"set_theme system", script::set_theme("system"),
       "const r=document.documentElement;if('')r.dataset.theme='';else delete r.dataset.theme;"},
      {"set_theme Dark", script::set_theme("Dark"),
       "const r=document.documentElement;if('')r.dataset.theme='';else delete r.dataset.theme;"},
      {"set_field", script::set_field("name", "Ada"),
       "const field=document.getElementById(\"name\");if(field)field.value=\"Ada\";"},
      {"pause", script::pause(0), "await new Promise(r => setTimeout(r, 0)); vovi.send(true);"},
      {"pause large", script::pause(4294967295u),
       "await new Promise(r => setTimeout(r, 4294967295)); vovi.send(true);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The scripts were built when the table was initialised, so this is a pure text comparison.
    EXPECT_EQ(c.got, c.want);
  }
}

// close_dialog serves as the carrier because its script holds a single value. The literal column
// includes the surrounding double quotes, which is why an apostrophe needs no escape.
TEST(BridgeScripts, ValuesAreJsonStringLiterals) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view literal;
  } cases[] = {
      {"quote", "a\"b", "\"a\\\"b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"line feed", "a\nb", "\"a\\nb\""},
      {"closing script tag", "</script>", "\"</script>\""},
      {"control byte", std::string_view("\x01", 1), "\"\\u0001\""},
      {"apostrophe stays", "it's", "\"it's\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string text = script::close_dialog(c.value);
    EXPECT_EQ(text, "document.getElementById(" + std::string(c.literal) + ")?.close();");
    // The inserted literal reads back as the value.
    auto parsed = platform::json::parse(c.literal);
    // Parsing the expected literal guards the table itself: a row with a wrongly written escape
    // would fail here even if the builder made the same mistake.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->string(), c.value);
  }
  // Both arguments need the escaping, the element id as much as the field value.
  EXPECT_EQ(script::set_field("a'\"", "x\ny"),
            "const field=document.getElementById(\"a'\\\"\");if(field)field.value=\"x\\ny\";");
}

// Follows the data from the font table into the script: names and weights first, then each file's
// bytes, then the shape of the style rules around them.
TEST(BridgeScripts, FontsAreEmbeddedOnce) {
  std::size_t count = 0;
  // The array comes back as a bare pointer, so the count written through the argument is the sole
  // bound for the indexing below.
  const EmbeddedFont* fonts = embedded_fonts(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(fonts[0].family, "Inter");
  EXPECT_EQ(fonts[1].family, "Bodoni Moda");
  EXPECT_EQ(fonts[2].family, "JetBrains Mono");
  EXPECT_EQ(fonts[0].weights, "100 900");
  EXPECT_EQ(fonts[1].weights, "400 900");
  EXPECT_EQ(fonts[2].weights, "100 800");
  const std::string text = script::install_fonts();
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(fonts[i].family));
    // The text is canonical base64 of a TrueType file (they start with the version 1.0 tag).
    const auto bytes = platform::crypto::base64_decode(fonts[i].base64);
    ASSERT_TRUE(bytes.has_value());
    // The size check rules out a stub and also keeps the four-byte read below within the buffer.
    ASSERT_GT(bytes->size(), 10000u);
    // The length is given explicitly because the tag starts with a NUL byte; without it the view
    // would end at once and be empty.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data()), 4), std::string_view("\0\1\0\0", 4));
    EXPECT_NE(text.find("base64," + std::string(fonts[i].base64) + ") format('truetype')"), std::string::npos);
  }
  // Two calls give identical text. That the style is added a single time comes from the id test at
  // the start of the script, which skips the rest when the element is already there.
  EXPECT_EQ(text, script::install_fonts());
  // Searching backwards from position 0 can match just at the start, so a result of 0 means the
  // script begins with this text.
  EXPECT_EQ(text.rfind("if(!document.getElementById('vovi-fonts')){const s=document.createElement('style');s.id="
                       "'vovi-fonts';s.textContent=\"@font-face{font-family:'Inter';src:url(data:font/ttf;base64,",
                       0),
            0u);
  // Checks the seam between the first and second rule, and with it that the fonts keep their table
  // order.
  EXPECT_NE(text.find(") format('truetype');font-weight:100 900;font-display:swap}@font-face{font-family:'Bodoni "
                      "Moda';"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(";font-weight:100 800;font-display:swap}\";document.head.appendChild(s);}"));
  // The rules form a string literal: no double quote or backslash inside.
  const auto body = text.substr(text.find('"') + 1, text.rfind('"') - text.find('"') - 1);
  // The body runs from the first double quote to the last. A stray quote inside a rule would end
  // the JavaScript string early, and a backslash would start an escape.
  EXPECT_EQ(body.find('"'), std::string::npos);
  EXPECT_EQ(body.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace ostrel_vovi::bridge
