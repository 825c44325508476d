// open_long_answer: opening a chat whose answer is 1 MiB of Markdown, in the
// real web view: the chats page switches to it (render, sanitise, patch, the
// page applies it) and the page lays itself out. The baseline is the same web
// view loading a bare document holding the same HTML under the program's
// style sheets, laid out on load.
// Each open renders anew (the answer gets a new id). Medians of alternating
// runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>
#include <bench_support/session_bus.hpp>
#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/citations_ui/citations_ui.hpp>
#include <ostrel_vovi/citations_ui/slots.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webview.hpp>

#include "ui_grab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform::reactive;

using frame_bench::UiGrab;
using frame_bench::UiGrabProps;

// Appends whole shapes in turn until the size reaches `bytes`, so blocks are never cut and the
// result can run over by less than one shape. Zero bytes gives an empty string.
std::string answer_of(std::size_t bytes) {
  static const char* const kShapes[] = {
      "A paragraph of the answer that explains one point in plain words, with *emphasis* and a marker [1].\n\n",
      "## A heading\n\n",
      "- a first point\n- a second point with `code`\n- a third point\n\n",
      "```cpp\nint main() {\n  return 0;\n}\n```\n\n",
      "| name | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n",
      "Another paragraph, a little longer, that goes on to say more about the same thing [2, 3].\n\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kShapes[i % std::size(kShapes)];
  return out;
}

// Builds a chat of one question and one answer. The question takes `answer_id - 1`, so `answer_id`
// must be at least 1 and successive chats need ids two apart: 102 uses 101 and 102, the next is
// 104.
ostrel_vovi::state::Conversation chat(std::uint64_t id, std::uint64_t answer_id, std::string answer) {
  ostrel_vovi::state::Conversation c;
  c.id = id;
  c.title = "Chat " + std::to_string(id);
  c.model = "Balanced";
  ostrel_vovi::state::Message q;
  q.id = answer_id - 1;
  q.user = true;
  q.text = "A question";
  ostrel_vovi::state::Message a;
  a.id = answer_id;
  a.text = std::move(answer);
  c.messages = {q, a};
  return c;
}

int run() {
  auto view = testing_support::WebView::start();
  if (!view) {
    std::printf("open_long_answer: no web view (%s)\n", view.error().c_str());
    return 1;
  }
  testing_support::WebView& page = **view;
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  Reactor reactor(main, runtime.handle(), page);
  bool loaded = false;
  // The bare document's script posts `loaded`, accepted here with or without JSON quotes. That
  // word goes to the flag the baseline waits on; other messages belong to the reactor.
  page.on_message([&](const std::string& m) {
    if (m == "\"loaded\"" || m == "loaded") {
      loaded = true;
      return;
    }
    reactor.receive(m);
  });
  std::optional<ostrel_vovi::app::Ui> ui;
  ostrel_vovi::app::Slots slots;
  ostrel_vovi::citations_ui::add_answer_views(slots);
  // `ui` stays empty until this component renders for the first time, which is why the start-up
  // check below tests it as well as the page.
  slots.login_overlay = [&] { return component<UiGrab>(UiGrabProps{&ui}); };
  reactor.root().provide(slots);
  reactor.mount(component<ostrel_vovi::app::App>());
  // Runs the main thread's queued work while waiting, since the page's progress depends on it,
  // until the page has applied the last patch sent.
  auto settle = [&] {
    return page.run_until([&] {
      main.run_pending();
      return reactor.page_ready() && reactor.applied_seq() == reactor.sent_seq();
    });
  };
  page.load();
  if (!settle() || !ui) {
    std::printf("open_long_answer: the page did not start\n");
    return 1;
  }

  const std::string long_text = answer_of(1024 * 1024);
  // Rendered once, outside the timing, so the baseline pays for loading and layout but not for
  // turning Markdown into HTML.
  const std::string html = ostrel_vovi::citations_ui::answer_html(nullptr, 2, long_text, {}, {});
  // Reading `offsetHeight` forces layout at once, so the script posts its message after layout and
  // the baseline's time includes it.
  const std::string document =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>" + ostrel_vovi::app::tokens_css() + "</style><style>" +
      ostrel_vovi::app::stylesheet_css() +
      "</style></head><body><main id=\"main\"><article class=\"message "
      "assistant-turn\"><div class=\"message-body\"><div class=\"message-text markdown-content\"><div>" +
      html +
      "</div></div></div></article></main><script>addEventListener('load',()=>{void document.body.offsetHeight;"
      "window.webkit.messageHandlers.vovi.postMessage('loaded');});</script></body></html>";
  std::uint64_t next_id = 100;
  // Going to chat 1 also rebuilds both chats with a new answer id (102 first, then 104); going to
  // chat 2 changes little more than the active id. The rebuilding therefore falls in the untimed
  // step back, and the timed switch meets an answer not shown before.
  auto show = [&](std::uint64_t active) {
    reactor.batch([&] {
      ui->workspace.update([&](ostrel_vovi::state::Workspace& w) {
        if (active == 1) {
          next_id += 2;
          w.chats = {chat(1, 2, "A short answer."), chat(2, next_id, long_text)};
        }
        w.active = active;
        w.next_id = next_id + 2;
      });
    });
  };
  // Puts the long chat in the workspace, so the first timed switch has something to open.
  show(1);
  settle();

  // Where ours goes: the native render and patch, the page applying it, the layout.
  std::vector<double> native_s, apply_s, layout_s;
  auto ours = [&] {
    const auto start = Clock::now();
    show(2);
    const auto sent = Clock::now();
    settle();
    const auto applied = Clock::now();
    (void)page.evaluate("document.body.offsetHeight");
    const auto end = Clock::now();
    native_s.push_back(std::chrono::duration<double>(sent - start).count());
    apply_s.push_back(std::chrono::duration<double>(applied - sent).count());
    layout_s.push_back(std::chrono::duration<double>(end - applied).count());
    // Past the end of the timing: go back to the short chat and force its layout too, so that no
    // leftover work is charged to the next run.
    show(1);
    settle();
    (void)page.evaluate("document.body.offsetHeight");
    return std::chrono::duration<double>(end - start).count();
  };
  // Replaces the program's page with the bare document, then loads the program's page again
  // untimed, because the next run of `ours` needs it. Settling first keeps a pending patch out of
  // the measurement.
  auto baseline = [&] {
    settle();
    // Cleared before the load, or the flag from an earlier run would end the wait at once.
    loaded = false;
    const auto start = Clock::now();
    page.load_html(document);
    page.run_until([&] { return loaded; }, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    page.load();
    settle();
    return seconds;
  };
  (void)ours();
  (void)baseline();
  // The two warm-up calls above left a sample in these vectors; dropping it keeps the breakdown to
  // the compared runs.
  native_s.clear();
  apply_s.clear();
  layout_s.clear();
  const auto medians = bench_support::compare_paired_timed(7, ours, baseline);
  // Sorts its own copy and needs at least one sample. Seven samples give index 3, the middle one;
  // an even count gives the upper of the middle two.
  auto median_ms = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1000.0;
  };
  std::printf("(open_long_answer: %zu bytes of Markdown, %zu of HTML; ours: render and patch %.0fms, "
              "page applies %.0fms, layout %.0fms)\n",
              long_text.size(), html.size(), median_ms(native_s), median_ms(apply_s), median_ms(layout_s));
  // Both sides return seconds, so the factor 1000 turns them into milliseconds.
  bench_support::target_paired("open_long_answer", medians, 1.5, "ms", 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::on_session_bus(argc, argv)) return 1;
  return run();
}
