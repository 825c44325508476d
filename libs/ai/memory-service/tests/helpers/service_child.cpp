// The memory service tests' child process.
//   service_child device              prints this device's name
//   service_child commits <folder>    commits in a loop, printing each node id
//                                     once its commit returned
//   service_child config <folder>     changes the configuration in a loop,
//                                     printing each round once it returned
//   service_child ingest <folder> <blobs>  merges the node lines of the file
//                                     <blobs> into the store, then prints "done"
// The crash tests kill it with SIGKILL at some point.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <memory_domain/dag/payload.hpp>
#include <memory_storage/store.hpp>

#include "memory_service/memory.hpp"
#include "silent_provider.hpp"

namespace {

namespace fixture = memory_service::fixture;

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

memory_service::memory::Memory open_memory(const char* folder) {
  auto store = memory_storage::store::FsMemoryStore::open(folder);
  if (!store) die(store.error().message());
  auto memory = memory_service::memory::Memory::load(std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)),
                                                     fixture::silent());
  if (!memory) die(memory.error().message());
  return std::move(*memory);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  if (mode == "device") {
    say(memory_service::memory::device_name());
    return 0;
  }
  if (argc < 3) return 64;
  if (mode == "commits") {
    auto memory = open_memory(argv[2]);
    say("ready");
    for (std::uint64_t i = 0;; ++i) {
      auto folded = memory.commit(memory_domain::dag::payload::Renamed{"name " + std::to_string(i)});
      if (!folded) die(folded.error().message());
      say(memory.dag_heads().at(0));
    }
  }
  if (mode == "config") {
    auto memory = open_memory(argv[2]);
    say("ready");
    for (std::uint64_t i = 1;; ++i) {
      auto config = memory.config();
      config.thresholds.observe_after_messages = i;
      if (auto changed = memory.update_config(config); !changed) die(changed.error().message());
      say(std::to_string(i));
    }
  }
  if (mode == "ingest" && argc >= 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::string> blobs;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) blobs.push_back(line);
    auto store = memory_storage::store::FsMemoryStore::open(argv[2]);
    if (!store) die(store.error().message());
    say("ready");
    auto changed = memory_service::memory::Memory::ingest_node_blobs(**store, blobs);
    if (!changed) die(changed.error().message());
    say("done");
    return 0;
  }
  return 64;
}
