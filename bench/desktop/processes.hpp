#pragma once
// What the desktop bench's parts share: a file's text, a process tree's PSS
// from /proc, medians, the target line of a figure against a baseline plus an
// allowance, and one timed start of a program.
#include <dirent.h>
#include <signal.h>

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
#include <string_view>
#include <thread>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <platform/process/process.hpp>

namespace desktop_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "target NAME: ours=… baseline=… ratio=… goal <=baseline+allowance ok|MISS".
inline void target(const char* name, double ours, double baseline, const char* unit, double allowance) {
  const double goal = baseline + allowance;
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.2f goal <=%.3f%s %s\n", name, ours, unit, baseline,
              unit, baseline > 0 ? ours / baseline : 0.0, goal, unit, ours <= goal ? "ok" : "MISS");
  std::fflush(stdout);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every process's id, from /proc.
inline std::vector<int> processes() {
  std::vector<int> out;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      if (const int pid = std::atoi(e->d_name); pid > 0) out.push_back(pid);
    }
    closedir(dir);
  }
  return out;
}

// The process and every descendant, from /proc.
inline std::vector<int> tree(int root) {
  std::map<int, std::vector<int>> children;
  for (int pid : processes()) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// One process's PSS, from /proc.
inline double pss_own_mib(int pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  double kib = 0;
  while (std::getline(in, line)) {
    double value = 0;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) kib += value;
  }
  return kib / 1024.0;
}

// The summed PSS of the process and every descendant.
inline double pss_mib(int root) {
  double mib = 0;
  for (int pid : tree(root)) mib += pss_own_mib(pid);
  return mib;
}

// Waits (a minute at most) until the file holds `text`.
inline bool wait_for_text(const fs::path& path, const std::string& text) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Run {
  double first_message_s = 0;
  double pss = 0;
};

// One start: spawn, wait until `ready` says the milestone came, 2 s, PSS, SIGTERM.
inline Run run_once(const platform::process::Command& command,
                    const std::function<bool(platform::process::Child&)>& ready) {
  Run run;
  const auto t0 = Clock::now();
  auto child = platform::process::Child::spawn(command);
  if (!child) return run;
  if (!ready(*child)) {
    std::fprintf(stderr, "no milestone from %s\n", command.program.c_str());
    return run;
  }
  run.first_message_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  run.pss = pss_mib(child->pid());
  kill(child->pid(), SIGTERM);
  (void)child->wait(platform::async::CancellationToken::none(),
                    platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(20)));
  return run;
}

// The bare window in a fresh folder below `scratch`, timed to its message.
inline Run run_bare(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& env) {
  fs::create_directories(folder);
  platform::process::Command command(OV_BENCH_BARE, {folder.string()});
  command.env = env;
  command.stderr_mode = platform::process::Stdio::kNull;
  return run_once(command, [](platform::process::Child& child) {
    auto out = child.take_stdout();
    auto line = out->read_line(64, platform::async::CancellationToken::none(),
                               platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(60)));
    return line.has_value() && *line == "message";
  });
}

// The target lines a run was asked for (the program's arguments); none named
// means every line. A line left out costs nothing: its work is skipped.
struct Selection {
  std::vector<std::string> names;
  bool wants(std::string_view name) const {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  }
};

// Medians of starts of the program and of the bare window, taken in turns so
// that a change in the machine's load falls on both; one start of each goes
// first, uncounted, to warm the caches.
struct Starts {
  double app_s = 0;
  double bare_s = 0;
  double app_pss = 0;
  double bare_pss = 0;
};

inline Starts alternate_starts(const std::function<Run()>& app, const std::function<Run()>& bare, int rounds = 5) {
  (void)app();
  (void)bare();
  std::vector<double> app_time, bare_time, app_pss, bare_pss;
  for (int i = 0; i < rounds; ++i) {
    const Run a = app();
    const Run b = bare();
    app_time.push_back(a.first_message_s);
    bare_time.push_back(b.first_message_s);
    app_pss.push_back(a.pss);
    bare_pss.push_back(b.pss);
  }
  return {median(app_time), median(bare_time), median(app_pss), median(bare_pss)};
}

// The figures of the signed-in program: its first frame with many chats,
// Enter to the first streamed character, and its memory over many turns.
void signed_in(const fs::path& scratch, const std::string& display, const Selection& lines);

}  // namespace desktop_bench
