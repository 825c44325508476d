// Crash reports beside the plain work they are made of, in the same run:
// - listing 50 stored reports beside reading and parsing the same files;
// - the 5000-line tail of a 200 MB log beside counting its line feeds;
// - a support bundle (5000 log lines, 10 reports with 1 MB attachments)
//   beside deflating the same bytes into one file with zlib.
// The last two take turns with their baselines, round by round.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <ostrel_crash_reports/crash_repository.hpp>
#include <ostrel_crash_reports/support.hpp>
#include <platform/json/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace cr = ostrel_crash_reports;
using Clock = std::chrono::steady_clock;

// Keeps the fastest of `rounds` runs, so a round slowed by other load on the machine does not
// count. The result of `f` is dropped, so callers add what they computed to a sink outside it.
// With zero rounds it returns the starting 1e30.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Takes seconds and prints milliseconds. The verdict uses the unrounded ratio: 1.304 against a
// goal of 1.3 prints as ratio=1.30 and still says MISS. A MISS is only printed; it does not change
// the exit status.
void print(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=%.1f %s\n", name, ours * 1e3, baseline * 1e3,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every report has a backtrace and a log of the same size, so each costs about the same to read
// and parse; `i` only tells them apart, through the message, the previous pid and the time.
cr::report::CrashReport sample_report(int i) {
  cr::report::ErrorInfo error;
  error.message = "index out of range in step " + std::to_string(i);
  error.thread = "blocking";
  error.backtrace = std::string(4000, 'b');
  cr::report::CrashContext context;
  for (int l = 0; l < 200; ++l) context.recent_logs.push_back("2026-12-16T08:00:00Z INFO line " + std::to_string(l));
  context.metadata["previous-pid"] = std::to_string(1000 + i);
  auto r = cr::report::CrashReport::create({"Ostrel Vovi", "0.1.10", "release", 5}, cr::report::CrashKind::kRustPanic,
                                           error, context);
  // Set by hand after create(), so the reports lie exactly one second apart in the order of `i`,
  // however fast the loop makes them.
  r.timestamp.time = cr::report::Time{std::chrono::seconds{1'800'000'000 + i}};
  return r;
}

// Both sides look the folder up anew in every round: the baseline calls files() inside its timed
// part, so it pays for finding the reports as well as for reading and parsing them.
void list_50(const fs::path& root) {
  const fs::path dir = root / "list";
  for (int i = 0; i < 50; ++i) (void)cr::crash_repository::save(dir, sample_report(i));
  std::size_t sink = 0;
  const double ours = best_seconds(20, [&] { sink += cr::crash_repository::list(dir)->size(); });
  const double baseline = best_seconds(20, [&] {
    const auto listed = cr::crash_repository::files(dir).value();
    for (const auto& p : listed) {
      auto value = platform::json::parse(read_all(p));
      sink += value ? 1 : 0;
    }
  });
  // Both sides add to the same sink, so this stops the run only when neither listed nor parsed a
  // single report.
  if (sink == 0) std::exit(1);
  print("crash_list_50", ours, baseline, 1.3);
}

void log_tail_200mb(const fs::path& root) {
  const fs::path log = root / "big.log";
  {
    // The inner scope closes the stream, which flushes the last bytes to the file before either
    // side reads it.
    std::ofstream out(log, std::ios::binary);
    const std::string line = "2026-12-16T08:00:00.123456Z INFO ostrel_vovi: a typical log line with key=value pairs\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    // Only whole blocks of whole lines are written, so the file ends on a line feed. A line is 86
    // bytes, so a block is 12193 lines or 1048598 bytes, and the loop stops after 200 blocks, just
    // past 200 MiB.
    for (std::size_t written = 0; written < (200u << 20); written += block.size()) out << block;
  }
  std::size_t sink = 0;
  const auto tail = [&] { sink += cr::support_adapter::log_tail(log, 5000).size(); };
  // Reads the whole file whatever the tail needs, so the baseline's cost grows with the size of
  // the log and not with the 5000 lines.
  const auto count_lines = [&] {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(64 * 1024);
    ssize_t n;
    // A read may fill only part of the buffer, so the scan is bounded by `n`, not by the buffer's
    // size. Both the end of the file (0) and an error (-1) end the loop.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      const char* at = buffer.data();
      const char* end = at + n;
      // Each search resumes one past the last hit. For "a\nb\n" the hits are at 1 and 3; then `at`
      // equals `end`, the length is 0, and memchr returns null, which ends the scan.
      while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
        ++sink;
        ++at;
      }
    }
    ::close(fd);
  };
  // Alternating rounds, so that a change in the machine's load falls on both.
  const auto [ours, baseline] = bench_support::compare(5, tail, count_lines);
  if (sink == 0) std::exit(1);
  // Gives the disk space back before the next benchmark writes its own files.
  fs::remove(log);
  print("log_tail_200mb", ours, baseline, 1.5);
}

void support_bundle(const fs::path& root) {
  const fs::path dir = root / "bundle";
  std::string attachment;
  while (attachment.size() < (1u << 20)) attachment += "2026-12-16T08:00:00Z INFO worker: step done id=42\n";
  for (int i = 0; i < 10; ++i) {
    // The attachment goes beside the saved report under the same name with another extension;
    // deflate_all builds the same path to find it again.
    auto saved = cr::crash_repository::save(dir, sample_report(i)).value();
    (void)cr::crash_repository::write_bytes_atomically(cr::crash_repository::with_extension(saved, "previous.log"),
                                                       attachment);
  }
  const fs::path log = root / "vovi.log";
  {
    std::ofstream out(log, std::ios::binary);
    for (int i = 0; i < 5000; ++i) out << "2026-12-16T08:00:00Z INFO ostrel_vovi: line " << i << " key=value\n";
  }
  // Numbers the archives b0.zip, b1.zip and so on, so each round writes a new file instead of
  // replacing the last one.
  int round = 0;
  std::uint64_t bytes_in = 0;
  const auto bundle = [&] {
    std::vector<cr::support::Entry> entries{cr::support::log_entry("vovi.log", log, {})};
    for (auto& e : cr::support::crash_entries(dir, {}, 10)) entries.push_back(std::move(e));
    // Reset each round, so it holds the size of the latest bundle and not a running total. The sum
    // has to be taken before the entries are moved into write().
    bytes_in = 0;
    for (const auto& e : entries) bytes_in += e.content.size();
    auto written = cr::support::write(root / ("b" + std::to_string(round++) + ".zip"),
                                      platform::json::Value(platform::json::Object{}), std::move(entries));
    if (!written) std::exit(1);
  };
  // The same bytes, read from the same files, deflated into one file.
  const auto deflate_all = [&] {
    std::string all = read_all(log);
    const auto listed = cr::crash_repository::files(dir).value();
    for (const auto& p : listed) {
      all += read_all(p);
      all += read_all(cr::crash_repository::with_extension(p, "previous.log"));
    }
    // compressBound gives the worst case for this input, so the buffer is large enough. compress2
    // then overwrites `size` with the real length, which is why the write below uses `size` and
    // not packed.size().
    uLongf size = compressBound(static_cast<uLong>(all.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(all.data()),
                  static_cast<uLong>(all.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      std::exit(1);
    }
    std::ofstream out(root / "baseline.z", std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(size));
  };
  // Alternating rounds, so that a change in the machine's load (and the
  // shared disk's) falls on both.
  const auto [ours, baseline] = bench_support::compare(9, bundle, deflate_all);
  // An empty bundle would make the comparison meaningless, so no target line is printed for it.
  if (bytes_in == 0) std::exit(1);
  print("support_bundle", ours, baseline, 1.3);
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` holds the real
  // folder name only after the call.
  std::string pattern = (fs::temp_directory_path() / "crash-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  list_50(root);
  log_tail_200mb(root);
  support_bundle(root);
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed cleanup leaves the
  // exit status at 0.
  fs::remove_all(root, ec);
  return 0;
}
