#include "sb_ingest/pdf.hpp"

#include <re2/re2.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <UnicodeMap.h>

#include <platform/text/utf8.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>


namespace sb_ingest::pdf {

namespace {

namespace json = platform::json;

const RE2& hyphen_pattern() {
  static const RE2 pattern("-\\n([a-zæøå])");
  return pattern;
}
const RE2& paragraph_pattern() {
  static const RE2 pattern(R"re((\n[\s\p{Z}]*\n))re");
  return pattern;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string collapse(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (is_space(c)) {
      space = !out.empty();
    } else {
      if (space) out.push_back(' ');
      space = false;
      out.push_back(c);
    }
  }
  return out;
}


// UTF-16 code units to UTF-8 at the end of `out`, surrogate pairs combined,
// lone ones U+FFFD. An ASCII unit is appended as its byte.
template <class Units>
void append_utf16(std::string& out, const Units& units, std::size_t from) {
  const std::size_t size = units.size();
  for (std::size_t i = from; i < size; ++i) {
    const char32_t unit = units[i];
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < size && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      platform::text::append_utf8(out,
                                  0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      platform::text::append_utf8(out, 0xFFFD);
    } else {
      platform::text::append_utf8(out, unit);
    }
  }
}

template <class Units>
std::string utf16_to_utf8(const Units& units, std::size_t from) {
  std::string out;
  out.reserve(units.size() - std::min(from, units.size()));
  append_utf16(out, units, from);
  return out;
}

std::string to_utf8(const poppler::ustring& text) { return utf16_to_utf8(text, 0); }

// poppler reports why a document did not load only through its debug hook.
thread_local std::string last_error;
void remember_error(const std::string& message, void*) { last_error = message; }

std::optional<std::string> info(const poppler::document& document, const std::string& key) {
  const poppler::ustring value = document.info_key(key);
  if (value.empty()) return std::nullopt;
  std::string text(trim(to_utf8(value)));
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- Words of poppler's text layer ----
//
// A page's words come from poppler's own text layer, laid out as
// poppler-cpp's `page::text_list` lays them out, without what that call adds
// to every word: a UTF-16 copy of its text made through iconv, a box per
// character and a record on the heap (a fifth of a PDF's extraction). Each
// word reads as text_list gave it: its text, its box as a poppler::rectf
// (whose corners are computed as text_list's are), and on page 1 its font
// size and character boxes.

// A document of the same bytes for the text layer: poppler-cpp keeps its own
// out of reach. Loading it takes well under 1% of reading a 100-page PDF's
// words. Empty passwords, as poppler-cpp's load gives.
std::unique_ptr<PDFDoc> text_layer(std::string_view bytes) {
  // The document owns and deletes the stream, which only reads the bytes.
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  return std::make_unique<PDFDoc>(stream, GooString(""), GooString(""));
}

// One page laid out into words, in reading order.
class PageWords {
 public:
  // `number` counts from 1. The text encoding map is poppler's global one.
  PageWords(PDFDoc& document, int number, const UnicodeMap* encoding)
      : device_(nullptr, false, 0, false, false), encoding_(encoding) {
    // text_list's parameters: 72 dpi, no rotation, the crop box, not printing.
    document.displayPageSlice(&device_, number, 72, 72, 0, false, false, false, -1, -1, -1, -1, nullptr, nullptr,
                              nullptr, nullptr, true);
    words_ = device_.makeWordList();
  }

  int size() const { return words_ ? words_->getLength() : 0; }
  const TextWord& word(int index) const { return *words_->get(index); }

  // The word's text as text_list gave it: TextWord::getText's bytes (each
  // character through the text encoding's map), as far as they convert.
  // Valid until the next call.
  std::string_view text(const TextWord& word) {
    buffer_.clear();
    if (encoding_ == nullptr) return {};
    for (int i = 0; i < word.getLength(); ++i) {
      char bytes[8];
      const int length = encoding_->mapUnicode(*word.getChar(i), bytes, sizeof bytes);
      buffer_.append(bytes, static_cast<std::size_t>(length));
    }
    return convertible_prefix(buffer_);
  }

  static poppler::rectf box(const TextWord& word) {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    word.getBBox(&x_min, &y_min, &x_max, &y_max);
    return {x_min, y_min, x_max - x_min, y_max - y_min};
  }

  // The box of character `index`; an empty one past the word's end, as
  // text_list's char_bbox gives.
  static poppler::rectf char_box(const TextWord& word, std::size_t index) {
    if (index >= static_cast<std::size_t>(word.getLength())) return {0, 0, 0, 0};
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    word.getCharBBox(static_cast<int>(index), &x_min, &y_min, &x_max, &y_max);
    return {x_min, y_min, x_max - x_min, y_max - y_min};
  }

 private:
  // Declared first: the word list points into the device's text.
  TextOutputDev device_;
  std::unique_ptr<TextWordList> words_;
  const UnicodeMap* encoding_;
  std::string buffer_;
};

bool blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

enum class Sized { kFont, kBox };

// A page's text from its word boxes, in the extractor's reading order: a line
// ends where the baseline moves by more than half the font size, and a
// paragraph where the gap to the next line is large or the text goes back up
// (a new column). Sizes are the words' font sizes on page 1 (as text_list
// gave them with font information), elsewhere their boxes' heights.
std::string page_text(PageWords& words, Sized sized) {
  std::string out;
  bool have_line = false;
  double baseline = 0, line_top = 0, line_bottom = 0;
  for (int index = 0; index < words.size(); ++index) {
    const TextWord& word = words.word(index);
    const std::string_view text = words.text(word);
    if (blank(text)) continue;
    const poppler::rectf r = PageWords::box(word);
    const double size = sized == Sized::kFont && word.getFontSize() > 0 ? word.getFontSize() : r.height();
    const double bottom = r.bottom();
    if (!have_line) {
      out += text;
      have_line = true;
    } else if (std::abs(bottom - baseline) > size / 2) {
      const double height = std::max(line_bottom - line_top, 1.0);
      const double gap = r.top() - line_bottom;
      const bool new_paragraph = gap > 0.6 * height || r.top() < line_top - height;
      out += new_paragraph ? "\n\n" : "\n";
      out += text;
    } else {
      out.push_back(' ');
      out += text;
      line_top = std::min(line_top, r.top());
      line_bottom = std::max(line_bottom, bottom);
      baseline = bottom;
      continue;
    }
    baseline = bottom;
    line_top = r.top();
    line_bottom = bottom;
  }
  return out;
}

// Page 1's characters by font size. A character's box is looked up by its
// index in the word's UTF-16 text, as it was when words came as UTF-16: the
// low unit's index for a character outside the BMP.
void replay(PageWords& words, Sizes& sizes) {
  bool have = false;
  double baseline = 0;
  for (int index = 0; index < words.size(); ++index) {
    const TextWord& word = words.word(index);
    if (word.getRotation() != 0) continue;
    const double size = word.getFontSize();
    if (!(size > 0)) continue;
    const poppler::rectf r = PageWords::box(word);
    if (have && std::abs(r.bottom() - baseline) > size / 2) sizes.end_line();
    have = true;
    baseline = r.bottom();
    sizes.start_word();
    const std::string_view text = words.text(word);
    std::size_t unit = 0;
    for (std::size_t at = 0; at < text.size();) {
      const platform::text::Decoded decoded = platform::text::decode_at(text, at);
      if (decoded.code_point >= 0x10000) ++unit;
      const poppler::rectf c = PageWords::char_box(word, unit);
      const double width = (c.right() - c.left()) / size;
      sizes.character(1, 0, 0, 1, c.left(), c.bottom(), width, size, text.substr(at, decoded.length));
      at += decoded.length;
      ++unit;
    }
  }
}

}  // namespace

std::string decode_pdf_string(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
    std::vector<char16_t> units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                            static_cast<unsigned char>(bytes[i + 1])));
    }
    return utf16_to_utf8(units, 0);
  }
  std::string out;
  for (const char c : bytes) platform::text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// poppler-cpp's ustring::from_utf8 measures the text with strlen, and iconv
// stops at the first sequence that is not UTF-8, such as a lone surrogate
// (poppler's UTF-8 map writes one as three bytes); the rest was dropped.
std::string_view convertible_prefix(std::string_view utf8) {
  std::size_t at = 0;
  while (at < utf8.size() && utf8[at] != '\0') {
    const platform::text::Decoded decoded = platform::text::decode_at(utf8, at);
    if (!decoded.valid) break;
    at += decoded.length;
  }
  return utf8.substr(0, at);
}

bool placeholder(std::string_view title) {
  std::string lower(trim(title));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty()) return true;
  const std::size_t characters = count_chars(lower);
  if (characters >= 1 && characters <= 3) return false;
  for (const char* end : {".pdf", ".doc", ".docx", ".tex", ".dvi"}) {
    if (lower.ends_with(end)) return true;
  }
  return lower == "title" || lower == "untitled" || lower.starts_with("microsoft word");
}

std::string write_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::vector<std::string> paragraphs(std::string_view page_text) {
  // Only a hyphen at a line end can be joined; a page without one is read in place.
  std::string joined_hyphens;
  std::string_view text = page_text;
  if (text.find("-\n") != std::string_view::npos) {
    joined_hyphens.assign(page_text);
    RE2::GlobalReplace(&joined_hyphens, hyphen_pattern(), "\\1");
    text = joined_hyphens;
  }
  std::vector<std::string_view> pieces;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece separator;
  const char* start = text.data();
  while (RE2::FindAndConsume(&input, paragraph_pattern(), &separator)) {
    pieces.emplace_back(start, static_cast<std::size_t>(separator.data() - start));
    start = separator.data() + separator.size();
  }
  pieces.emplace_back(start, static_cast<std::size_t>(text.data() + text.size() - start));
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    std::string joined;
    while (!piece.empty()) {
      const std::size_t end = piece.find('\n');
      std::string_view line = trim(piece.substr(0, end));
      if (!line.empty()) {
        if (!joined.empty()) joined.push_back(' ');
        joined += line;
      }
      if (end == std::string_view::npos) break;
      piece.remove_prefix(end + 1);
    }
    if (!joined.empty()) out.push_back(std::move(joined));
  }
  return out;
}

void Sizes::character(double m11, double m12, double m21, double m22, double m31, double, double width,
                      double font_size, std::string_view text) {
  if (std::abs(m12) > 1e-6 || std::abs(m21) > 1e-6) return;
  const bool word_start = std::exchange(word_start_, false);
  const double previous_end = end_;
  const double s = font_size * std::sqrt(std::abs(m11 * m22));
  end_ = m31 + width * s;
  const double r = std::round(s * 10.0) / 10.0;  // std::round: half away from zero
  if (!runs_.empty() && std::abs(runs_.back().size - r) < 0.05) {
    if (word_start && m31 > previous_end + 0.1 * s) runs_.back().text.push_back(' ');
    runs_.back().text += text;
  } else {
    runs_.push_back(Run{r, std::string(text)});
  }
}

std::optional<std::string> Sizes::title() const {
  double largest = 0;
  for (const auto& run : runs_) {
    if (!trim(run.text).empty()) largest = std::max(largest, run.size);
  }
  if (!(largest > 0)) return std::nullopt;
  std::string joined;
  for (const auto& run : runs_) {
    const std::string_view text = trim(run.text);
    if (run.size >= 0.92 * largest && !text.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined += text;
    }
  }
  std::string candidate = collapse(joined);
  const std::size_t characters = count_chars(candidate);
  if (characters < 3 || characters > 200) return std::nullopt;
  return candidate;
}

extraction::Result extract(std::string_view bytes, std::string_view fallback_title) {
  last_error.clear();
  poppler::set_debug_error_function(remember_error, nullptr);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return tl::unexpected(IngestError::failed("this PDF could not be read (it is too large)"));
  }
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) {
    const std::string cause = last_error.empty() ? "not a PDF file" : last_error;
    return tl::unexpected(IngestError::failed("this PDF could not be read (" + cause + ")"));
  }
  // A document that needs a user password loads locked, without its pages.
  if (document->is_locked()) {
    return tl::unexpected(IngestError::failed("this PDF could not be read (it is protected by a password)"));
  }
  Pdf out;
  const int pages = document->pages();
  const std::unique_ptr<PDFDoc> layer = text_layer(bytes);
  // Both read the same bytes; a text layer that did not load has no pages to lay out.
  if (!layer->isOk()) {
    const std::string cause = last_error.empty() ? "its text layer did not load" : last_error;
    return tl::unexpected(IngestError::failed("this PDF could not be read (" + cause + ")"));
  }
  // poppler's text encoding, the one TextWord::getText writes.
  const UnicodeMap* encoding = globalParams->getTextEncoding();
  // The document information's title, when it is one; page 1 is replayed
  // for its largest text only without it.
  std::optional<std::string> candidate = info(*document, "Title");
  if (candidate && placeholder(*candidate)) candidate.reset();
  std::optional<Sizes> first_page;
  for (int index = 0; index < pages; ++index) {
    // A page poppler-cpp would not make is skipped, as it was.
    if (!std::unique_ptr<poppler::page>(document->create_page(index))) {
      ++out.skipped;
      continue;
    }
    PageWords words(*layer, index + 1, encoding);
    // Font sizes are only needed for page 1's title; other pages break lines by their boxes' heights.
    const std::string text = page_text(words, index == 0 ? Sized::kFont : Sized::kBox);
    auto found = paragraphs(text);
    if (found.empty()) ++out.skipped;
    for (auto& paragraph : found) {
      sb_domain::model::Block block;
      block.text = std::move(paragraph);
      block.locator.insert_or_assign("page", index + 1);
      out.blocks.push_back(std::move(block));
    }
    if (index == 0 && !candidate) replay(words, first_page.emplace());
  }
  if (out.blocks.empty()) return tl::unexpected(IngestError::failed(std::string(kNoText)));

  if (first_page) candidate = first_page->title();
  const std::string_view trimmed = candidate ? trim(*candidate) : std::string_view();
  out.title = trimmed.empty() ? std::string(fallback_title) : std::string(trimmed);
  out.meta.insert_or_assign("pages", pages);
  if (auto author = info(*document, "Author")) out.meta.insert_or_assign("author", *author);
  return out;
}

}  // namespace sb_ingest::pdf
