#pragma once
// PDFs made for tests: pages of text runs at chosen positions, sizes and
// angles, pages holding only an image, and document information.

#include <optional>
#include <string>
#include <vector>

namespace testing_support::pdf_fixture {

struct Text {
  double x = 72;  // points from the left
  double y = 72;  // baseline, points from the top
  double size = 12;
  std::string text;  // UTF-8
  double degrees = 0;  // rotation about (x, y)
};

struct Page {
  std::vector<Text> texts;
  bool image = false;  // paint an image (no text layer)
};

struct Info {
  std::optional<std::string> title;   // UTF-8; cairo writes UTF-16 when not ASCII
  std::optional<std::string> author;
};

// A4 pages, drawn with cairo.
std::string make(const std::vector<Page>& pages, const Info& info = {});

// `pdf` with the bytes `from` replaced by `to` (of the same length, so the
// cross-reference table stays right): hand-written string encodings.
std::string patch(std::string pdf, const std::string& from, const std::string& to);

// Text lines from the top of a page: one run per line, `leading` apart.
Page lines(const std::vector<std::string>& texts, double size = 12, double x = 72, double y = 100,
           double leading = 16);

// One A4 page written by hand in Helvetica whose ToUnicode map gives the
// byte `code` the UTF-16 units `units`, four hex digits each ("D83DDE00"):
// text that cairo cannot write, such as U+0000, a lone surrogate or one
// glyph for two characters. Each text's bytes are codes of that font
// (others read as Helvetica's standard encoding); `degrees` must be 0.
struct Mapping {
  char code = 0;
  std::string units;
};
std::string mapped(const std::vector<Text>& texts, const std::vector<Mapping>& map);

}  // namespace testing_support::pdf_fixture
