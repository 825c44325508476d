// A turn's writes and import queueing beside plain baselines doing the same
// work in the same run, best of several rounds each, alternating:
//   10,000 messages added to a conversation (one ledger node and one event
//   each), against write + fsync of the same node lines and write of the
//   same event lines;
//   1,000 transcripts queued for replay, against the file store's atomic
//   writes of the same transcripts and queue.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <memory_domain/memory.hpp>
#include <memory_domain/transcript.hpp>
#include <memory_storage/store.hpp>

#include "memory_service/memory.hpp"
#include <testing_support/memory/silent_model.hpp>

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
using Clock = std::chrono::steady_clock;

// Both times are in seconds; print_target converts them for display.
struct Pair {
  double ours;
  double baseline;
};

// Each callable returns the seconds it measured itself, so its set-up and clean-up stay out of the
// result. Within a round ours always runs before the baseline, which lets a baseline use what ours
// has just produced. The two minima are independent and may come from different rounds.
template <class Ours, class Baseline>
Pair compare_runs(int rounds, Ours&& ours, Baseline&& baseline) {
  double best_ours = 1e30, best_baseline = 1e30;
  for (int i = 0; i < rounds; ++i) {
    best_ours = std::min(best_ours, ours());
    best_baseline = std::min(best_baseline, baseline());
  }
  return {best_ours, best_baseline};
}

void print_target(const char* name, Pair p, double goal) {
  // With 4 ms against 2 ms the ratio is 2.00, which misses a goal of 1.5; 2 ms against 2 ms gives
  // 1.00 and is ok. A miss is only printed and does not change the exit status.
  const double ratio = p.ours / p.baseline;
  std::printf("target %s: ours=%.3fms baseline=%.3fms ratio=%.2f goal <=%.1f %s\n", name, p.ours * 1e3,
              p.baseline * 1e3, ratio, goal, ratio <= goal ? "ok" : "MISS");
  std::fflush(stdout);
}

// Never returns, so the code after a failed check can rely on the result being there.
[[noreturn]] void fail_bench(const std::string& why) {
  std::fprintf(stderr, "turns_bench: %s\n", why.c_str());
  std::exit(1);
}

using NoModel = testing_support::memory::SilentModel;

// Deletes the folder before creating the store, so each call gives an empty memory and any memory
// made earlier on the same folder must no longer be in use.
memory_service::memory::Memory fresh_memory(const fs::path& folder) {
  fs::remove_all(folder);
  const auto meta = md::memory::MemoryMeta::create("bench", "bench", {});
  auto store = memory_storage::store::FsMemoryStore::create(folder, meta);
  if (!store) fail_bench(store.error().message());
  auto memory = memory_service::memory::Memory::create(
      std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)), std::make_shared<NoModel>(), meta);
  if (!memory) fail_bench(memory.error().message());
  return std::move(*memory);
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // getline strips the newline, so it is put back to make every entry the exact bytes of a line as
  // it was written.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// Repeats until the whole text is out, as write may accept only a part of it.
void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) fail_bench("write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Used by both sides: ours adds this many messages, and the baseline takes this many lines from
// the end of each file.
constexpr int kMessages = 10'000;

void bench_turn_commit(const fs::path& root) {
  // Shared by the two closures: each run of ours replaces the lines, and the baseline that follows
  // writes the same bytes again.
  std::vector<std::string> node_lines;
  std::vector<std::string> event_lines;
  auto ours = [&] {
    auto memory = fresh_memory(root / "ours");
    // The conversation is created before the clock starts, so its own records are not part of the
    // time.
    auto conversation = memory.begin_conversation("Chat", "live", std::nullopt, std::nullopt, false);
    if (!conversation) fail_bench(conversation.error().message());
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto added = memory.add_message(conversation->id, i % 2 == 0 ? md::models::Speaker::kUser : md::models::Speaker::kAssistant,
                                      "message number " + std::to_string(i), std::nullopt, i % 2 == 0);
      if (!added) fail_bench(added.error().message());
    }
    // The time is taken before the files are read back, which is work only the baseline needs.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    node_lines = file_lines(root / "ours" / "dag.jsonl");
    event_lines = file_lines(root / "ours" / "events.jsonl");
    return took;
  };
  auto baseline = [&] {
    fs::create_directories(root / "base");
    // O_TRUNC empties the files of the previous round, so every baseline starts from nothing just
    // as ours does.
    const int nodes = ::open((root / "base" / "dag.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int events = ::open((root / "base" / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (nodes < 0 || events < 0) fail_bench("open");
    // The message lines are the last ones of each file.
    const std::size_t first_node = node_lines.size() - kMessages;
    // Skips the lines written before the first message: with 10,002 lines the first one used is at
    // index 2. Each file must hold at least kMessages lines, because the subtraction is unsigned
    // and would wrap around.
    const std::size_t first_event = event_lines.size() - kMessages;
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      write_fully(nodes, node_lines[first_node + i]);
      // The node is synced before its event is written, one sync per message; the event lines are
      // not synced at all.
      if (::fsync(nodes) != 0) fail_bench("fsync");
      write_fully(events, event_lines[first_event + i]);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(nodes);
    ::close(events);
    return took;
  };
  (void)ours();  // gives the baseline its lines
  // Three timed rounds follow the untimed run above, and ours may take up to 1.5 times the
  // baseline.
  print_target("turn_commit", compare_runs(3, ours, baseline), 1.5);
}

// Queues the same 1,000 transcripts of 8 messages on both sides, into an empty store each time.
// Creating that store happens before the clock starts.
void bench_enqueue(const fs::path& root) {
  std::vector<md::transcript::Transcript> transcripts;
  for (int i = 0; i < 1000; ++i) {
    md::transcript::Transcript transcript;
    transcript.title = "chat " + std::to_string(i);
    transcript.source = "chatgpt";
    for (int m = 0; m < 8; ++m)
      transcript.messages.push_back({m % 2 == 0 ? md::transcript::ImportedRole::kUser : md::transcript::ImportedRole::kAssistant,
                                     "message " + std::to_string(m) + " of chat " + std::to_string(i), std::nullopt});
    transcripts.push_back(std::move(transcript));
  }
  auto ours = [&] {
    auto memory = fresh_memory(root / "enqueue_ours");
    const auto start = Clock::now();
    // The same vector is passed in every round, so it has to keep its contents; it is handed over
    // without a move.
    if (auto queued = memory.enqueue(transcripts); !queued) fail_bench(queued.error().message());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto baseline = [&] {
    fs::remove_all(root / "enqueue_base");
    auto store = memory_storage::store::FsMemoryStore::create(root / "enqueue_base",
                                                              md::memory::MemoryMeta::create("b", "b", {}));
    if (!store) fail_bench(store.error().message());
    const auto start = Clock::now();
    std::vector<md::memory::QueueItem> queue;
    for (const auto& transcript : transcripts) {
      // The item is derived from the transcript and supplies the id under which the transcript is
      // saved, so the queue and the stored file agree on the name.
      auto item = md::memory::QueueItem::of(transcript);
      if (auto saved = (*store)->save_transcript(item.id, transcript); !saved) fail_bench(saved.error().message());
      // Moved only after item.id was used for saving.
      queue.push_back(std::move(item));
    }
    // Written once, after all transcripts, so the saved queue names nothing that is not stored
    // yet. That makes 1,000 transcript writes and 1 queue write.
    if (auto saved = (*store)->save_queue(queue); !saved) fail_bench(saved.error().message());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  print_target("enqueue_1000", compare_runs(3, ours, baseline), 1.2);
}

}  // namespace

int main() {
  // The process id in the name separates runs that happen at the same time.
  const fs::path root = fs::temp_directory_path() / ("turns_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  bench_turn_commit(root);
  bench_enqueue(root);
  fs::remove_all(root);
  return 0;
}
