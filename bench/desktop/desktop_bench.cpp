// The desktop program against a bare window with the same host: time from
// spawn to the page's first message and PSS of the process tree 2 s later
// (the app on a relative --profile, so it stops at Root's error page and
// measures the host alone), a one-reply script through the page runtime
// against raw evaluate_javascript, and the signed-in program's figures
// (signed_in.cpp). 5 alternating warm runs of each program (after one
// warm-up each), medians. Target names given as arguments run those lines
// alone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/process/process.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webdriver.hpp>
#include <testing_support/webview.hpp>

#include <bench_support/session_bus.hpp>

#include "processes.hpp"

namespace {

using namespace desktop_bench;

// Times both programs through alternate_starts and prints two targets from the same starts. The
// app's milestone is a line in its log file, found by polling every millisecond; the bare window's
// is a line on its standard output.
void startup(const fs::path& scratch, const std::string& display) {
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"},
                                                          {"GTK_A11Y", "none"}};
  // Shared by both lambdas, so no folder is used twice: the warm-ups get app-0 and bare-1, the
  // first counted round app-2 and bare-3. A fresh folder also means that no earlier log can
  // satisfy the wait at once.
  int serial = 0;
  auto app = [&]() {
    const fs::path cwd = scratch / ("app-" + std::to_string(serial++));
    fs::create_directories(cwd);
    platform::process::Command command(OV_BENCH_APP, {"--profile", "relative-profile"});
    command.cwd = cwd;
    command.env = env;
    command.stdout_mode = platform::process::Stdio::kNull;
    command.stderr_mode = platform::process::Stdio::kNull;
    const fs::path log = cwd / "relative-profile" / "logs" / "vovi.log";
    return run_once(command, [log](platform::process::Child&) { return wait_for_text(log, "First page message"); });
  };
  auto bare = [&]() { return run_bare(scratch / ("bare-" + std::to_string(serial++)), env); };
  const Starts starts = alternate_starts(app, bare);
  std::printf("first message: app %.3f s, bare %.3f s; PSS app %.1f MiB, bare %.1f MiB\n", starts.app_s,
              starts.bare_s, starts.app_pss, starts.bare_pss);
  // The allowance is added to the baseline, not multiplied: a bare start of 0.300 s lets the app
  // take 0.400 s.
  target("startup_first_message", starts.app_s, starts.bare_s, "s", 0.10);
  target("startup_pss", starts.app_pss, starts.bare_pss, "MiB", 32.0);
}

// Each pass times one script with a reply through the reactor, then one plain evaluate on the same
// view, so both see the same page and load.
void eval_reply() {
  auto view = testing_support::WebView::start();
  if (!view) {
    std::printf("eval_reply: no web view (%s)\n", view.error().c_str());
    return;
  }
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  platform::reactive::Reactor reactor(main, runtime.handle(), **view);
  (*view)->on_message([&](const std::string& m) { reactor.receive(m); });
  reactor.mount(platform::reactive::el("div").text("bench"));
  (*view)->load();
  (*view)->run_until([&] {
    // Work queued for the test main thread runs only when this is called, so both waits have to
    // pump it or they would not see progress.
    main.run_pending();
    // Waits until the page has applied everything sent, so that mounting does not leak into the
    // first samples.
    return reactor.page_ready() && reactor.applied_seq() == reactor.sent_seq();
  });
  std::vector<double> ours, raw;
  for (int i = 0; i < 60; ++i) {
    bool replied = false;
    platform::reactive::EvalCallbacks callbacks;
    callbacks.on_reply = [&](const platform::json::Value&) { replied = true; };
    const auto t0 = Clock::now();
    auto handle = reactor.eval("bench", "vovi.send(1);", std::move(callbacks));
    (*view)->run_until([&] {
      main.run_pending();
      return replied;
    });
    // Ends the first measurement and starts the second, so nothing runs untimed between them.
    const auto t1 = Clock::now();
    (void)(*view)->evaluate("1");
    const auto t2 = Clock::now();
    // The first ten passes only warm things up; the medians come from the other 50.
    if (i < 10) continue;
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  target("eval_reply", median(ours), median(raw), "ms", 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::on_session_bus(argc, argv)) return 1;
  // Skips the program's name, and copes with an argc of 0, where the range is empty. An empty
  // selection means every line.
  const Selection lines{std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)};
  char folder[] = "/tmp/ov-desktop-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const fs::path scratch = folder;
  // Set before the display or any program is started, so that children inheriting this environment
  // keep their files in the scratch folder and not in the user's own.
  setenv("HOME", folder, 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  {
    auto x = testing_support::Xvfb::start();
    if (!x) {
      std::printf("desktop bench: %s\n", x.error().c_str());
      return 1;
    }
    // One series of starts yields both figures, so asking for either target runs it and prints
    // both.
    if (lines.wants("startup_first_message") || lines.wants("startup_pss")) startup(scratch, (*x)->display());
    signed_in(scratch, (*x)->display(), lines);
  }
  if (lines.wants("eval_reply")) eval_reply();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
