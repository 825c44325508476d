// answer_html_100kb: one 100 KB answer with 200 markers through answer_html
// (Markdown, filter, sanitiser, citation buttons) against cmark-gfm's plain
// parse and render of the same text.
// citation_focus_change: the selected citation changes and 200 kept answers
// are drawn again (only their citation buttons are redone) against copying
// the same 200 HTML texts. Medians of alternating runs.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ostrel_vovi/citations_ui/citations_ui.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/html/sanitize.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using ostrel_vovi_citations::CitedSource;
namespace cu = ostrel_vovi::citations_ui;

// The reactor needs a page to send to; dropping every message keeps page output out of the
// timings.
struct DiscardingPage final : platform::reactive::PageChannel {
  void send(std::string) override {}
};

// Takes its own copy, so sorting leaves the caller's samples in run order. `v` must not be empty.
// For an even count it returns the upper of the two middle values; 15 samples give index 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `f` once. Whatever `f` frees before returning counts towards the time.
template <class F>
double ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Numbers start at 1 to match the markers that `answer_text` writes, so `count` should be at least
// its `numbers`.
std::vector<CitedSource> sources_upto(std::uint32_t count) {
  std::vector<CitedSource> out;
  for (std::uint32_t n = 1; n <= count; ++n) {
    out.push_back(CitedSource{n, "Source " + std::to_string(n), n % 3 == 0 ? "pdf" : "web", "p. " + std::to_string(n),
                              "An excerpt.", "https://s.example/" + std::to_string(n), "Shelf", std::nullopt});
  }
  return out;
}

// About `bytes` of Markdown with `markers` citation markers spread over it.
std::string answer_text(std::size_t bytes, std::uint32_t markers, std::uint32_t numbers) {
  std::string out;
  std::uint32_t placed = 0;
  int paragraph = 0;
  // Dividing by one more than `markers` puts the last threshold inside the text: 102400 bytes and
  // 200 markers give a step of 509, so the last falls at 101800.
  const std::size_t per_marker = bytes / (markers + 1);
  std::size_t next_marker = per_marker;
  // Whole pieces are appended, so the text can end somewhat past `bytes`.
  while (out.size() < bytes) {
    ++paragraph;
    if (paragraph % 7 == 0) out += "## Section " + std::to_string(paragraph) + "\n\n";
    if (paragraph % 11 == 0) out += "- a **point** with `code`\n- another _point_ and a [link](https://a.example/x)\n\n";
    out += "This is a sentence of the answer with *emphasis*, **strength** and plain words that go on for a while.";
    while (placed < markers && out.size() >= next_marker) {
      // Cycles through 1 to `numbers`, which must not be zero: with 20, the 20th marker is [20]
      // and the 21st is [1] again.
      out += " [" + std::to_string(placed % numbers + 1) + "]";
      ++placed;
      next_marker += per_marker;
    }
    out += paragraph % 3 == 0 ? "\n\n" : " ";
  }
  while (placed < markers) out += " [" + std::to_string(placed++ % numbers + 1) + "]";
  return out;
}

}  // namespace

int main() {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  DiscardingPage page;
  // Declared after the main thread, runtime and page it is built from, so it is destroyed before
  // them.
  platform::reactive::Reactor reactor(main, runtime.handle(), page);
  cu::CitationState state{reactor.root().signal(std::optional<cu::FocusTarget>()), reactor.root().signal(false)};

  // 1. One large answer.
  const auto sources = sources_upto(20);
  const std::string big = answer_text(100 * 1024, 200, 20);
  // Adding up result sizes and printing the sum keeps the compiler from dropping the measured
  // work.
  std::size_t sink = 0;
  std::vector<double> ours, base;
  for (int run = 0; run < 15; ++run) {
    ours.push_back(ms([&] { sink += cu::answer_html(&state, 1, big, sources, {}).size(); }));
    base.push_back(ms([&] {
      // The returned buffer belongs to the caller, so it is freed here, within the timed part.
      char* html = cmark_markdown_to_html(big.data(), big.size(), CMARK_OPT_DEFAULT);
      sink += std::char_traits<char>::length(html);
      std::free(html);
    }));
  }
  const double o1 = median(ours), b1 = median(base);
  // Where the time goes: the parse and render with the three extensions, and the sanitiser alone.
  {
    // Must come before the lookups by name below, which find only registered extensions.
    cmark_gfm_core_extensions_ensure_registered();
    std::vector<double> parse, clean;
    std::string rendered;
    for (int run = 0; run < 9; ++run) {
      parse.push_back(ms([&] {
        cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
        for (const char* name : {"table", "strikethrough", "tasklist"}) {
          cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
        }
        cmark_parser_feed(p, big.data(), big.size());
        cmark_node* doc = cmark_parser_finish(p);
        // The unsafe option lets raw HTML through, so the sanitiser below gets it to work on. The
        // extension list belongs to the parser, which therefore has to outlive this call.
        char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(p));
        rendered = html;
        std::free(html);
        cmark_node_free(doc);
        cmark_parser_free(p);
      }));
      clean.push_back(ms([&] { sink += platform::html::sanitize(rendered, cu::answer_policy()).size(); }));
    }
    std::printf("(answer_html_100kb parts: parse and render with extensions %.2fms, sanitiser %.2fms)\n",
                median(parse), median(clean));
  }

  // 2. A focus change over 200 kept answers.
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(answer_text(1500, 4, 5));
  const auto few = sources_upto(5);
  cu::AnswerHtml kept;
  std::vector<std::string> html;
  // This untimed first render fills `kept`, so the timed renders meet answers it has already seen
  // under the same ids. The joined texts are what the baseline copies.
  for (std::size_t i = 0; i < texts.size(); ++i) html.push_back(cu::joined(kept.render(&state, i + 1, texts[i], few, {})));
  // The medians of the first part are already taken; without clearing, its samples would mix with
  // these.
  ours.clear();
  base.clear();
  for (int run = 0; run < 41; ++run) {
    // Set outside the timed part, and different from the run before, so each run has a real change
    // to draw: run 0 selects source 1 in answer 1, run 6 source 2 in answer 7.
    state.focus.set(cu::FocusTarget{static_cast<std::uint64_t>(run % 200 + 1), static_cast<std::uint32_t>(run % 5 + 1)});
    ours.push_back(ms([&] {
      for (std::size_t i = 0; i < texts.size(); ++i) sink += kept.render(&state, i + 1, texts[i], few, {}).size();
    }));
    base.push_back(ms([&] {
      for (const std::string& h : html) {
        std::string copy = h;
        sink += copy.size();
      }
    }));
  }
  const double o2 = median(ours), b2 = median(base);

  std::printf("(%zu bytes written in all)\n", sink);
  std::printf("target answer_html_100kb: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=3 %s\n", o1, b1, o1 / b1,
              o1 / b1 <= 3 ? "ok" : "MISS");
  std::printf("target citation_focus_change: ours=%.3fms baseline=%.3fms ratio=%.2f goal <=2 %s\n", o2, b2, o2 / b2,
              o2 / b2 <= 2 ? "ok" : "MISS");
  // A missed target shows only in the printed lines; the exit status stays 0.
  return 0;
}
