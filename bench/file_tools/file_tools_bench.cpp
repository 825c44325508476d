// The file tools' costs beside baselines doing the same work in the same run:
//   write_1mib        the write tool's direct 1 MiB replacement against a bare
//                     open + write + fsync + rename + folder fsync
//   edit_diff_4mib    the edit diff of a 4 MiB file with 1 000 scattered
//                     changed lines against `diff --minimal` on the same texts
//   rewrite_peak_heap the heap the diff of a total 4 MiB rewrite needs at its
//                     peak against the two texts' bytes
// Each time is the best of several runs, ours and the baseline taking turns.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <bench_support/compare.hpp>

#include <brenvik_tools_core/context.hpp>
#include <brenvik_tools_fs/edit.hpp>
#include <brenvik_tools_fs/write.hpp>
#include <platform/json/value.hpp>

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

// Counting allocator: the current and the peak number of live heap bytes.
void* operator new(std::size_t size) {
  void* p = std::malloc(size + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t now = g_current.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  g_current.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

void bare_write(const fs::path& folder, const std::string& bytes) {
  const fs::path tmp = folder / ".bare.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(tmp.c_str(), (folder / "bare.txt").c_str()) != 0) std::abort();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

std::string lines_text(std::size_t count, std::size_t salt, std::size_t change_every) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const bool changed = change_every != 0 && i % change_every == change_every / 2;
    out += "line " + std::to_string(i) + (changed ? " changed " + std::to_string(salt) : " of the original text") +
           " with some padding to about fifty bytes\n";
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  char pattern[] = "/tmp/ov-file-tools-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);

  // 1. Direct 1 MiB write.
  {
    const std::string content(1 << 20, 'x');
    const fs::path target_path = folder / "ours.txt";
    const brenvik_tools_fs::write::WriteTool tool;
    const auto ctx = brenvik_tools_core::ToolContext::minimal("s", "m", "standard", folder,
                                                              platform::async::CancellationToken());
    const auto arguments = [&](platform::json::Value content_value) {
      platform::json::Object args;
      args.insert_or_assign("filePath", target_path.string());
      args.insert_or_assign("content", std::move(content_value));
      return platform::json::Value(std::move(args));
    };
    const int runs = quick ? 5 : 30;
    // The tool takes its arguments by value, as the agent loop hands it the
    // parsed call, and gives a short content back as its preview. The bench
    // passes one copy through every run (moved in, taken back from the
    // preview), so the tool writes from one buffer as the baseline does. A
    // buffer the kernel has never read is much slower to write from on a VM
    // (first touch), which a copy per run would add to ours alone.
    platform::json::Value input = arguments(content);
    const auto ours_run = [&] {
      auto out = tool.execute(std::move(input), ctx);
      if (!out) std::abort();
      platform::json::Value* preview = out->metadata.find("preview");
      if (preview == nullptr || preview->string().size() != content.size()) std::abort();
      input = arguments(std::move(*preview));
    };
    target("write_1mib", compare(runs, ours_run, [&] { bare_write(folder, content); }), 1.5, "ms", 1e3);
  }

  // 2. Diff of a 4 MiB file with 1 000 scattered changes.
  const std::size_t count = 4 * 1024 * 1024 / 64;
  const std::string before = lines_text(count, 0, 0);
  {
    const std::string after = lines_text(count, 1, count / 1000);
    write_file(folder / "a.txt", before);
    write_file(folder / "b.txt", after);
    const int runs = quick ? 2 : 5;
    std::size_t size = 0;
    const std::string command = "diff --minimal '" + (folder / "a.txt").string() + "' '" +
                                (folder / "b.txt").string() + "' > /dev/null";
    const Pair p = compare(
        runs, [&] { size += brenvik_tools_fs::edit::line_diff("f", before, after).size(); },
        [&] {
          if (std::system(command.c_str()) == -1) std::abort();
        });
    target("edit_diff_4mib", p, 2.0, "ms", 1e3);
    if (size == 0) std::abort();
  }

  // 3. Peak heap of a total rewrite's diff.
  {
    std::string after = before;
    for (char& c : after) {
      if (c == 'o') c = '0';
    }
    const std::size_t base = g_current.load();
    g_peak.store(base);
    const std::string diff = brenvik_tools_fs::edit::line_diff("f", before, after);
    const double peak_mib = static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0);
    const double texts_mib = static_cast<double>(before.size() + after.size()) / (1024.0 * 1024.0);
    // Not a ratio of times: the heap's peak over the two texts' bytes.
    const double ratio = peak_mib / texts_mib;
    std::printf("target rewrite_peak_heap: ours=%.3fMiB baseline=%.3fMiB ratio=%.3f goal <8.0 %s\n", peak_mib,
                texts_mib, ratio, ratio < 8.0 ? "ok" : "MISS");
    if (diff.empty()) std::abort();
  }
  fs::remove_all(folder);
  return 0;
}
