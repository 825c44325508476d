// The three fonts of `install_fonts`, embedded in the program at build time as
// base64 text (encoded by the build).
#include "ostrel_vovi/bridge.hpp"

#define OV_STR2(x) #x
#define OV_STR(x) OV_STR2(x)

// Each font's text is a symbol pair (start, end) in read-only data.
#define OV_EMBED(name, path)                                             \
  __asm__(".section .rodata\n"                                           \
          ".global " #name "_start\n.global " #name "_end\n.balign 16\n" \
          #name "_start:\n.incbin \"" path "\"\n" #name "_end:\n"        \
          ".byte 0\n.previous\n")

OV_EMBED(ov_font_inter, OV_FONT_INTER);
OV_EMBED(ov_font_bodoni, OV_FONT_BODONI);
OV_EMBED(ov_font_jetbrains, OV_FONT_JETBRAINS);

extern "C" {
extern const char ov_font_inter_start[], ov_font_inter_end[];
extern const char ov_font_bodoni_start[], ov_font_bodoni_end[];
extern const char ov_font_jetbrains_start[], ov_font_jetbrains_end[];
}

namespace ostrel_vovi::bridge {

namespace {
std::string_view span(const char* start, const char* end) {
  return std::string_view(start, static_cast<std::size_t>(end - start));
}
}  // namespace

const EmbeddedFont* embedded_fonts(std::size_t* count) {
  static const EmbeddedFont fonts[] = {
      {"Inter", "100 900", span(ov_font_inter_start, ov_font_inter_end)},
      {"Bodoni Moda", "400 900", span(ov_font_bodoni_start, ov_font_bodoni_end)},
      {"JetBrains Mono", "100 800", span(ov_font_jetbrains_start, ov_font_jetbrains_end)},
  };
  *count = 3;
  return fonts;
}

}  // namespace ostrel_vovi::bridge
