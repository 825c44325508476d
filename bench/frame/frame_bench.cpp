// sidebar_search_1000: the frame mounted with 1,000 conversations of 20
// messages each; one keystroke in the search field (the `search` signal set,
// the sidebar rendered and diffed, the patch built) against filtering the same
// conversations by lower-casing titles and message texts and scanning them.
// Medians of alternating runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <platform/text/utf8.hpp>

#include "ui_grab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform::reactive;

// Stands in for the page: each script is counted and then dropped, so no browser cost enters the
// timings. The sum also takes in what is sent while mounting and loading the chats, not just the
// keystrokes.
struct DiscardingPage final : PageChannel {
  std::size_t bytes = 0;
  void send(std::string script) override { bytes += script.size(); }
};

// Takes a copy so that sorting leaves the caller's samples in order. The input must not be empty;
// with an even count the upper of the two middle values is returned.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ostrel_vovi::state::Workspace big_workspace() {
  ostrel_vovi::state::Workspace w;
  // Chats and messages draw from one counter, so no id repeats: chat 0 gets 1, its messages 2 to
  // 21, chat 1 gets 22. It ends at 21001, which becomes next_id.
  std::uint64_t id = 1;
  const char* words[] = {"garden", "budget", "travel", "recipe", "letter", "report", "design", "music"};
  for (int c = 0; c < 1000; ++c) {
    ostrel_vovi::state::Conversation chat;
    chat.id = id++;
    chat.title = std::string("Notes on ") + words[c % 8] + " " + std::to_string(c);
    chat.model = "Balanced";
    chat.pinned = c % 50 == 0;
    for (int m = 0; m < 20; ++m) {
      ostrel_vovi::state::Message msg;
      msg.id = id++;
      msg.user = m % 2 == 0;
      // Twenty messages step through all eight words, so each chat mentions every word somewhere,
      // whatever its title says.
      msg.text = "Message " + std::to_string(m) + " about the " + words[(c + m) % 8] +
                 " plan, with a few more Words to make it a realistic paragraph of text for searching.";
      chat.messages.push_back(std::move(msg));
    }
    w.chats.push_back(std::move(chat));
  }
  w.active = 1;
  w.next_id = id;
  return w;
}

using frame_bench::UiGrab;
using frame_bench::UiGrabProps;

std::vector<std::uint64_t> plain_filter(const ostrel_vovi::state::Workspace& w, const std::string& query) {
  const std::string q = platform::text::to_lower(query);
  std::vector<std::uint64_t> out;
  for (const auto& c : w.chats) {
    if (c.archived) continue;
    bool hit = platform::text::to_lower(c.title).find(q) != std::string::npos;
    // Stops at the first hit. For "garden", chat 1 misses on its title and hits at message 7, as
    // (1 + 7) % 8 is 0; "gardens" is found nowhere, so all 20,000 messages are scanned.
    for (std::size_t i = 0; !hit && i < c.messages.size(); ++i) {
      hit = platform::text::to_lower(c.messages[i].text.str()).find(q) != std::string::npos;
    }
    if (hit) out.push_back(c.id);
  }
  return out;
}

}  // namespace

int main() {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  DiscardingPage page;
  Reactor reactor{main, runtime.handle(), page};
  std::optional<ostrel_vovi::app::Ui> ui;
  ostrel_vovi::app::Slots slots;
  // The login slot is used to get hold of the app's Ui: `ui` is empty until the mounted frame has
  // rendered this component, so it must not be dereferenced earlier.
  slots.login_overlay = [&ui] { return component<UiGrab>(UiGrabProps{&ui}); };
  reactor.root().provide(slots);
  reactor.receive(R"({"t":"ready"})");
  reactor.mount(component<ostrel_vovi::app::App>());
  main.run_pending();
  const auto workspace = big_workspace();
  reactor.batch([&] { ui->workspace.set(workspace); });
  main.run_pending();

  // Each keystroke alternates between two queries that match different rows.
  const std::string queries[] = {"garden", "gardens"};
  std::vector<double> ours, baseline;
  std::size_t sink = 0;
  for (int i = 0; i < 41; ++i) {
    const std::string& q = queries[i % 2];
    auto start = Clock::now();
    reactor.batch([&] { ui->search.set(q); });
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Work still queued runs between the two clocks and counts for neither side.
    main.run_pending();
    start = Clock::now();
    // Summing and later printing the matches keeps the filter's result in use, so the compiler
    // cannot drop the work.
    sink += plain_filter(workspace, q).size();
    baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double o = median(ours), b = median(baseline);
  std::printf("(%zu rows matched in all; %zu bytes of patches)\n", sink, page.bytes);
  std::printf("target sidebar_search_1000: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=3 %s\n", o, b, o / b,
              o / b <= 3.0 ? "ok" : "MISS");
  return 0;
}
