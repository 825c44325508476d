// Two figures of the tool and SourceBooks views, each beside a baseline doing
// the same work in the same run, in alternating rounds:
//   - a settle reload of a book's 500 sources in which one changed: the list
//     re-rendered on the headless reactor (rows keyed and compared, only the
//     changed one rendering again), beside comparing the 500 records field by
//     field;
//   - `set_tools` of a native conversation with 32 saved servers, beside
//     reading those 32 server documents and one private write of the same
//     metadata.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace {

namespace fs = std::filesystem;
namespace reactive = platform::reactive;
using Clock = std::chrono::steady_clock;
using sb_domain::model::Source;

// Takes a copy, so the caller's order is kept. The list must not be empty; with an even number of
// values it gives the upper of the middle two, so 200 samples yield the one at index 100.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Stands in for the browser's end: takes each script, adds up its length and drops it, so no page
// has to run it.
struct DiscardPage final : reactive::PageChannel {
  std::size_t bytes = 0;
  void send(std::string script) override { bytes += script.size(); }
};

// The panel's source list: one keyed row per source.
struct ListProps {
  reactive::Signal<std::vector<Source>> sources;
  reactive::Signal<std::uint64_t> refresh;
  reactive::Signal<std::string> problem;
  bool operator==(const ListProps&) const = default;
};
// `rows_` is a member and not a local of `render`, so that what it keeps lasts from one render of
// this component to the next.
class SourceList final : public reactive::Component<ListProps> {
 public:
  reactive::VNode render(const ListProps& props) override {
    return reactive::el("ul")
        .attr("class", "sourcebook-sources")
        .children(rows_.rows({}, "book", props.sources.get(), props.refresh, props.problem));
  }

 private:
  ostrel_vovi::tools_ui::sourcebooks::SourceRows rows_;
};

// The same count gives the same records on every run. Source 15, for example, is a PDF (15 is
// divisible by 3), has 13 chunks (12 + 15 % 7) and is still building (divisible by 5).
std::vector<Source> sources_of(int count) {
  std::vector<Source> out;
  for (int i = 0; i < count; ++i) {
    Source s;
    s.id = "src_" + std::to_string(100000 + i);
    s.kind = i % 3 == 0 ? sb_domain::model::Kind::kPdf : sb_domain::model::Kind::kWeb;
    s.title = "Source number " + std::to_string(i);
    s.origin = "https://example.test/page/" + std::to_string(i);
    s.status = "ready";
    s.created_at = "2026-12-16T10:00:00Z";
    s.chunks = 12 + i % 7;
    s.wiki_status = i % 5 == 0 ? "building" : "ready";
    s.wiki_progress = i % 5 == 0 ? "3 of 8" : "";
    out.push_back(std::move(s));
  }
  return out;
}

int rows_reload() {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  DiscardPage page;
  reactive::Reactor reactor(main, runtime.handle(), page);
  // There is no page to announce itself, so its ready message is fed in by hand.
  reactor.receive(R"({"t":"ready"})");
  ListProps props{reactor.root().signal(sources_of(500)), reactor.root().signal(std::uint64_t{0}),
                  reactor.root().signal(std::string())};
  reactor.mount(reactive::component<SourceList>(props));
  // Runs the work queued by the mount before any clock starts, so the first full render of 500
  // rows is not counted.
  main.run_pending();

  std::vector<double> ours;
  std::vector<double> baseline;
  std::size_t equal_rows = 0;
  for (int round = 0; round < 201; ++round) {
    std::vector<Source> next = props.sources.peek();
    // 37 and 500 share no factor, so each of the 201 rounds picks a different row: 0, 37, 74, and
    // at round 14 row 18 (518 % 500).
    Source& changed = next[static_cast<std::size_t>(round * 37 % 500)];
    // The text is new to the row, so the row differs even where its status was already "building",
    // as in every fifth source.
    changed.wiki_progress = "step " + std::to_string(round);
    changed.wiki_status = "building";
    // Copied before either side runs. On even rounds our side has already replaced the signal's
    // value when the baseline starts, which would otherwise compare the new list with itself.
    std::vector<Source> previous = props.sources.peek();
    std::vector<Source> delivered = next;  // what a reload hands over, moved in as the resource does
    auto time_ours = [&] {
      const auto a = Clock::now();
      reactor.batch([&] { props.sources.update([&](std::vector<Source>& v) { v = std::move(delivered); }); });
      // Belongs inside the timing: the update may only queue work for the main thread, and this
      // call carries it out.
      main.run_pending();
      return std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    };
    auto time_baseline = [&] {
      const auto a = Clock::now();
      std::size_t same = 0;
      for (std::size_t i = 0; i < next.size(); ++i) {
        same += ostrel_vovi::tools_ui::sourcebooks::same_source(previous[i], next[i]) ? 1 : 0;
      }
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
      // Summed and later printed, so the compiler cannot drop the comparison as unused. Round 0 is
      // included here, though the medians leave it out.
      equal_rows += same;
      return took;
    };
    double o = 0;
    double base = 0;
    if (round % 2 == 0) {
      o = time_ours();
      base = time_baseline();
    } else {
      base = time_baseline();
      o = time_ours();
    }
    // Round 0 only warms both sides up, which leaves 200 samples each.
    if (round == 0) continue;
    ours.push_back(o);
    baseline.push_back(base);
  }
  const double o = median(ours);
  const double base = median(baseline);
  std::printf("settle reload of 500 rows, one changed: ours %.1f us, field comparison %.1f us (medians; %zu equal rows)\n",
              o, base, equal_rows);
  std::printf("target source_rows_reload_500: ours=%.1fus baseline=%.1fus ratio=%.2f goal <=3 %s\n", o, base, o / base,
              o / base <= 3 ? "ok" : "MISS");
  return 0;
}

int native_apply() {
  // `mkdtemp` replaces the X's in this array and returns a pointer to it, so `made` is good only
  // as long as `pattern` lives.
  char pattern[] = "/tmp/ov-tools-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const fs::path profile = fs::path(made) / "profile";
  platform::async::Runtime runtime;
  auto opened = ostrel_vovi::native_session::NativeSession::open(profile, {"openai", "connection_1"}, std::nullopt,
                                                                 runtime.handle());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  auto session = *opened;
  ostrel_vovi::native_session::ToolPreferences tools = session->view().tools;
  for (int i = 0; i < 32; ++i) {
    auto added = session->tool_config()->add("Server " + std::to_string(100 + i), "/bin/sh", {});
    if (!added) {
      std::fprintf(stderr, "add failed: %s\n", added.error().c_str());
      return 1;
    }
    // The ids of all 32 servers go into the preferences, so each `set_tools` call below names
    // every saved server.
    tools.mcp.push_back(added->id);
  }
  const std::string id = session->view().session;
  std::vector<double> ours;
  std::vector<double> baseline;
  for (int round = 0; round < 61; ++round) {
    // Flipped each round, so the preferences passed in always differ from those of the round
    // before.
    tools.web_search = round % 2 == 0;
    auto time_ours = [&] {
      const auto a = Clock::now();
      auto done = ostrel_vovi::native_session::tooling::set_tools(*session, tools,
                                                                  platform::async::CancellationToken::none());
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
      if (!done) {
        std::fprintf(stderr, "set_tools failed: %s\n", done.error().c_str());
        std::exit(1);
      }
      return took;
    };
    // Writes the metadata straight to storage from a private copy, without changing the metadata
    // the session holds.
    auto time_baseline = [&] {
      ostrel_vovi::native_session::Metadata metadata;
      {
        auto held = session->metadata().lock(platform::async::CancellationToken::none());
        metadata = **held;
      }
      metadata.tools = tools;
      const auto a = Clock::now();
      auto listed = session->tool_config()->connections();
      // `get` waits for the write's result, so the whole write falls within the measured time.
      auto written = session->storage().write({"vovi_session", id}, metadata).get();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
      // Checked after the clock has stopped. A list of any other length than 32 would mean the
      // baseline had read a different number of servers, so the run ends without a figure.
      if (!listed || listed->size() != 32 || !written) std::exit(1);
      return took;
    };
    double o = 0;
    double base = 0;
    if (round % 2 == 0) {
      o = time_ours();
      base = time_baseline();
    } else {
      base = time_baseline();
      o = time_ours();
    }
    // Leaves 60 samples a side, of which `median` takes the one at index 30.
    if (round == 0) continue;
    ours.push_back(o);
    baseline.push_back(base);
  }
  const double o = median(ours);
  const double base = median(baseline);
  std::printf("set_tools with 32 saved servers: ours %.2f ms, 32 reads and one write %.2f ms (medians)\n", o, base);
  std::printf("target native_apply_32: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=1.3 %s\n", o, base, o / base,
              o / base <= 1.3 ? "ok" : "MISS");
  session.reset();
  fs::remove_all(made);
  return 0;
}

}  // namespace

// A nonzero exit status means that a set-up step or a call failed; a missed goal shows only as
// MISS in the printed line.
int main() {
  if (int rc = rows_reload(); rc != 0) return rc;
  return native_apply();
}
