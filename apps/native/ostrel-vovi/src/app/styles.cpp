/*
 * Turns the CSS and logo bytes built into the library into nodes that style the page. Each text is
 * assembled once, on first use, and kept in a function-local static; style_blocks puts both into
 * style elements and adds the color-scheme meta. The logos travel inside the second text as data
 * URLs in a --logo property, so they need no request of their own.
 */
#include <string>
#include <string_view>

#include <platform/crypto/base64.hpp>

#include "ostrel_vovi/app/app.hpp"

// The style sheets and logo variants, built into the library.
__asm__(".section .rodata\n"
        ".global ov_frame_tokens_start\n.global ov_frame_tokens_end\n"
        "ov_frame_tokens_start:\n.incbin \"" OV_FRAME_TOKENS_CSS "\"\nov_frame_tokens_end:\n"
        ".global ov_frame_sheet_start\n.global ov_frame_sheet_end\n"
        "ov_frame_sheet_start:\n.incbin \"" OV_FRAME_APP_CSS "\"\nov_frame_sheet_end:\n"
        ".global ov_frame_logo_light_start\n.global ov_frame_logo_light_end\n"
        "ov_frame_logo_light_start:\n.incbin \"" OV_FRAME_LOGO_LIGHT "\"\nov_frame_logo_light_end:\n"
        ".global ov_frame_logo_dark_start\n.global ov_frame_logo_dark_end\n"
        "ov_frame_logo_dark_start:\n.incbin \"" OV_FRAME_LOGO_DARK "\"\nov_frame_logo_dark_end:\n"
        ".byte 0\n.previous\n");
extern "C" {
extern const char ov_frame_tokens_start[], ov_frame_tokens_end[];
extern const char ov_frame_sheet_start[], ov_frame_sheet_end[];
extern const char ov_frame_logo_light_start[], ov_frame_logo_light_end[];
extern const char ov_frame_logo_dark_start[], ov_frame_logo_dark_end[];
}

namespace ostrel_vovi::app {

namespace {

// The length comes from the two labels alone. The files lie back to back with a single zero byte
// after the last, so reading the tokens as a C string would run on into the sheet.
std::string_view embedded(const char* start, const char* end) {
  return {start, static_cast<std::size_t>(end - start)};
}

std::string logo_url(std::string_view png) {
  return "url(\"data:image/png;base64," + platform::crypto::base64_encode(png) + "\")";
}

}  // namespace

const std::string& tokens_css() {
  static const std::string css(embedded(ov_frame_tokens_start, ov_frame_tokens_end));
  return css;
}

const std::string& stylesheet_css() {
  static const std::string css = [] {
    const std::string light = logo_url(embedded(ov_frame_logo_light_start, ov_frame_logo_light_end));
    const std::string dark = logo_url(embedded(ov_frame_logo_dark_start, ov_frame_logo_dark_end));
    // Light is the default, a dark system preference swaps in the dark logo unless data-theme is
    // "light", and data-theme "dark" forces it. On a dark system with data-theme "light", for
    // example, the :not() does not match and the first rule stands.
    return ":root{--logo:" + light + "}@media (prefers-color-scheme:dark){:root:not([data-theme=\"light\"]){--logo:" +
           dark + "}}:root[data-theme=\"dark\"]{--logo:" + dark + "}\n" +
           std::string(embedded(ov_frame_sheet_start, ov_frame_sheet_end));
  }();
  return css;
}

platform::reactive::VNode style_blocks() {
  // One node tree for every render: the page gets the texts once.
  thread_local const platform::reactive::VNode blocks = platform::reactive::fragment({
      platform::reactive::el("style").text(tokens_css()),
      platform::reactive::el("style").text(stylesheet_css()),
      platform::reactive::el("meta").attr("name", "color-scheme").attr("content", "light dark"),
  });
  return blocks;
}

}  // namespace ostrel_vovi::app
