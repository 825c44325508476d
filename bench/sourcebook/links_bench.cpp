// The memory of reading many large links at once: three SourceBooks of a
// library (three reads a book at a time, one fetcher for all, the
// extraction program, the hashing embedder), six links pasted into each, every
// link a 12 MB page sent without a length by a loopback server in a process
// of its own; each source is read, cut into passages, embedded and stored,
// and its wiki is not built. The figure is the peak PSS of this process and its extraction
// processes while the 18 links are read, against their PSS before (the
// library open and idle); the goal is at most 300 MiB more.
//
//   sourcebook_links_bench [page MB]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/process/memory.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_ingest/ingestor.hpp>
#include <sb_llm/llm.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>

#include "testing_support/http_server.hpp"
#include "testing_support/temp_dir.hpp"

#include <testing_support/no_model.hpp>

namespace {

using Clock = std::chrono::steady_clock;
std::size_t kBooks = 3;
std::size_t kLinksPerBook = 6;

using testing_support::NoModel;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `root` and its descendants, without `left_out` and its own.
std::vector<int> tree(int root, int left_out) {
  std::map<int, std::vector<int>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      const auto close = stat.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
        children[ppid].push_back(pid);
      }
    }
    closedir(dir);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) {
      if (c != left_out) out.push_back(c);
    }
  }
  return out;
}

double pss_mib(int left_out) {
  double kib = 0;
  for (int pid : tree(getpid(), left_out)) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(in, line)) {
      double value = 0;
      if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) kib += value;
    }
  }
  return kib / 1024.0;
}

// An article of about `bytes`, different for each `seed`.
std::string page(std::size_t bytes, int seed) {
  static const char* const kWords[] = {"tide", "moon",  "harbour", "sail",  "wind", "current", "reef",
                                       "anchor", "keel", "storm",  "coast", "buoy", "chart",   "depth"};
  std::string out = "<!doctype html><html><head><title>Page " + std::to_string(seed) +
                    "</title></head><body><article><h1>Page " + std::to_string(seed) + "</h1>";
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    if (n % 25 == 0) out += "<h2>Section " + std::to_string(n / 25) + "</h2>";
    out += "<p>";
    for (std::size_t w = 0; w < 90; ++w) {
      out += kWords[(n * 31 + w * 7 + static_cast<std::size_t>(seed) * 13 + w / 5) % 14];
      out += ' ';
    }
    out += "</p>\n";
  }
  return out + "</article></body></html>";
}

// The page server, in a process of its own so that the pages it makes are
// not counted; it ends when `done` closes. Its port comes on `port_out`.
int serve_pages(std::size_t page_bytes, int port_out, int done) {
  testing_support::HttpServer server;
  server.route_prefix("GET", "/page/", [page_bytes](const testing_support::Request& request) {
    const std::string text = page(page_bytes, std::atoi(request.path.substr(6).c_str()));
    testing_support::StreamedReply reply;
    reply.headers.emplace("Content-Type", "text/html; charset=utf-8");
    for (std::size_t at = 0; at < text.size(); at += 256 * 1024) reply.chunks.push_back({.data = text.substr(at, 256 * 1024)});
    return testing_support::Response(std::move(reply));
  });
  const std::uint16_t port = server.port();
  if (::write(port_out, &port, sizeof port) != sizeof port) return 1;
  char byte = 0;
  while (::read(done, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t page_mb = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 12;
  if (argc > 3) {
    kBooks = static_cast<std::size_t>(std::max(1, std::atoi(argv[2])));
    kLinksPerBook = static_cast<std::size_t>(std::max(1, std::atoi(argv[3])));
  }
  int port_pipe[2];
  int done_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(done_pipe) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(port_pipe[0]);
    ::close(done_pipe[1]);
    ::_exit(serve_pages(page_mb * 1000 * 1000, port_pipe[1], done_pipe[0]));
  }
  ::close(port_pipe[1]);
  ::close(done_pipe[0]);
  std::uint16_t port = 0;
  if (server < 0 || ::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
    std::printf("links bench: the page server did not start\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/page/";
  // As the program does at its start.
  platform::process::share_allocator_arenas(1);

  bool ok = true;
  {
    testing_support::TempDir dir{"ov-links-bench-"};
    platform::async::Runtime runtime;
    sb_service::config::Settings settings;
    settings.root = dir.path() / "sb";
    settings.embedder = "hash";
    settings.model_source.clear();
    settings.extract_program = OV_EXTRACT_PROGRAM;
    auto library = sb_service::library::Library::open(
        settings, std::make_shared<NoModel>(), std::make_shared<sb_embed::hash::HashEmbedder>(),
        std::make_shared<sb_ingest::http_client::HttpFetcher>(), runtime.handle(), runtime.handle().clock());
    if (!library) {
      std::printf("links bench: %s\n", library.error().message().c_str());
      return 1;
    }
    std::vector<std::shared_ptr<sb_service::book::Book>> books;
    for (std::size_t b = 0; b < kBooks; ++b) {
      auto created = (*library)->create("Book " + std::to_string(b));
      auto book = created ? (*library)->get(std::string(created->find("id")->string()))
                          : tl::unexpected(created.error());
      if (!book) {
        std::printf("links bench: %s\n", book.error().message().c_str());
        return 1;
      }
      // The wiki build that follows a source's reading reads the whole source
      // back from the store: that is not link reading, so it is left out.
      (*book)->ingestor->set_on_ready([](const std::string&) {});
      books.push_back(*book);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = pss_mib(server);

    std::atomic<bool> reading{true};
    std::atomic<double> peak{idle};
    std::thread sampler([&] {
      while (reading) {
        const double now = pss_mib(server);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto started = Clock::now();
    for (std::size_t b = 0; b < kBooks; ++b) {
      std::vector<std::string> links;
      for (std::size_t l = 0; l < kLinksPerBook; ++l) links.push_back(base + std::to_string(b * kLinksPerBook + l));
      if (auto added = books[b]->add_urls(links); !added) {
        std::printf("links bench: %s\n", added.error().message().c_str());
      }
    }
    std::size_t ready = 0;
    std::size_t failed = 0;
    const auto until = Clock::now() + std::chrono::minutes(15);
    while (Clock::now() < until) {
      ready = failed = 0;
      for (const auto& book : books) {
        auto states = book->store->source_states();
        if (!states) continue;
        for (const auto& s : *states) {
          ready += s.status == "ready";
          failed += s.status == "failed";
        }
      }
      if (ready + failed == kBooks * kLinksPerBook) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reading = false;
    sampler.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after = pss_mib(server);
    std::printf("%zu links of %zu MB in %zu books: %zu ready, %zu failed in %.1f s; PSS idle %.1f MiB, peak %.1f MiB, "
                "after %.1f MiB\n",
                kBooks * kLinksPerBook, page_mb, kBooks, ready, failed, seconds, idle, peak.load(), after);
    ok = ready == kBooks * kLinksPerBook;
    const double goal = idle + 300;
    std::printf("target links_read_peak_pss: ours=%.1fMiB baseline=%.1fMiB ratio=%.2f goal <=%.1fMiB %s\n",
                peak.load(), idle, peak.load() / idle, goal, ok && peak.load() <= goal ? "ok" : "MISS");
    for (const auto& book : books) book->ingestor->stop();
  }
  ::close(done_pipe[1]);
  ::waitpid(server, nullptr, 0);
  return ok ? 0 : 1;
}
