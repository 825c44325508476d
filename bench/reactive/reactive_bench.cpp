// The reactive layer's costs, each beside a baseline doing the same work in
// the same run:
//
//   stream_append_patch_bytes  bytes sent for one appended 4-byte token at a
//                              100 KB answer, beside a 1 KB answer
//   stream_append_update       time from the write through render, diff and
//                              encoding, 100 KB beside 1 KB
//   keyed_list_one_change      re-render and diff of 1,000 memoised keyed rows
//                              with one changed title, beside a plain copy of
//                              the rows
//   page_apply_1000_rows       (real engine) the first batch of 1,000 rows
//                              applied in the page, beside innerHTML of the
//                              same markup (both timed to the page's message),
//                              the median of paired rounds' ratios
//
// Each figure is the median of several rounds; the last lines are the targets.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>

#include <bench_support/compare.hpp>
#include <bench_support/session_bus.hpp>

#ifdef OV_BENCH_WEBVIEW
#include <testing_support/webview.hpp>
#endif

namespace {

using namespace platform::reactive;
using Clock = std::chrono::steady_clock;

struct CountingPage final : PageChannel {
  std::size_t bytes = 0;
  std::string last;
  void send(std::string script) override {
    bytes = script.size();
    last = std::move(script);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void target(const char* name, double ours, double baseline, const char* unit, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.1f%s baseline=%.1f%s ratio=%.2f goal <=%.1f %s\n", name, ours, unit, baseline, unit,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

struct Stream {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  CountingPage page;
  Reactor reactor{main, runtime.handle(), page};
  Signal<SharedText> answer = reactor.root().signal(share(""));

  explicit Stream(std::size_t size) {
    struct AnswerProps {
      Signal<SharedText> text;
      bool operator==(const AnswerProps&) const = default;
    };
    struct Answer final : Component<AnswerProps> {
      VNode render(const AnswerProps& p) override {
        return el("div").attr("class", "message assistant").child(el("p").child(text(p.text.get())));
      }
    };
    reactor.receive(R"({"t":"ready"})");
    answer.set(share(std::string(size, 'a')));
    reactor.mount(component<Answer>(AnswerProps{answer}));
  }

  // One token, as a stream writes it: returns the time of set() through the
  // flush, in nanoseconds.
  double append(std::string_view token) {
    auto next = answer.peek().extended(token);
    const auto start = Clock::now();
    answer.set(std::move(next));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
};

void stream_figures() {
  Stream small(1000), large(100000);
  std::vector<double> t_small, t_large;
  for (int i = 0; i < 2000; ++i) {
    t_small.push_back(small.append("tokn"));
    t_large.push_back(large.append("tokn"));
  }
  std::printf("append: 1 KB %.0f ns, 100 KB %.0f ns; patch %zu bytes vs %zu bytes\n", median(t_small),
              median(t_large), small.page.bytes, large.page.bytes);
  std::printf("  last patch: %s\n", large.page.last.c_str());
  target("stream_append_patch_bytes", static_cast<double>(large.page.bytes), static_cast<double>(small.page.bytes), "B",
         1.2);
  target("stream_append_update", median(t_large), median(t_small), "ns", 2.0);
}

struct RowData {
  std::string key;
  std::string title;
  bool operator==(const RowData&) const = default;
};

void keyed_list_figure() {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  CountingPage page;
  Reactor reactor{main, runtime.handle(), page};
  reactor.receive(R"({"t":"ready"})");
  std::vector<RowData> initial;
  for (int i = 0; i < 1000; ++i) initial.push_back({"row-" + std::to_string(i), "Conversation title " + std::to_string(i)});
  auto rows = reactor.root().signal(initial);

  struct Row final : Component<RowData> {
    VNode render(const RowData& r) override { return el("li").attr("class", "row").text(r.title); }
  };
  struct ListProps {
    Signal<std::vector<RowData>> rows;
    bool operator==(const ListProps&) const = default;
  };
  struct List final : Component<ListProps> {
    VNode render(const ListProps& p) override {
      std::vector<VNode> out;
      const auto& rows = p.rows.get();
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(component<Row>(r, r.key));
      return el("ul").children(std::move(out));
    }
  };
  reactor.mount(component<List>(ListProps{rows}));

  std::vector<double> ours, baseline;
  std::size_t ops_text_bytes = 0;
  for (int round = 0; round < 200; ++round) {
    const int changed = (round * 37) % 1000;
    auto start = Clock::now();
    rows.update([&](std::vector<RowData>& v) { v[changed].title = "Renamed " + std::to_string(round); });
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ops_text_bytes = page.bytes;

    start = Clock::now();
    std::vector<RowData> copy = rows.peek();
    copy[changed].title = "Renamed";
    baseline.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (copy.size() != 1000) std::abort();
  }
  std::printf("keyed list: %.1f us per change (patch %zu bytes: %s), plain copy %.1f us\n", median(ours),
              ops_text_bytes, page.last.c_str(), median(baseline));
  target("keyed_list_one_change", median(ours), median(baseline), "us", 4.0);
}

#ifdef OV_BENCH_WEBVIEW
void page_figure() {
  auto view = testing_support::WebView::start();
  if (!view) {
    std::printf("page_apply_1000_rows: no web view (%s)\n", view.error().c_str());
    return;
  }
  auto& web = **view;
  std::string markup;
  for (int i = 0; i < 1000; ++i) {
    markup += "<li class=\"row\" data-id=\"" + std::to_string(i) + "\"><span class=\"title\">Conversation title " +
              std::to_string(i) + "</span></li>";
  }
  // Each side loads a fresh page, waits for it to be ready, and is timed from
  // its first send to the page's "applied" message.
  const auto run_ours = [&] {
    platform::async::TestMainThread main;
    platform::async::Runtime runtime;
    Reactor reactor(main, runtime.handle(), web);
    bool ready = false;
    Clock::time_point applied{};
    web.on_message([&](const std::string& m) {
      if (m.find("\"applied\"") != std::string::npos) applied = Clock::now();
      if (m.find("\"ready\"") != std::string::npos) ready = true;
      else reactor.receive(m);
    });
    web.load();
    web.run_until([&] { return ready; });
    std::vector<VNode> rows;
    for (int i = 0; i < 1000; ++i) {
      rows.push_back(el("li").attr("class", "row").attr("data-id", std::to_string(i))
                         .child(el("span").attr("class", "title").text("Conversation title " + std::to_string(i))));
    }
    reactor.mount(el("ul").children(std::move(rows)));
    const auto start = Clock::now();
    reactor.receive(R"({"t":"ready"})");  // sends the whole first batch
    web.run_until([&] { return applied != Clock::time_point{}; });
    web.on_message({});
    return std::chrono::duration<double>(applied - start).count();
  };
  const auto run_baseline = [&] {
    bool ready = false;
    Clock::time_point applied{};
    web.on_message([&](const std::string& m) {
      if (m.find("\"applied\"") != std::string::npos) applied = Clock::now();
      if (m.find("\"ready\"") != std::string::npos) ready = true;
    });
    web.load();
    web.run_until([&] { return ready; });
    const auto start = Clock::now();
    web.send("document.getElementById('main').innerHTML = " + js_literal(platform::json::Value("<ul>" + markup + "</ul>")) +
             "; window.webkit.messageHandlers.vovi.postMessage('{\"t\":\"applied\",\"seq\":0}'); void 0");
    web.run_until([&] { return applied != Clock::time_point{}; });
    web.on_message({});
    return std::chrono::duration<double>(applied - start).count();
  };
  // The engine's own processes share the machine with whatever else runs on
  // it, so each round times the two next to each other, taking turns going
  // first, and the figure is the median of the rounds' ratios.
  const auto figure = bench_support::compare_paired_timed(15, run_ours, run_baseline);
  bench_support::target_paired("page_apply_1000_rows", figure, 2.0, "ms", 1000);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef OV_BENCH_WEBVIEW
  if (!bench_support::on_session_bus(argc, argv)) return 1;
#endif
  platform::log::Config quiet;
  quiet.to_stderr = false;
  (void)platform::log::init(quiet);
  // Arguments name the figures to run (stream, keyed, page); none runs all.
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  if (wanted("stream")) stream_figures();
  if (wanted("keyed")) keyed_list_figure();
#ifdef OV_BENCH_WEBVIEW
  if (wanted("page")) page_figure();
#endif
  return 0;
}
