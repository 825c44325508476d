#pragma once
// PDF text extraction: paragraphs located by page, a title (the document
// information's, else the largest text of page 1, else the fallback) and the
// page count and author. No character recognition: a PDF without a text layer
// is refused. Pure and CPU-bound; nothing is kept between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sb_ingest/extraction.hpp"

namespace sb_ingest::pdf {

using Pdf = extraction::Document;

inline constexpr std::string_view kNoText = "no text in this PDF (it may be scanned images; OCR isn't supported yet)";

// Title, meta ("pages", then "author") and one block per paragraph with the
// locator {"page": n}.
extraction::Result extract(std::string_view bytes, std::string_view fallback_title);

// The text of a PDF string object: UTF-16BE after FE FF, otherwise Latin-1.
std::string decode_pdf_string(std::string_view bytes);
// Whether a title is a meaningless placeholder ("Untitled", "x.pdf", ...).
bool placeholder(std::string_view title);
// The start of a word's text (UTF-8 from poppler's text layer) that
// extraction keeps: up to a NUL byte or the first sequence that is not
// well-formed UTF-8, where poppler-cpp's conversion of words to UTF-16
// stopped when words were read through it.
std::string_view convertible_prefix(std::string_view utf8);
// A PDF file of these objects, numbered from 1 (the first one the catalog),
// with its cross-reference table and trailer.
std::string write_objects(const std::vector<std::string>& objects);
// The paragraphs of a page's text: line-end hyphens before a lower-case letter
// joined, lines of a paragraph joined with single spaces.
std::vector<std::string> paragraphs(std::string_view page_text);

// Collects the text of a page by font size, character by character.
class Sizes {
 public:
  struct Run {
    double size = 0;
    std::string text;
  };

  void start_word() { word_start_ = true; }
  void end_line() {
    if (!runs_.empty()) runs_.back().text.push_back(' ');
  }
  // m11..m32: the character's transformation matrix; `width` its advance in
  // text space, scaled by the effective size.
  void character(double m11, double m12, double m21, double m22, double m31, double m32, double width,
                 double font_size, std::string_view text);

  const std::vector<Run>& runs() const { return runs_; }
  // The title candidate: the runs at 0.92 of the largest size or more,
  // joined; nothing unless it has 3 to 200 characters.
  std::optional<std::string> title() const;

 private:
  std::vector<Run> runs_;
  double end_ = 0;
  bool word_start_ = false;
};

}  // namespace sb_ingest::pdf
