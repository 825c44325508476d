// The memory page over a large memory, beside the work it cannot avoid, same
// run, best of several rounds each, alternating:
//
// - memory_page_mount: the page mounted on the headless page until the patch
//   with its pages is applied (the content query, the first render, the diff
//   and the patch), against the runtime's `content` alone. Both are a few
//   milliseconds of allocating and copying whose time swings with what ran
//   just before and with the machine's load: the best of 25 rounds of
//   `content` timed after the mount against `content` timed after itself came
//   out between 0.91 and 1.29 in three runs. So each round times the two
//   sides next to each other, taking turns going first, and the figure is the
//   median of the rounds' ratios; `content` timed against itself the same way
//   is printed beside it.
// - memory_search_keystroke: one keystroke in the search field until its
//   patch is applied (filter, render, diff), against a substring scan of the
//   titles and claims lower-cased once for the content.
//
// The memory, 300 pages of 20 claims and 5,000 observations, is built through
// ledger commits on the real runtime in a temporary profile.
#include <bench_support/compare.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_domain/state.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <platform/text/utf8.hpp>
#include <testing_support/memory/silent_model.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_browser/content.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ui_fixture.hpp"

namespace {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
using Token = platform::async::CancellationToken;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 300;
constexpr int kClaims = 20;
constexpr int kObservations = 5000;
constexpr int kObservationsPerCommit = 100;
constexpr int kRounds = 9;
// The mount's rounds, paired.
constexpr int kMountRounds = 41;

// The two queries the keystrokes move between: one more character and back.
constexpr std::string_view kShort = "budget is 1";
constexpr std::string_view kLong = "budget is 12";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_ui_memory_page_bench: %s\n", why.c_str());
  std::exit(1);
}

models::WikiOp op(models::WikiOpType type, std::string slug) {
  models::WikiOp o;
  o.op = type;
  o.page_slug = std::move(slug);
  o.reason = "bench";
  return o;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double timed(F&& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

class Bench {
 public:
  Bench() {
    page_.connect(reactor_);
    page_.load();
    main_.run_pending();
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir_.path(), testing_support::memory::silent_model(),
                                                           engine_.handle(), std::nullopt, Token::none());
    if (!opened) die(opened.error());
    runtime_ = *opened;
    memory_id_ = *runtime_->default_id(Token::none());
    fill();

    auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>();
    connection->runtime = runtime_;
    auto& root = reactor_.root();
    ui_ = ostrel_vovi::ui_testing::fresh_ui(root, connection);
    root.provide(*ui_);
    ostrel_vovi::app::Slots slots;
    slots.sync_once = [](const ostrel_vovi::app::Ui&) {};
    slots.set_default_memory = [](const ostrel_vovi::app::Ui&, const std::string&) {};
    ostrel_vovi::app::add_memory_views(slots);
    root.provide(std::move(slots));
    auto listed = runtime_->catalogue(Token::none());
    if (!listed) die(listed.error());
    reactor_.batch([&] {
      ui_->memory_state.update([&](ostrel_vovi::memory_ui::MemoryUiState& s) { s.catalogue = *listed; });
    });
    main_.run_pending();
  }

  // Mount against `content`, a fresh page each round (the old one is taken
  // down untimed at the start of the round), and `content` against itself.
  struct MountFigures {
    bench_support::PairedMedians mount;
    bench_support::PairedMedians itself;
  };
  MountFigures mount() {
    auto content_once = [&] {
      auto content = runtime_->content(memory_id_, Token::none());
      if (!content || content->pages.size() != static_cast<std::size_t>(kPages)) die("content");
    };
    const auto content_timed = [&] { return timed(content_once); };
    const auto itself = bench_support::compare_paired_timed(kMountRounds, content_timed, content_timed);
    const auto mounted = bench_support::compare_paired_timed(
        kMountRounds,
        [&] {
          reactor_.mount(platform::reactive::el("div"));
          main_.run_pending();
          return timed([&] { open_page(); });
        },
        content_timed);
    check_mounted();
    // Part of ours: lower-casing the content's texts once for the search.
    auto content = runtime_->content(memory_id_, Token::none());
    if (!content) die(content.error());
    double lowering = 1e30;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      const auto lowered = ostrel_vovi::memory_browser::lower_pages(content->pages);
      lowering = std::min(lowering, seconds_since(start));
      if (lowered.size() != content->pages.size()) die("lowering");
    }
    std::printf("mount: lower_pages alone %.3fms\n", lowering * 1000.0);
    return {mounted, itself};
  }

  // One keystroke against the scan, alternating between the two queries.
  bench_support::Pair keystroke() {
    auto content = runtime_->content(memory_id_, Token::none());
    if (!content) die(content.error());
    // Lower-cased once for the content, as the page does.
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> claims;
    for (const auto& page : content->pages) {
      titles.push_back(platform::text::to_lower(page.title));
      auto& lowered = claims.emplace_back();
      for (const auto& claim : page.claims) lowered.push_back(platform::text::to_lower(claim.text));
    }
    auto scan = [&](std::string_view query) {
      const std::string needle = platform::text::to_lower(platform::text::trim(query));
      std::vector<std::size_t> passing;
      for (std::size_t p = 0; p < titles.size(); ++p) {
        bool pass = needle.empty() || titles[p].find(needle) != std::string::npos;
        for (std::size_t c = 0; !pass && c < claims[p].size(); ++c) pass = claims[p][c].find(needle) != std::string::npos;
        if (pass) passing.push_back(p);
      }
      return passing;
    };

    reactor_.mount(platform::reactive::el("div"));
    main_.run_pending();
    open_page();
    const auto search = page_.by_class("mem-search");
    if (search.empty()) die("no search field");
    const testing_support::MirrorDom::Node* field = search.front()->children.back();
    type(*field, kShort);

    std::size_t listed_short = 0, listed_long = 0;
    double ours = 1e30, baseline = 1e30;
    for (int i = 0; i < 2 * kRounds; ++i) {
      const std::string_view query = i % 2 == 0 ? kLong : kShort;
      const auto start = Clock::now();
      type(*field, query);
      ours = std::min(ours, seconds_since(start));

      const auto base = Clock::now();
      const std::vector<std::size_t> passing = scan(query);
      baseline = std::min(baseline, seconds_since(base));
      (query == kShort ? listed_short : listed_long) = passing.size();
    }
    // The page lists what the scan found (its buttons, then "Noticed facts").
    const std::size_t shown = page_.by_class("mem-item").size() - 1;
    if (shown != listed_short || listed_long == 0 || listed_long >= listed_short) die("the search lists other pages");
    std::printf("keystroke: %zu and %zu of %d pages listed\n", listed_short, listed_long, kPages);
    return {ours, baseline};
  }

 private:
  template <class P>
  platform::json::Value commit(vovi_memory_runtime::Memory& memory, P change) {
    auto folded = memory.commit(std::move(change));
    if (!folded) die(folded.error().message());
    return folded->value;
  }

  // Pages of 20 claims, one commit each, and observations drawn from one
  // message per commit.
  void fill() {
    auto memory = runtime_->get(memory_id_, Token::none());
    if (!memory) die(memory.error());
    const std::string chat =
        commit(*memory, payload::ConversationStarted{"Notes", "import", std::nullopt, std::nullopt})
            .find("id")
            ->string();
    int observed = 0;
    while (observed < kObservations) {
      commit(*memory, payload::Message{chat, models::Speaker::kUser, "Message " + std::to_string(observed),
                                       std::nullopt, true});
      const std::string message =
          memory->state().read([](const memory_domain::state::MemoryState& s) { return s.messages.back().id; });
      payload::Observations batch;
      batch.batch = {message};
      for (int k = 0; k < kObservationsPerCommit && observed < kObservations; ++k, ++observed) {
        batch.drafts.push_back({"Noticed detail number " + std::to_string(observed), models::ObservationKind::kFact,
                                models::Speaker::kUser, 0.5 + (observed % 50) / 100.0, {message}});
      }
      commit(*memory, std::move(batch));
    }
    for (int p = 0; p < kPages; ++p) {
      payload::Garden garden;
      models::WikiOp create = op(models::WikiOpType::kCreatePage, "page-" + std::to_string(p));
      create.title = "Project Kestrel " + std::to_string(p);
      garden.ops.push_back(std::move(create));
      for (int c = 0; c < kClaims; ++c) {
        models::WikiOp claim = op(models::WikiOpType::kAddClaim, "page-" + std::to_string(p));
        claim.text = "Fact " + std::to_string(c) + " of the project: the budget is " +
                     std::to_string(p * kClaims + c) + " euros";
        garden.ops.push_back(std::move(claim));
      }
      commit(*memory, std::move(garden));
    }
  }

  // Runs the interface thread until a patch is applied and `done` holds.
  template <class Done>
  void pump_until(std::size_t applies, Done&& done) {
    for (;;) {
      if (page_.applies().size() > applies) {
        applies = page_.applies().size();
        if (done()) return;
      }
      if (!main_.run_one(Token::none())) die("interface thread");
    }
  }

  // Mounts the memory page and runs until its pages are on the page.
  void open_page() {
    const std::size_t applies = page_.applies().size();
    reactor_.mount(platform::reactive::component<ostrel_vovi::app::MemoryBrowser>());
    pump_until(applies, [&] { return !page_.by_class("mem-nav").empty(); });
  }

  // Types `query` in the field and runs until its patch is applied.
  void type(const testing_support::MirrorDom::Node& field, std::string_view query) {
    const std::size_t applies = page_.applies().size();
    page_.type_text(field, query);
    pump_until(applies, [] { return true; });
  }

  void check_mounted() {
    if (!page_.errors().empty()) die(page_.errors().front());
    // The page buttons and "Noticed facts"; the first page's facts.
    if (page_.by_class("mem-item").size() != static_cast<std::size_t>(kPages) + 1) die("the page lists other pages");
    if (page_.by_class("fact-text").size() != static_cast<std::size_t>(kClaims)) die("the article shows other facts");
  }

  // Declared first, removed last: the engine's background work has stopped.
  testing_support::TempDir dir_{"ov-bench-memory-page-"};
  platform::async::TestMainThread main_;
  platform::async::Runtime ui_runtime_;
  platform::async::Runtime engine_;
  testing_support::MirrorDom page_{main_};
  platform::reactive::Reactor reactor_{main_, ui_runtime_.handle(), page_};
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime_;
  std::string memory_id_;
  std::optional<ostrel_vovi::app::Ui> ui_;
};

}  // namespace

int main() {
  const auto start = Clock::now();
  Bench bench;
  std::printf("set-up: %d pages of %d claims, %d observations in %.1f s\n", kPages, kClaims, kObservations,
              seconds_since(start));
  const auto mounted = bench.mount();
  std::printf("memory_page_mount: content against itself: ratio=%.2f\n", mounted.itself.ratio);
  bench_support::target_paired("memory_page_mount", mounted.mount, 1.3, "ms", 1000.0);
  bench_support::target("memory_search_keystroke", bench.keystroke(), 3.0, "ms", 1000.0);
  return 0;
}
