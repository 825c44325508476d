#include "sb_ingest/pdf.hpp"

#include <re2/re2.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <platform/text/utf8.hpp>

#include <algorithm>
#include <cmath>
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

// Whether UTF-16 text is empty or only ASCII white space, as its UTF-8 is
// after `trim` (a lone surrogate becomes U+FFFD, which is not space).
bool blank(const poppler::ustring& units) {
  return std::all_of(units.begin(), units.end(),
                     [](char16_t unit) { return unit < 0x80 && is_space(static_cast<char>(unit)); });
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

struct Word {
  std::string text;
  double left = 0, right = 0, top = 0, bottom = 0, size = 0;
};

// A page's text from its word boxes, in the extractor's reading order: a line
// ends where the baseline moves by more than half the font size, and a
// paragraph where the gap to the next line is large or the text goes back up
// (a new column).
std::string page_text(const std::vector<poppler::text_box>& boxes, std::size_t& words_out) {
  std::string out;
  bool have_line = false;
  double baseline = 0, line_top = 0, line_bottom = 0, line_size = 0;
  words_out = 0;
  for (const auto& box : boxes) {
    const poppler::rectf r = box.bbox();
    // Converted straight into the page's text: no string per word.
    const poppler::ustring text = box.text();
    if (blank(text)) continue;
    ++words_out;
    const double size = box.has_font_info() && box.get_font_size() > 0 ? box.get_font_size() : r.height();
    const double bottom = r.bottom();
    if (!have_line) {
      append_utf16(out, text, 0);
      have_line = true;
    } else if (std::abs(bottom - baseline) > size / 2) {
      const double height = std::max(line_bottom - line_top, 1.0);
      const double gap = r.top() - line_bottom;
      const bool new_paragraph = gap > 0.6 * height || r.top() < line_top - height;
      out += new_paragraph ? "\n\n" : "\n";
      append_utf16(out, text, 0);
      line_top = r.top();
      line_size = size;
    } else {
      out.push_back(' ');
      append_utf16(out, text, 0);
      line_top = std::min(line_top, r.top());
      line_bottom = std::max(line_bottom, bottom);
      baseline = bottom;
      continue;
    }
    baseline = bottom;
    line_top = r.top();
    line_bottom = bottom;
    line_size = size;
  }
  (void)line_size;
  return out;
}

void replay(const std::vector<poppler::text_box>& boxes, Sizes& sizes) {
  bool have = false;
  double baseline = 0;
  for (const auto& box : boxes) {
    if (box.rotation() != 0) continue;
    const double size = box.get_font_size();
    if (!(size > 0)) continue;
    const poppler::rectf r = box.bbox();
    if (have && std::abs(r.bottom() - baseline) > size / 2) sizes.end_line();
    have = true;
    baseline = r.bottom();
    sizes.start_word();
    const poppler::ustring text = box.text();
    std::vector<char16_t> units(text.begin(), text.end());
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::vector<char16_t> one{units[i]};
      if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size()) one.push_back(units[++i]);
      const poppler::rectf c = box.char_bbox(i);
      const double width = (c.right() - c.left()) / size;
      sizes.character(1, 0, 0, 1, c.left(), c.bottom(), width, size, utf16_to_utf8(one, 0));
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
  Pdf out;
  const int pages = document->pages();
  std::optional<std::vector<poppler::text_box>> first_page;
  for (int index = 0; index < pages; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) {
      ++out.skipped;
      continue;
    }
    // Font sizes are only needed for page 1's title; other pages break lines by their boxes' heights.
    auto boxes = page->text_list(index == 0 ? poppler::page::text_list_include_font : 0);
    std::size_t words = 0;
    const std::string text = page_text(boxes, words);
    auto found = paragraphs(text);
    if (found.empty()) ++out.skipped;
    for (auto& paragraph : found) {
      sb_domain::model::Block block;
      block.text = std::move(paragraph);
      block.locator.insert_or_assign("page", index + 1);
      out.blocks.push_back(std::move(block));
    }
    if (index == 0) first_page = std::move(boxes);
  }
  if (out.blocks.empty()) return tl::unexpected(IngestError::failed(std::string(kNoText)));

  std::optional<std::string> candidate = info(*document, "Title");
  if (candidate && placeholder(*candidate)) candidate.reset();
  if (!candidate && first_page) {
    Sizes sizes;
    replay(*first_page, sizes);
    candidate = sizes.title();
  }
  const std::string_view trimmed = candidate ? trim(*candidate) : std::string_view();
  out.title = trimmed.empty() ? std::string(fallback_title) : std::string(trimmed);
  out.meta.insert_or_assign("pages", pages);
  if (auto author = info(*document, "Author")) out.meta.insert_or_assign("author", *author);
  return out;
}

}  // namespace sb_ingest::pdf
