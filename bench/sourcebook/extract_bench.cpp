// Figures of web page and PDF extraction, each beside a baseline doing the
// same work in the same run:
// - extracting a 2 MB article page vs gumbo's parse and release of the same
//   bytes (target: within 2.5x);
// - extracting a 100-page PDF vs poppler's plain text of every page (target:
//   within 1.3x);
// - the same PDF through the extraction program vs in process (target:
//   within 1.1x).
// Each figure is the best of several rounds of wall time, ours and the
// baseline taking turns.

#include <gumbo.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/async/cancellation.hpp>
#include <sb_ingest/extraction.hpp>
#include <sb_ingest/pdf.hpp>
#include <sb_ingest/web.hpp>

#include "testing_support/pdf_fixture.hpp"

namespace {

std::size_t g_sink = 0;

std::string article_page(std::size_t bytes) {
  std::string html =
      "<html><head><title>Bench</title><meta property='og:site_name' content='Site'></head><body>"
      "<nav><a href='/'>Home</a><a href='/a'>About</a></nav><article>";
  int section = 0;
  while (html.size() < bytes) {
    html += "<h2>Section " + std::to_string(++section) + "</h2>";
    for (int p = 0; p < 8; ++p) {
      html += "<p>The reader of this page, a patient one, follows <a href='/link'>a link</a> and a footnote";
      html += "<sup>[" + std::to_string(p) + "]</sup>, then reads on: words, commas, and <b>bold text</b> ";
      html += "that goes on long enough to be a paragraph of a real article.</p>";
    }
  }
  return html + "</article><footer>Footer text</footer></body></html>";
}

std::string hundred_pages() {
  std::vector<testing_support::pdf_fixture::Page> pages;
  for (int p = 0; p < 100; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 40; ++l) {
      lines.push_back(l % 8 == 7 ? "" : "Line " + std::to_string(l) + " of page " + std::to_string(p) +
                                            " with some words to read and index.");
    }
    pages.push_back(testing_support::pdf_fixture::lines(lines, 11, 72, 72, 17));
  }
  return testing_support::pdf_fixture::make(pages);
}

}  // namespace

int main() {
  using bench_support::compare;
  using bench_support::target;

  const std::string page = article_page(2 << 20);
  const auto web = compare(
      5,
      [&] {
        auto result = sb_ingest::web::extract(page, "https://example.org/");
        g_sink += result ? result->blocks.size() : 0;
      },
      [&] {
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        g_sink += output->document->v.document.children.length;
        gumbo_destroy_output(&kGumboDefaultOptions, output);
      });
  target("web_extract_2mb", web, 2.5, "ms", 1e3);

  const std::string pdf = hundred_pages();
  const auto in_process = [&] {
    auto result = sb_ingest::pdf::extract(pdf, "bench");
    g_sink += result ? result->blocks.size() : 0;
  };
  // Best of 21: a figure of tens of milliseconds that the machine's load swings
  // by as much in either direction, and by twice that between runs.
  const auto text = compare(21, in_process, [&] {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    for (int i = 0; i < doc->pages(); ++i) {
      std::unique_ptr<poppler::page> p(doc->create_page(i));
      g_sink += p->text().size();
    }
  });
  target("pdf_extract_100p", text, 1.3, "ms", 1e3);

  // As the reader does: one extractor for every document. More rounds than
  // above: a few milliseconds of process overhead against a wall time that
  // swings by tens of them on a loaded machine.
  sb_ingest::extraction::ChildOptions options;
  options.program = OV_EXTRACT_PROGRAM;
  sb_ingest::extraction::Extractor extractor(options);
  const auto child = compare(
      11,
      [&] {
        auto result = extractor.run(sb_ingest::extraction::Format::kPdf, pdf, "bench",
                                    platform::async::CancellationToken::none());
        if (!result) std::fprintf(stderr, "extraction program: %s\n", result.error().message().c_str());
        g_sink += result ? result->blocks.size() : 0;
      },
      in_process);
  target("pdf_out_of_process_100p", child, 1.1, "ms", 1e3);
  return g_sink == 0 ? 1 : 0;
}
