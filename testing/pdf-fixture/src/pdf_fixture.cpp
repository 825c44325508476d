#include "testing_support/pdf_fixture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>

#include <stdexcept>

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

}  // namespace testing_support::pdf_fixture
