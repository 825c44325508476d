// stream_token_frame: one streamed token on the chats page. A 4-byte token is
// appended to the last answer by replacing that message in the workspace, as
// the native bridge does; the batch renders, diffs and builds the patch. The
// same run does it in a 200-message conversation (ours) and a 2-message one
// (baseline): per-token time and patch bytes must not grow with the history.
// An engine is present, so no preview save runs. Medians of alternating runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>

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

struct GrabProps {
  std::optional<ostrel_vovi::app::Ui>* out = nullptr;
  bool operator==(const GrabProps&) const = default;
};
class Grab final : public Component<GrabProps> {
 public:
  explicit Grab(Scope& scope) : scope_(&scope) {}
  VNode render(const GrabProps& p) override {
    if (!*p.out) *p.out = ostrel_vovi::app::ui_of(*scope_);
    return {};
  }

 private:
  Scope* scope_;
};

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

struct Mounted {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  CountingPage page;
  std::unique_ptr<Reactor> reactor;
  std::optional<ostrel_vovi::app::Ui> ui;

  explicit Mounted(int messages) {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), page);
    ostrel_vovi::app::Slots slots;
    slots.login_overlay = [this] { return component<Grab>(GrabProps{&ui}); };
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

  // One token; the time of the batch and the bytes it sent.
  std::pair<double, std::size_t> token() {
    const std::size_t before = page.bytes;
    const auto start = Clock::now();
    reactor->batch([&] {
      ui->workspace.update([](ostrel_vovi::state::Workspace& w) {
        auto& last = w.chats[0].messages.back();
        ostrel_vovi::state::Message next = last;
        next.text = last.text.str() + " tok";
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
  return 0;
}
