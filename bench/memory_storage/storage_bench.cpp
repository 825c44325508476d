// Memory store speed beside plain baselines doing the same work in the same
// run, best of several rounds each, ours and the baseline alternating:
//   load_nodes of 100,000 ledger lines against parsing the same lines into Values,
//   open of a memory with a 200 MB ledger against stat + pread of its last 64 KiB,
//   a synced node append against write + fsync of the same line,
//   save_state with 1000 wiki pages against rendering and writing the same
//   files with bare calls and the same fsyncs.
#include <bench_support/compare.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>

#include "memory_storage/store.hpp"
#include "memory_storage/wiki_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
using memory_storage::store::FsMemoryStore;
using Clock = std::chrono::steady_clock;

using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

// std::exit runs no destructors of locals, so after a failure the bench folder stays on disk.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_storage_bench: %s\n", why.c_str());
  std::exit(1);
}

// Writes to a volatile must really happen, so the sizes and bytes stored here keep the compiler
// from dropping the work that yields them.
volatile std::uint64_t sink;

// The node depends only on `i` and `text_bytes`: i = 27 gives the id "msg_27", a text made of the
// letter 'b' (27 % 26 = 1) and the clock value 27.
md::dag::node::Node node_at(std::uint64_t i, std::size_t text_bytes) {
  md::dag::payload::TurnSummaries payload;
  payload.summaries.push_back({"msg_" + std::to_string(i), std::string(text_bytes, 'a' + static_cast<char>(i % 26))});
  return md::dag::node::Node::create({}, "bench", md::dag::node::Hlc{static_cast<std::int64_t>(i), 0}, {},
                                     md::dag::payload::Payload(std::move(payload)));
}

// The buffer gets its full size first, from file_size, which throws when the path is missing; the
// loop then fills it in place.
std::string read_all(const fs::path& path) {
  std::string out(fs::file_size(path), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t have = 0;
  // One read may return fewer bytes than asked, so `have` marks where the next one continues.
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// Replaces the file's content. The caller picks with `sync` whether the data is flushed to disk
// before the close, so that a baseline pays for an fsync only where it is meant to. Parent folders
// must exist already.
void write_bare(const fs::path& path, std::string_view text, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("open " + path.string());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) die("write");
    // A partial write drops only the bytes that were taken; the loop sends the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync) ::fsync(fd);
  ::close(fd);
}

// A rename changes the directory, not the file, so it takes an fsync of the directory itself to
// make the new name durable.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
}

// Clears the folder before creating the memory, so nothing from an earlier run is measured. The
// folder's last path component goes into the memory's meta.
std::unique_ptr<FsMemoryStore> new_memory(const fs::path& folder) {
  fs::remove_all(folder);
  auto store = FsMemoryStore::create(folder, md::memory::MemoryMeta::create(folder.filename().string(), "bench", {}));
  if (!store) die(store.error().message());
  return std::move(*store);
}

void bench_load_nodes(const fs::path& root) {
  auto store = new_memory(root / "load");
  std::string lines;
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    lines += *md::dag::node::write_line(node_at(i, 80));
    lines.push_back('\n');
  }
  // The ledger is written straight into the folder of the store that is already open, without an
  // fsync because only reading is timed. The count check in the timed part proves that load_nodes
  // picked up these lines.
  write_bare(root / "load" / "dag.jsonl", lines, false);
  const Pair p = compare(
      5,
      [&] {
        auto nodes = store->load_nodes();
        if (!nodes || nodes->size() != 100'000) die("load_nodes");
        sink = nodes->size();
      },
      [&] {
        const std::string text = read_all(root / "load" / "dag.jsonl");
        platform::json::ParseOptions options;
        options.max_depth = md::state::kReadDepth;
        std::vector<platform::json::Value> values;
        std::size_t at = 0;
        while (at < text.size()) {
          // Every line was written with a closing '\n', so find always succeeds. For "{}\n{}\n"
          // the positions go 0, 3, 6, and 6 equals the size, which ends the loop.
          const std::size_t lf = text.find('\n', at);
          values.push_back(*platform::json::parse(std::string_view(text).substr(at, lf - at), options));
          at = lf + 1;
        }
        sink = values.size();
      });
  target("load_nodes_100k", p, 1.5, "s", 1);
}

void bench_open(const fs::path& root) {
  // The returned store is dropped at the end of this statement, so no other store on this folder
  // is alive while open is timed.
  new_memory(root / "large");
  const fs::path dag = root / "large" / "dag.jsonl";
  {
    std::string block;
    // Stops at the first whole line that reaches 8 MiB (8,388,608 bytes). The block therefore ends
    // at a line boundary, and copies of it can follow each other without breaking a line.
    for (std::uint64_t i = 0; block.size() < (8u << 20); ++i) {
      block += *md::dag::node::write_line(node_at(i, 400));
      block.push_back('\n');
    }
    const int fd = ::open(dag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::uint64_t total = 0;
    // 200 MiB is 209,715,200 bytes. As each block is slightly over 8 MiB, the loop ends after 25
    // copies. The same nodes repeat in each copy, and a short write counts as a failure.
    while (total < 200ull << 20) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("write ledger");
      total += block.size();
    }
    ::close(fd);
  }
  const Pair p = compare(
      15,
      [&] {
        auto store = FsMemoryStore::open(root / "large");
        if (!store) die(store.error().message());
      },
      [&] {
        struct stat st {};
        ::stat(dag.c_str(), &st);
        const int fd = ::open(dag.c_str(), O_RDONLY | O_CLOEXEC);
        std::string tail(64 * 1024, '\0');
        // Reads the last 65,536 bytes. The offset cannot go negative because the ledger is larger
        // than 200 MiB.
        if (::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size())) <= 0) die("pread");
        ::close(fd);
        sink = static_cast<std::uint64_t>(tail[100]);
      });
  target("open_large_ledger", p, 3, "ms", 1e3);
  // Frees the large ledger at once; the rest of the folder goes with main's last remove_all.
  fs::remove(dag);
}

void bench_append(const fs::path& root) {
  auto store = new_memory(root / "append");
  const auto node = node_at(7, 300);
  // Both sides add the same node; the newline is added here because write_line returns the line
  // without one.
  const std::string line = *md::dag::node::write_line(node) + "\n";
  const fs::path plain = root / "append" / "plain.jsonl";
  const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (!store->append_node(node)) die("append");  // the file exists from here on
  // Every fsync here waits on the one journal the other processes on this
  // disk commit to as well: many short rounds let each side reach its floor.
  const Pair p = compare(
      41,
      [&] {
        // One node is appended again and again, so this relies on append_node accepting a node it
        // already holds.
        for (int i = 0; i < 20; ++i)
          if (!store->append_node(node)) die("append_node");
      },
      [&] {
        for (int i = 0; i < 20; ++i) {
          if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
          ::fsync(fd);
        }
      });
  ::close(fd);
  // A round holds 20 appends, so both times are divided by 20 to report one append: a round of 40
  // ms shows as 2 ms. The ratio stays the same.
  target("append_node", {p.ours / 20, p.baseline / 20}, 1.2, "ms", 1e3);
}

void bench_save_state(const fs::path& root) {
  auto store = new_memory(root / "save");
  md::state::MemoryState state;
  for (int i = 0; i < 1000; ++i) {
    // Spreads 1000 pages over 20 folders, 50 in each: i = 21 gives "folder-1/page-21".
    const std::string slug = "folder-" + std::to_string(i % 20) + "/page-" + std::to_string(i);
    auto page = md::models::WikiPage::make(slug, "Page " + std::to_string(i), "A page about " + std::to_string(i), 1);
    for (int c = 0; c < 3; ++c) {
      md::models::WikiClaim claim;
      claim.id = "clm_" + std::to_string(i) + "_" + std::to_string(c);
      claim.text = "Claim number " + std::to_string(c) + " of page " + std::to_string(i) + std::string(60, '.');
      page.claims.push_back(std::move(claim));
    }
    state.wiki.pages.insert_or_assign(slug, std::move(page));
  }
  const fs::path bare = root / "save-bare";
  const Pair p = compare(
      5,
      [&] {
        if (auto r = store->save_state(state); !r) die(r.error().message());
      },
      [&] {
        const std::string text = *md::state::write_text(state);
        // The temporary file is synced before the rename, so the final name never refers to
        // content that is not yet on disk; the directory sync afterwards makes the rename itself
        // last.
        write_bare(bare / "state.json.tmp", text, true);
        ::rename((bare / "state.json.tmp").c_str(), (bare / "state.json").c_str());
        sync_dir(bare);
        // The wiki tree is removed and written anew each round, so every round pays for creating
        // all its files. None of these files is synced.
        fs::remove_all(bare / "wiki");
        fs::create_directories(bare / "wiki");
        for (const auto& [slug, page] : state.wiki.pages) {
          const fs::path file = bare / "wiki" / (slug + ".md");
          // Slugs contain a folder part, and write_bare does not create folders.
          fs::create_directories(file.parent_path());
          write_bare(file, *state.wiki.to_markdown(slug), false);
        }
        for (const std::string& folder : state.wiki.folders()) {
          auto text = state.wiki.render_folder_index(folder, true);
          if (text) write_bare(bare / "wiki" / folder / "index.md", *text, false);
        }
      });
  target("save_state_1000_pages", p, 1.5, "ms", 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever stands at this path is deleted both before and after the run, so an argument must
  // name a scratch folder.
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ov-memory-storage-bench";
  fs::remove_all(root);
  // Creates the root as well. bench_save_state needs "save-bare" to exist, since its first write
  // goes straight into it.
  fs::create_directories(root / "save-bare");
  bench_load_nodes(root);
  bench_append(root);
  bench_save_state(root);
  bench_open(root);
  fs::remove_all(root);
  return 0;
}
