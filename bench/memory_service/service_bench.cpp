// Memory service speed beside plain baselines doing the same work in the same
// run, best of several rounds each, ours and the baseline alternating:
//   opening a memory of 100,000 ledger nodes and 100,000 events through the
//   registry, against parsing the ledger lines into Values and counting the
//   event lines with memchr;
//   100,000 emits of 1 KiB events with a live subscriber, against
//   open(O_APPEND)/write/close of the same lines;
//   a snapshot of a state holding 10,000 messages, against one serialisation
//   of that state, an atomic write of it and its zlib level 6 blob appended
//   and synced (the snapshot's own durable writes).
#include <bench_support/compare.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/models.hpp>
#include <memory_storage/catalog.hpp>
#include <memory_storage/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>

#include "memory_service/event_log.hpp"
#include "memory_service/memory.hpp"
#include "memory_service/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

// Being noreturn, it lets callers use a result right after the check that calls it. std::exit runs
// no destructors of local objects, so nothing on the stack is unwound.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_service_bench: %s\n", why.c_str());
  std::exit(1);
}

// A write to a volatile must be carried out, so storing a result here keeps the compiler from
// dropping the work that produced it.
volatile std::uint64_t sink;

// A silent model provider: nothing here calls a model.
class NoModel final : public memory_llm::LlmProvider {
 public:
  json::Value status() const override { return json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // A call that did happen would come back at once as an error, instead of adding a model's time
    // to the measurement.
    return tl::unexpected(memory_llm::LlmError::unavailable("none"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return tl::unexpected(memory_llm::LlmError::unavailable("none"));
  }
};

// The buffer gets its full size up front, so it never grows while being filled. read may return
// fewer bytes than asked for, hence the loop, which ends when the buffer is full or read gives
// nothing more.
std::string read_all(const fs::path& path) {
  std::string out(fs::file_size(path), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// write may take only part of the text, so the rest is offered again until none is left. A return
// of zero counts as failure too, since the loop could otherwise spin without progress.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) die("write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The catalog creates the memory, its two log files are then replaced by generated ones of 100,000
// lines each, and the opening through the registry is timed against a bare read of the same files.
void bench_load(const fs::path& root) {
  auto catalog_made = memory_storage::catalog::FsCatalog::create(root / "load");
  if (!catalog_made) die(catalog_made.error().message());
  std::shared_ptr<memory_storage::MemoryCatalog> catalog(std::move(*catalog_made));
  const auto meta = md::memory::MemoryMeta::create("big", "bench", {});
  if (auto made = catalog->create("big", meta); !made) die(made.error().message());
  // This must be the folder where the catalog keeps the memory named "big", because the files are
  // written into it directly and not through a store.
  const fs::path folder = root / "load" / "memories" / "big";

  // A ledger of a genesis and renames, each node on the one before.
  std::string dag;
  // Empty for the genesis and afterwards just the id of the node made last, which turns the ledger
  // into a single chain.
  std::vector<md::dag::node::NodeId> parents;
  // The clock value rises by one per node, so every node is later than its parent. A repeated or
  // falling value would describe a different history from the plain chain wanted here.
  for (std::int64_t i = 0; i < 100'000; ++i) {
    md::dag::payload::Payload change = i == 0 ? md::dag::payload::Payload(md::dag::payload::Genesis{"bench", {}})
                                              : md::dag::payload::Payload(md::dag::payload::Renamed{
                                                    "name " + std::to_string(i) + std::string(60, 'x')});
    auto node = md::dag::node::Node::create(parents, "bench", md::dag::node::Hlc{1'700'000'000'000'000 + i, 0}, {},
                                            std::move(change));
    dag += *md::dag::node::write_line(node);
    dag.push_back('\n');
    parents.assign(1, node.id);
  }
  std::string events;
  // Event numbers start at 1 and have no gaps, so the last one equals the number of lines.
  for (std::uint64_t i = 1; i <= 100'000; ++i) {
    auto event = md::events::Event::create(i, "stage.started", 0, {{"stage", json::Value("observer")}});
    json::write_text(events, event);
    events.push_back('\n');
  }
  {
    // O_TRUNC drops whatever creating the memory put in the file; the generated text brings its
    // own genesis.
    const int fd = ::open((folder / "dag.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_all(fd, dag);
    ::close(fd);
    const int efd = ::open((folder / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_all(efd, events);
    ::close(efd);
  }
  // Declared before open_once and so destroyed after every registry that was given its handle.
  platform::async::Runtime runtime;
  memory_importers::registry::ImportSettings settings;
  settings.home = root;
  // The first opening repairs and settles the files; the rounds measure the next ones.
  auto open_once = [&] {
    // The registry is made anew and dropped at the end of each call, so no round is served by one
    // that already holds the memory.
    auto registry = memory_service::service::MemoryService::create(
        catalog, memory_service::providers::ProviderRegistry::empty("ostrel").with("ostrel", std::make_shared<NoModel>()),
        settings, root, runtime.handle());
    auto memory = registry->get("big");
    if (!memory) die(memory.error().message());
    sink = memory->events()->len();
  };
  open_once();
  auto p = compare(
      3, open_once,
      [&] {
        // The ledger lines are parsed but no nodes are built or checked, which makes this a lower
        // bound for the ledger part of an opening. The files are read inside the closure, so that
        // reading is timed on both sides.
        std::uint64_t values = 0;
        const std::string text = read_all(folder / "dag.jsonl");
        std::string_view rest(text);
        while (!rest.empty()) {
          // A last line without a newline is handled as well: for "{}\n[]" the first step parses 2
          // characters and removes 3, then end is npos and the remaining 2 are parsed and removed.
          const auto end = rest.find('\n');
          auto value = json::parse(rest.substr(0, end));
          if (!value) die("baseline parse");
          ++values;
          rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        const std::string event_text = read_all(folder / "events.jsonl");
        std::uint64_t lines = 0;
        const char* at = event_text.data();
        const char* end = at + event_text.size();
        // After the final newline at equals end, the length is 0 and memchr returns null, which
        // ends the loop.
        while (const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
          ++lines;
          at = static_cast<const char*>(nl) + 1;
        }
        sink = values + lines;
      });
  // An opening may take up to twice the baseline's time.
  target("memory_load_100k", p, 2.0, "ms", 1e3);
}

// Both sides put 100,000 lines into a file of their own. Ours builds, serialises and publishes
// each event, while the baseline's lines are made beforehand and only written.
void bench_emit(const fs::path& root) {
  const fs::path folder = root / "emit";
  auto made = memory_storage::store::FsMemoryStore::create(folder, md::memory::MemoryMeta::create("emit", "bench", {}));
  if (!made) die(made.error().message());
  std::shared_ptr<memory_storage::MemoryStore> store(std::move(*made));
  const std::string text(1024, 'e');
  constexpr int kEmits = 100'000;
  // The baseline writes the same lines our log writes.
  std::vector<std::string> lines;
  lines.reserve(kEmits);
  for (int i = 0; i < kEmits; ++i) {
    // i + 1 numbers the events from 1, so the digits, and with them the line lengths, run as in a
    // log that starts empty.
    auto event = md::events::Event::create(static_cast<std::uint64_t>(i + 1), "llm.call", 0, {{"output", json::Value(text)}});
    std::string line;
    json::write_text(line, event);
    line.push_back('\n');
    lines.push_back(std::move(line));
  }
  auto p = compare(
      3,
      [&] {
        // Each round starts without the events of the last one, matching the new log that is
        // created with zero counts. Removing a file that does not exist is no error, which covers
        // the first round.
        fs::remove(folder / "events.jsonl");
        auto log = memory_service::event_log::EventLog::create(store, 0, 0);
        // Held until the closure ends, so that a subscriber exists during every emit. Nothing here
        // reads from it.
        auto subscriber = log->subscribe_live();
        for (int i = 0; i < kEmits; ++i) {
          // emit takes the payload by move, so a new one is built each time; copying the 1 KiB
          // text is part of the measured time.
          md::events::Payload payload;
          payload.insert_or_assign("output", json::Value(text));
          (void)log->emit("llm.call", std::move(payload));
        }
        sink = log->len();
      },
      [&] {
        const fs::path path = root / "baseline-events.jsonl";
        fs::remove(path);
        for (const std::string& line : lines) {
          // Opening and closing for each line is deliberate, and nothing is synced, so the
          // baseline's cost is three system calls per event.
          const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
          write_all(fd, line);
          ::close(fd);
        }
      });
  target("event_emit", p, 1.5, "ms", 1e3);
}

// Builds a state of 10,000 messages in memory and hands it to assemble, so no messages have to be
// added one at a time before snapshots can be timed.
void bench_snapshot(const fs::path& root) {
  const fs::path folder = root / "snapshot";
  const auto meta = md::memory::MemoryMeta::create("snap", "bench", {});
  auto made = memory_storage::store::FsMemoryStore::create(folder, meta);
  if (!made) die(made.error().message());
  std::shared_ptr<memory_storage::MemoryStore> store(std::move(*made));
  md::state::MemoryState state;
  md::models::Conversation conversation;
  conversation.id = "conv_0000000001";
  conversation.title = "Chat";
  conversation.source = "live";
  state.conversations.push_back(conversation);
  for (std::uint64_t i = 0; i < 10'000; ++i) {
    md::models::Message message;
    // Adding to 1,000,000,000 keeps every id ten digits long, as in msg_1000000007.
    message.id = "msg_" + std::to_string(1'000'000'000 + i);
    message.conversation_id = conversation.id;
    message.role = i % 2 == 0 ? md::models::Speaker::kUser : md::models::Speaker::kAssistant;
    message.content = "message " + std::to_string(i) + " " + std::string(200, 'm');
    // Two messages share a turn: 0 and 1 are turn 1, 2 and 3 turn 2, and 9,999 is 4,999 + 1 =
    // 5,000, the value state.turn gets below.
    message.turn = i / 2 + 1;
    state.messages.push_back(std::move(message));
  }
  state.turn = 5'000;
  auto memory = memory_service::memory::Memory::assemble(store, std::make_shared<NoModel>(), meta, state, {}, {}, 0, {});
  // Neither closure adds messages, so every round works on a state of the same size.
  auto p = compare(
      5, [&] { memory.snapshot(std::nullopt, "pipeline"); },
      [&] {
        // The same durable work as a snapshot: the state text written
        // atomically (as state.json is: file synced, renamed, folder synced),
        // then its zlib 6 blob appended and synced before anything may name
        // it (as the snapshot index line does).
        auto text = md::state::write_text(memory.state().snapshot());
        if (!text) die("serialise");
        // The temporary file lies in the same folder as its target, so the rename stays within one
        // file system and replaces the old file in one step.
        const fs::path tmp = root / "baseline-state.tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        write_all(fd, *text);
        ::fsync(fd);
        ::close(fd);
        // Renamed only after the file was synced; in the other order a crash could leave the final
        // name on incomplete contents. The sync of the folder that follows makes the new name
        // itself durable.
        fs::rename(tmp, root / "baseline-state.json");
        const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
        // compressBound gives the largest size the output can have. size then works both ways:
        // compress2 reads it as the room available and sets it to the bytes written, to which the
        // buffer is cut afterwards.
        uLongf size = compressBound(static_cast<uLong>(text->size()));
        std::string compressed(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(text->data()),
                      static_cast<uLong>(text->size()), 6) != Z_OK)
          die("compress");
        compressed.resize(size);
        // Opened without O_TRUNC, so the file grows by one blob per round, as an append-only store
        // of snapshots would.
        const int blobs = ::open((root / "baseline-states").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        write_all(blobs, compressed);
        ::fsync(blobs);
        ::close(blobs);
        sink = size;
      });
  // The tightest goal in this program, 1.3, since the baseline already does the serialising,
  // compressing and syncing.
  target("snapshot_10k", p, 1.3, "ms", 1e3);
}

}  // namespace

// The three benchmarks run one after another in separate subfolders of root, with some baseline
// files directly in root, so root must exist before the first one. Removing it first clears
// anything left under the same process id.
int main() {
  const char* base = std::getenv("TMPDIR");
  const fs::path root = fs::path(base != nullptr ? base : "/tmp") / ("memory-service-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  bench_load(root);
  bench_emit(root);
  bench_snapshot(root);
  fs::remove_all(root);
  return 0;
}
