// The search tools' costs beside baselines doing the same work in the same run:
//   grep_rare_literal   the grep tool over a 50 000-file, 500 MB tree against
//   grep_word_error     `rg -j1 -n` (one thread each) for a rare literal and
//                       for `\w+Error`
//   walker_files        the ignore-aware walk of that tree against
//                       `rg --files -j1`
//   regex_nested_plus   the grep tool on one line of 50 000 "a" and a "b" with
//                       `(a+)+$` against the same steps by hand: the walk of
//                       its folder, open, fstat, reads of 8192 bytes and one
//                       RE2 test a line
//   shell_drain_1g      `head -c 1G /dev/zero` through the shell tool against
//                       a plain read loop on the same command's pipe
//   shell_peak_rss      the peak resident memory the shell tool adds over that
//                       loop's, in KiB (its "ratio" is the difference)
// Times are the best of several runs, ours and the baseline taking turns.
// `--small` uses a tree of a tenth of the size, `--regex` runs only the
// nested-plus pair.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include <bench_support/compare.hpp>

#include <brenvik_tools_bash/bash.hpp>
#include <brenvik_tools_core/context.hpp>
#include <brenvik_tools_fs/grep.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <platform/process/process.hpp>
#include <platform/walk/ignore_walker.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::async::CancellationToken;

using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "ov-search-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void write_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// A tree of `files` files of about 10 KB of word lines, 1 000 per folder; every
// 100th file holds "rareTokenQ7" and "ParseError" once.
void make_tree(const fs::path& root, int files) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "value", "return", "struct", "const",
                                "static", "inline", "vector", "string", "error", "result", "option", "config"};
  std::uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::string text;
    text.reserve(10300);
    while (text.size() < 10000) {
      for (int w = 0; w < 9; ++w) {
        text += words[next() % 16];
        text += ' ';
      }
      text += "x" + std::to_string(next() % 100000) + "\n";
    }
    if (i % 100 == 0) text += "  throw ParseError(rareTokenQ7);\n";
    write_file(folder / ("f" + std::to_string(i) + ".txt"), text);
  }
}

// Runs a command to its end, reading and dropping its output; gives the bytes.
std::uint64_t drain(const platform::process::Command& command) {
  auto child = platform::process::Child::spawn(command);
  if (!child) std::abort();
  auto out = child->take_stdout();
  std::uint64_t total = 0;
  while (true) {
    auto got = out->read_some(64 << 10, CancellationToken::none());
    if (!got) break;
    total += got->size();
  }
  (void)child->wait(CancellationToken::none());
  return total;
}

std::uint64_t rg(const fs::path& cwd, std::vector<std::string> args) {
  platform::process::Command command("rg", std::move(args));
  command.cwd = cwd;
  command.stderr_mode = platform::process::Stdio::kNull;
  return drain(command);
}

json::Value args(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return json::Value(std::move(out));
}

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The peak's growth since a reading. The kernel's resident counts are kept
// per thread and folded in late, so a later peak can read a little below an
// earlier one: that is no growth, not an unsigned wrap.
std::uint64_t growth(std::uint64_t peak, std::uint64_t before) { return peak > before ? peak - before : 0; }

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool small = mode == "--small";
  const bool regex_only = mode == "--regex";  // only the nested-plus pair
  const int files = regex_only ? 0 : small ? 5000 : 50000;
  const fs::path root = make_temp_dir();
  const fs::path tree = root / "tree";
  std::printf("making a tree of %d files...\n", files);
  make_tree(tree, files);

  platform::async::Runtime runtime;
  const auto ctx = brenvik_tools_core::ToolContext::minimal("s", "m", "standard", tree, CancellationToken());
  brenvik_tools_fs::grep::GrepTool grep;

  for (const auto& [name, pattern] : {std::pair{"grep_rare_literal", "rareTokenQ7"}, {"grep_word_error", "\\w+Error"}}) {
    if (regex_only) break;
    std::size_t rows = 0;
    const Pair p = compare(
        3,
        [&] {
          auto out = grep.execute(args({{"pattern", pattern}}), ctx);
          if (!out) std::abort();
          rows = static_cast<std::size_t>(*out->metadata.find("count")->as_u64());
        },
        [&] { rg(tree, {"-j1", "-n", pattern, "."}); });
    std::printf("%s: %zu rows\n", name, rows);
    target(name, p, 1.5, "ms", 1e3);
  }

  if (!regex_only) {
    std::size_t count = 0;
    const Pair p = compare(
        5,
        [&] {
          platform::walk::IgnoreWalker walker(tree, platform::walk::IgnoreOptions::from_environment());
          count = 0;
          while (auto item = walker.next()) {
            if (item->has_value() && (*item)->type == platform::walk::EntryType::File) ++count;
          }
        },
        [&] { rg(tree, {"--files", "-j1"}); });
    std::printf("walker: %zu files\n", count);
    target("walker_files", p, 1.5, "ms", 1e3);
  }

  {
    const fs::path one = root / "nested";
    fs::create_directories(one);
    const std::string line = std::string(50000, 'a') + "b";
    write_file(one / "a.txt", line + "\n");
    const auto one_ctx = brenvik_tools_core::ToolContext::minimal("s", "m", "standard", one, CancellationToken());
    const Pair p = compare(
        20,
        [&] {
          if (!grep.execute(args({{"pattern", "(a+)+$"}}), one_ctx)) std::abort();
        },
        [&] {
          // The same steps by hand: the compile, the ignore-aware walk of the
          // folder, open and fstat of its file, reads of 8192 bytes gathered
          // into lines, one RE2 test a line.
          const RE2 re("(a+)+$");
          platform::walk::IgnoreOptions options = platform::walk::IgnoreOptions::from_environment();
          options.sorted = true;
          platform::walk::IgnoreWalker walker(one, options);
          while (auto item = walker.next()) {
            if (!item->has_value() || (*item)->type != platform::walk::EntryType::File) continue;
            const int fd = ::open((*item)->path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
            std::string pending;
            char chunk[8192];
            auto test = [&](std::string_view line) {
              if (RE2::PartialMatch(line, re)) std::abort();
            };
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
              pending.append(chunk, static_cast<std::size_t>(n));
              std::size_t start = 0;
              for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                test(std::string_view(pending).substr(start, end - start));
              }
              pending.erase(0, start);
            }
            if (!pending.empty()) test(pending);
            ::close(fd);
          }
        });
    target("regex_nested_plus", p, 1.5, "ms", 1e3);
  }

  if (!regex_only) {
    // The shell's login profile runs with an empty home, for both sides.
    const fs::path shell = root / "shell";
    write_file(shell, "#!/bin/bash\nexec env HOME=\"" + root.string() + "\" bash \"$@\"\n");
    fs::permissions(shell, fs::perms::owner_all);
    auto shell_ctx = brenvik_tools_core::ToolContext::minimal("s", "m", "standard", root, CancellationToken());
    shell_ctx.pass_through.texts[brenvik_tools_bash::kShellProgramText] = shell.string();
    brenvik_tools_bash::BashTool bash(runtime.handle());
    const std::string command_text = "head -c 1G /dev/zero";

    platform::process::Command command(shell.string(), {"-l", "-c", command_text});
    command.cwd = root;
    command.output_buffer_limit = std::size_t{256} << 10;
    const auto run_tool = [&] {
      auto out = bash.execute(args({{"command", command_text}}), shell_ctx);
      if (!out) std::abort();
    };
    const auto run_loop = [&] {
      if (drain(command) != (std::uint64_t{1} << 30)) std::abort();
    };
    drain(command);  // warm-up
    // The peak resident memory of three calls of each side, the loop's first:
    // which side runs first touches the pages the other then reuses, so the
    // memory figure keeps its own runs, in blocks, before the timed rounds.
    reset_peak_rss();
    const std::uint64_t before_loop = peak_rss_kib();
    for (int i = 0; i < 3; ++i) run_loop();
    const std::uint64_t loop_peak = growth(peak_rss_kib(), before_loop);
    reset_peak_rss();
    const std::uint64_t before_tool = peak_rss_kib();
    for (int i = 0; i < 3; ++i) run_tool();
    const std::uint64_t tool_peak = growth(peak_rss_kib(), before_tool);
    target("shell_drain_1g", compare(3, run_tool, run_loop), 2.0, "ms", 1e3);
    // Not a ratio of times: the extra KiB the tool's peak holds over the loop's.
    const double extra = static_cast<double>(tool_peak) - static_cast<double>(loop_peak);
    std::printf("target shell_peak_rss: ours=%lluKiB baseline=%lluKiB ratio=%.0f goal <1024 %s\n",
                static_cast<unsigned long long>(tool_peak), static_cast<unsigned long long>(loop_peak), extra,
                extra < 1024 ? "ok" : "MISS");
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
