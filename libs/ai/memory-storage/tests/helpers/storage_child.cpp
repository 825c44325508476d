// The crash tests' child: opens a memory folder and writes to it in a loop,
// printing one line per write that returned, until it is killed.
//   storage_child nodes <folder> <first>      synced ledger appends from node <first>
//   storage_child states <folder>             state saves (with the wiki)
//   storage_child snapshots <folder> <first>  snapshot appends with states from <first>
//   storage_child limited <folder> <bytes>  ledger appends under RLIMIT_FSIZE
//                                           until one fails, then one more
//                                           after raising the limit; exits
//   storage_child unsynced <folder>         two ledger appends without a
//                                           sync, a synced one that fails
//                                           (RLIMIT_FSIZE at the file's
//                                           size), then one more after
//                                           raising the limit; exits
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory_storage/store.hpp"
#include "storage_samples.hpp"

namespace {

namespace samples = memory_storage::samples;

void say(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void die(const std::string& why) {
  say("error " + why);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string_view mode = argv[1];
  auto store = memory_storage::store::FsMemoryStore::open(argv[2]);
  if (!store) die(store.error().message());
  say("ready");

  const std::uint64_t first = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (mode == "nodes") {
    for (std::uint64_t i = first;; ++i) {
      if (auto r = (*store)->append_node(samples::sample_node(i, i % 7 * 300)); !r) die(r.error().message());
      say(std::to_string(i));
    }
  }
  if (mode == "states") {
    for (std::uint64_t i = 1;; ++i) {
      if (auto r = (*store)->save_state(samples::sample_state(i, 2 + i % 5)); !r) die(r.error().message());
      say(std::to_string(i));
    }
  }
  if (mode == "snapshots") {
    for (std::uint64_t i = first;; ++i) {
      memory_domain::memory::SnapshotRecord record;
      record.index = i;
      record.seq = i;
      record.label = "snap " + std::to_string(i);
      const std::string text = *memory_domain::state::write_text(samples::sample_state(i, 1 + i % 4));
      if (auto r = (*store)->append_snapshot(record, text); !r) die(r.error().message());
      say(std::to_string(i));
    }
  }
  if (mode == "limited" && argc >= 4) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = std::strtoull(argv[3], nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit");
    std::uint64_t i = 0;
    for (;; ++i) {
      auto r = (*store)->append_node(samples::sample_node(i, 200));
      if (!r) {
        say("failed " + r.error().message());
        break;
      }
      say(std::to_string(i));
    }
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) die("setrlimit");
    if (auto r = (*store)->append_node(samples::sample_node(i + 1, 200)); !r) die(r.error().message());
    say(std::to_string(i + 1));
    return 0;
  }
  if (mode == "unsynced") {
    std::signal(SIGXFSZ, SIG_IGN);
    for (std::uint64_t i = 0; i < 2; ++i) {
      if (auto r = (*store)->append_node_unsynced(samples::sample_node(i, 200)); !r) die(r.error().message());
      say(std::to_string(i));
    }
    struct stat st {};
    if (::stat((std::string(argv[2]) + "/dag.jsonl").c_str(), &st) != 0) die("stat");
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit");
    auto failed = (*store)->append_node(samples::sample_node(2, 200));
    say(failed ? "stored" : "failed " + failed.error().message());
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) die("setrlimit");
    auto again = (*store)->append_node(samples::sample_node(3, 200));
    say(again ? "stored" : "refused " + again.error().message());
    return 0;
  }
  return 64;
}
