#include "testing_support/pdf_fixture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>

#include <stdexcept>

#include <sb_ingest/pdf.hpp>

namespace testing_support::pdf_fixture {

namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// cairo and fontconfig keep caches for the process; releasing them at exit
// keeps the leak checker's report to the tests' own allocations.
void release_caches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace

std::string make(const std::vector<Page>& pages, const Info& info) {
  [[maybe_unused]] static const bool registered = std::atexit(release_caches) == 0;
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, 595, 842);
  if (info.title) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, info.title->c_str());
  if (info.author) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, info.author->c_str());
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const auto& page : pages) {
    if (page.image) {
      cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
      cairo_t* painter = cairo_create(image);
      cairo_set_source_rgb(painter, 0.2, 0.5, 0.8);
      cairo_paint(painter);
      cairo_destroy(painter);
      cairo_save(cr);
      cairo_translate(cr, 100, 100);
      cairo_scale(cr, 4, 4);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(image);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const auto& text : page.texts) {
      cairo_save(cr);
      cairo_set_font_size(cr, text.size);
      cairo_translate(cr, text.x, text.y);
      if (text.degrees != 0) cairo_rotate(cr, text.degrees * 3.14159265358979323846 / 180.0);
      cairo_move_to(cr, 0, 0);
      cairo_show_text(cr, text.text.c_str());
      cairo_restore(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return out;
}

std::string patch(std::string pdf, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::invalid_argument("patch: lengths differ");
  const auto at = pdf.find(from);
  if (at == std::string::npos) throw std::invalid_argument("patch: text not found");
  pdf.replace(at, from.size(), to);
  return pdf;
}

Page lines(const std::vector<std::string>& texts, double size, double x, double y, double leading) {
  Page page;
  for (const auto& text : texts) {
    page.texts.push_back(Text{x, y, size, text, 0});
    y += leading;
  }
  return page;
}

std::string mapped(const std::vector<Text>& texts, const std::vector<Mapping>& map) {
  auto hex = [](unsigned char byte) {
    char out[3];
    std::snprintf(out, sizeof out, "%02X", byte);
    return std::string(out);
  };
  std::string content;
  for (const auto& text : texts) {
    if (text.degrees != 0) throw std::invalid_argument("mapped: no rotated text");
    std::string codes;
    for (const char c : text.text) codes += hex(static_cast<unsigned char>(c));
    content += "BT /F1 " + std::to_string(text.size) + " Tf " + std::to_string(text.x) + " " +
               std::to_string(842 - text.y) + " Td <" + codes + "> Tj ET\n";
  }
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n" +
      std::to_string(map.size()) + " beginbfchar\n";
  for (const auto& m : map) cmap += "<" + hex(static_cast<unsigned char>(m.code)) + "> <" + m.units + ">\n";
  cmap += "endbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  auto stream = [](const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      stream(content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>",
      stream(cmap),
  };
  return sb_ingest::pdf::write_objects(objects);
}

}  // namespace testing_support::pdf_fixture
