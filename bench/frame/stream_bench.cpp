// stream_token_frame: one streamed token on the chats page. A 4-byte token is
// appended to the last answer by replacing that message in the workspace, as
// the native bridge does; the batch renders, diffs and builds the patch. The
// same run does it in a 200-message conversation (ours) and a 2-message one
// (baseline): per-token time and patch bytes must not grow with the history.
// An engine is present, so no preview save runs. Medians of alternating runs.
//
// stream_delta_long_answer: one streamed delta of a Markdown answer rendered
// by the program's answer views (paragraphs, lists, code, a table, citation
// markers), at 300 kB of answer (ours) against 1 kB (baseline); both stream
// the same continuation, so only what came before differs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/citations_ui/slots.hpp>
#include <bench_support/compare.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>

#include "ui_grab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform::reactive;

struct CountingPage final : PageChannel {
  std::size_t bytes = 0;
  void send(std::string script) override { bytes += script.size(); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using frame_bench::UiGrab;
using frame_bench::UiGrabProps;

ostrel_vovi::state::Workspace conversation_of(int messages) {
  ostrel_vovi::state::Workspace w;
  ostrel_vovi::state::Conversation c;
  c.id = 1;
  c.title = "Streaming";
  c.model = "gpt";
  for (int m = 0; m < messages; ++m) {
    ostrel_vovi::state::Message msg;
    msg.id = static_cast<std::uint64_t>(m + 2);
    msg.user = m % 2 == 0;
    msg.text = "Message " + std::to_string(m) +
               " with a paragraph of ordinary text, long enough to look like a real turn of a conversation.\n\n"
               "And a second paragraph.";
    c.messages.push_back(std::move(msg));
  }
  w.chats.push_back(std::move(c));
  w.active = 1;
  w.next_id = static_cast<std::uint64_t>(messages + 2);
  return w;
}

// Markdown of about `bytes`, in the shapes answers take.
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

// The continuation both answers stream: words, and now and then a new block.
std::string delta(int i) {
  if (i % 40 == 39) return "\n\n";
  if (i % 97 == 96) return "\n\n- item\n- item";
  return i % 5 == 0 ? " word," : " word";
}

struct Mounted {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  CountingPage page;
  std::unique_ptr<Reactor> reactor;
  std::optional<ostrel_vovi::app::Ui> ui;

  explicit Mounted(int messages, bool answers = false) {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), page);
    ostrel_vovi::app::Slots slots;
    if (answers) ostrel_vovi::citations_ui::add_answer_views(slots);
    slots.login_overlay = [this] { return component<UiGrab>(UiGrabProps{&ui}); };
    reactor->root().provide(slots);
    // Only presence matters: an access profile makes the engine present.
    reactor->root().provide(std::shared_ptr<ostrel_vovi::native_access::AccessProfile>(
        reinterpret_cast<ostrel_vovi::native_access::AccessProfile*>(0x20),
        [](ostrel_vovi::native_access::AccessProfile*) {}));
    reactor->receive(R"({"t":"ready"})");
    reactor->mount(component<ostrel_vovi::app::App>());
    main.run_pending();
    reactor->batch([&] { ui->workspace.set(conversation_of(messages)); });
    main.run_pending();
  }

  // An answer of `text` after one question, shown.
  void show_answer(std::string text) {
    reactor->batch([&] {
      ui->workspace.update([&](ostrel_vovi::state::Workspace& w) {
        auto& messages = w.chats[0].messages;
        messages.resize(2);
        messages[0].user = true;
        messages[0].text = "A question";
        messages[1].user = false;
        messages[1].id = messages[0].id + 1;
        messages[1].text = std::move(text);
      });
    });
    main.run_pending();
  }

  // One token; the time of the batch and the bytes it sent.
  std::pair<double, std::size_t> token(std::string_view tail = " tok") {
    const std::size_t before = page.bytes;
    const auto start = Clock::now();
    reactor->batch([&] {
      ui->workspace.update([&](ostrel_vovi::state::Workspace& w) {
        auto& last = w.chats[0].messages.back();
        ostrel_vovi::state::Message next = last;
        next.text = last.text.str() + std::string(tail);
        last = std::move(next);
      });
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    main.run_pending();
    return {ms, page.bytes - before};
  }
};

}  // namespace

int main() {
  Mounted long_chat(200);
  Mounted short_chat(2);
  std::vector<double> ours, baseline, ours_bytes, baseline_bytes;
  for (int i = 0; i < 201; ++i) {
    auto [lt, lb] = long_chat.token();
    auto [st, sb] = short_chat.token();
    ours.push_back(lt);
    baseline.push_back(st);
    ours_bytes.push_back(static_cast<double>(lb));
    baseline_bytes.push_back(static_cast<double>(sb));
  }
  const double o = median(ours), b = median(baseline);
  const double ob = median(ours_bytes), bb = median(baseline_bytes);
  std::printf("target stream_token_frame: ours=%.3fms baseline=%.3fms ratio=%.2f goal <=1.5 %s\n", o, b, o / b,
              o / b <= 1.5 ? "ok" : "MISS");
  std::printf("target stream_token_frame_bytes: ours=%.0fB baseline=%.0fB ratio=%.2f goal <=1.2 %s\n", ob, bb,
              ob / bb, ob / bb <= 1.2 ? "ok" : "MISS");

  Mounted long_answer(2, true);
  Mounted short_answer(2, true);
  long_answer.show_answer(answer_of(300 * 1024));
  short_answer.show_answer(answer_of(1024));
  int long_next = 0, short_next = 0;
  std::size_t long_bytes = 0, short_bytes = 0;
  const auto medians = bench_support::compare_paired_timed(
      2001,
      [&] {
        auto [ms, bytes] = long_answer.token(delta(long_next++));
        long_bytes += bytes;
        return ms;
      },
      [&] {
        auto [ms, bytes] = short_answer.token(delta(short_next++));
        short_bytes += bytes;
        return ms;
      });
  std::printf("(stream_delta_long_answer: %zu and %zu patch bytes in all)\n", long_bytes, short_bytes);
  bench_support::target_paired("stream_delta_long_answer", medians, 1.5, "ms", 1.0);
  return 0;
}
