// The desktop program against a bare window with the same host: time from
// spawn to the page's first message, PSS of the process tree 2 s later, and
// a one-reply script through the page runtime against raw evaluate_javascript.
// 5 alternating warm runs of each program (after one warm-up each), medians.
// The app runs on a relative --profile, so it stops at Root's error page and
// measures the host alone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/process/process.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webdriver.hpp>
#include <testing_support/webview.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::async::CancellationToken;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void target(const char* name, double ours, double baseline, const char* unit, double allowance) {
  const double goal = baseline + allowance;
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.2f goal <=%.3f%s %s\n", name, ours, unit, baseline,
              unit, baseline > 0 ? ours / baseline : 0.0, goal, unit, ours <= goal ? "ok" : "MISS");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process and every descendant, from /proc.
std::vector<int> tree(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
    }
    closedir(dir);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) out.push_back(c);
  }
  return out;
}

double pss_mib(int root) {
  double kib = 0;
  for (int pid : tree(root)) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(in, line)) {
      double value = 0;
      if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) kib += value;
    }
  }
  return kib / 1024.0;
}

struct Run {
  double first_message_s = 0;
  double pss = 0;
};

// One start: spawn, wait for the first message (`ready` tells how), 2 s, PSS, SIGTERM.
Run run_once(const platform::process::Command& command, const std::function<bool(platform::process::Child&)>& ready) {
  Run run;
  const auto t0 = Clock::now();
  auto child = platform::process::Child::spawn(command);
  if (!child) return run;
  if (!ready(*child)) {
    std::fprintf(stderr, "no first message from %s\n", command.program.c_str());
    return run;
  }
  run.first_message_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  run.pss = pss_mib(child->pid());
  kill(child->pid(), SIGTERM);
  (void)child->wait(CancellationToken::none(),
                    platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(20)));
  return run;
}

void startup(const fs::path& scratch, const std::string& display) {
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"},
                                                          {"GTK_A11Y", "none"}};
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
    return run_once(command, [log](platform::process::Child&) {
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < until) {
        if (read_file(log).find("First page message") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
  };
  auto bare = [&]() {
    const fs::path cwd = scratch / ("bare-" + std::to_string(serial++));
    fs::create_directories(cwd);
    platform::process::Command command(OV_BENCH_BARE, {cwd.string()});
    command.env = env;
    command.stderr_mode = platform::process::Stdio::kNull;
    return run_once(command, [](platform::process::Child& child) {
      auto out = child.take_stdout();
      auto line = out->read_line(64, CancellationToken::none(),
                                 platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(60)));
      return line.has_value() && *line == "message";
    });
  };
  (void)app();
  (void)bare();
  std::vector<double> app_time, bare_time, app_pss, bare_pss;
  for (int i = 0; i < 5; ++i) {
    const Run a = app();
    const Run b = bare();
    app_time.push_back(a.first_message_s);
    bare_time.push_back(b.first_message_s);
    app_pss.push_back(a.pss);
    bare_pss.push_back(b.pss);
  }
  std::printf("first message: app %.3f s, bare %.3f s; PSS app %.1f MiB, bare %.1f MiB\n", median(app_time),
              median(bare_time), median(app_pss), median(bare_pss));
  target("startup_first_message", median(app_time), median(bare_time), "s", 0.10);
  target("startup_pss", median(app_pss), median(bare_pss), "MiB", 32.0);
}

// The frame shown on the sample preview workspace (an absolute profile with
// the file vault, a fresh one per start) against the bare window's first message.
void frame_startup(const fs::path& scratch, const std::string& display) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}, {"OSTREL_VOVI_DEV_VAULT", "1"}};
  int serial = 0;
  auto app = [&]() {
    const fs::path profile = scratch / ("frame-" + std::to_string(serial++));
    platform::process::Command command(OV_BENCH_APP, {"--profile", profile.string()});
    command.env = env;
    command.stdout_mode = platform::process::Stdio::kNull;
    command.stderr_mode = platform::process::Stdio::kNull;
    const fs::path log = profile / "logs" / "vovi.log";
    return run_once(command, [log](platform::process::Child&) {
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < until) {
        if (read_file(log).find("Frame shown") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
  };
  auto bare = [&]() {
    const fs::path cwd = scratch / ("frame-bare-" + std::to_string(serial++));
    fs::create_directories(cwd);
    platform::process::Command command(OV_BENCH_BARE, {cwd.string()});
    command.env = env;
    command.stderr_mode = platform::process::Stdio::kNull;
    return run_once(command, [](platform::process::Child& child) {
      auto out = child.take_stdout();
      auto line = out->read_line(64, CancellationToken::none(),
                                 platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(60)));
      return line.has_value() && *line == "message";
    });
  };
  (void)app();
  (void)bare();
  std::vector<double> app_time, bare_time, app_pss, bare_pss;
  for (int i = 0; i < 5; ++i) {
    const Run a = app();
    const Run b = bare();
    app_time.push_back(a.first_message_s);
    bare_time.push_back(b.first_message_s);
    app_pss.push_back(a.pss);
    bare_pss.push_back(b.pss);
  }
  std::printf("frame shown: app %.3f s, bare first message %.3f s; PSS app %.1f MiB, bare %.1f MiB\n",
              median(app_time), median(bare_time), median(app_pss), median(bare_pss));
  target("frame_startup", median(app_time), median(bare_time), "s", 0.35);
  target("frame_pss", median(app_pss), median(bare_pss), "MiB", 48.0);
}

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
    main.run_pending();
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
    const auto t1 = Clock::now();
    (void)(*view)->evaluate("1");
    const auto t2 = Clock::now();
    if (i < 10) continue;
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  target("eval_reply", median(ours), median(raw), "ms", 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  // GTK wants a session bus; give the whole run a private one.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("OV_BENCH_IN_BUS") == nullptr) {
    setenv("OV_BENCH_IN_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  char folder[] = "/tmp/ov-desktop-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const fs::path scratch = folder;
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
    startup(scratch, (*x)->display());
    frame_startup(scratch, (*x)->display());
  }
  eval_reply();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
